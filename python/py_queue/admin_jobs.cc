// VeZadad methods over one job (get_job, cancel_job, request_cancel,
// is_cancel_requested, get_dependencies, get_dependents, update_progress,
// requeue_job) and over the archive (list_archived, list_archived_after,
// archive_old_jobs, purge_completed).
//
// Every method but requeue_job, archive_old_jobs and purge_completed works
// in the queue's namespace: a job of another namespace reads as missing.
// requeue_job reaches any job of the store; archive_old_jobs and
// purge_completed act on the finished jobs of every namespace.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "python/py/class_def.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py_queue/admin_support.h"
#include "python/py_job.h"
#include "python/py_queue/vezadad.h"

namespace tarvon::py {
namespace {

// Connects Python calls on the queue class to store operations on one job at a time and on the
// archive. A call arrives as a Queue and its BoundArgs; the function extracts the arguments, runs
// one store call through with_store or job_id_arg_call, and turns the result into a Python object
// or a raised exception. Each Signature holds the parameter names and how many of them are
// required, and jobs_group pairs it with its function and docstring. The registrar at the end adds
// that group to the class while static objects are initialised, before a Python call can arrive.
constexpr const char* kJobIdNames[] = {"job_id"};
const Signature kGetJob{"VeZadad.get_job()", kJobIdNames, 1};
const Signature kCancelJob{"VeZadad.cancel_job()", kJobIdNames, 1};
const Signature kRequestCancel{"VeZadad.request_cancel()", kJobIdNames, 1};
const Signature kIsCancelRequested{"VeZadad.is_cancel_requested()", kJobIdNames, 1};
const Signature kGetDependencies{"VeZadad.get_dependencies()", kJobIdNames, 1};
const Signature kGetDependents{"VeZadad.get_dependents()", kJobIdNames, 1};
const Signature kRequeueJob{"VeZadad.requeue_job()", kJobIdNames, 1};
// The position of a name in the table is the slot number given to a.extract: job_id is 0 and
// progress is 1. Reordering the names means renumbering the extract calls.
constexpr const char* kProgressNames[] = {"job_id", "progress"};
const Signature kUpdateProgress{"VeZadad.update_progress()", kProgressNames, 2};
constexpr const char* kArchivedNames[] = {"limit", "offset"};
// Zero required arguments makes both optional. Their defaults are the initial values of the locals
// in list_archived, and the docstring repeats them as text.
const Signature kListArchived{"VeZadad.list_archived()", kArchivedNames, 0};
constexpr const char* kArchivedAfterNames[] = {"limit", "after"};
const Signature kListArchivedAfter{"VeZadad.list_archived_after()", kArchivedAfterNames, 0};
constexpr const char* kOlderThanNames[] = {"older_than_seconds"};
const Signature kArchiveOldJobs{"VeZadad.archive_old_jobs()", kOlderThanNames, 1};
const Signature kPurgeCompleted{"VeZadad.purge_completed()", kOlderThanNames, 1};

PyObject* id_list(const std::vector<std::string>& ids) {
  return py_list(ids, [](const std::string& id) { return py_str(id); });
}

// A missing job is no error: the store's empty optional becomes None. A found job is moved into
// the new PyJob, so the optional must not be read after the conversion.
PyObject* get_job(Queue& q, BoundArgs& a) {
  return job_id_arg_call(
      q, a, [&](const Storage& s, const std::string& id) { return s.get_job(id, q.config.ns); },
      [](std::optional<Job>& job) { return job ? new_py_job(std::move(*job)) : py_none(); });
}

// Only the store is involved here; unlike request_cancel, nothing is forwarded to the task
// runners. The store's bool goes back to Python as it is.
PyObject* cancel_job(Queue& q, BoundArgs& a) {
  return job_id_arg_call(
      q, a, [&](const Storage& s, const std::string& id) { return s.cancel_job(id, q.config.ns); }, py_bool);
}

// The store's flag is the request: an in-process task reads it through its
// context. When the flag was set, the task runners of this queue object's
// live worker runs hear of it too, so that a prefork child running the job
// is told at once instead of polling the store; the forward never waits (a
// full cancel channel drops it with a warning) and the flag stays set
// whatever becomes of it.
PyObject* request_cancel(Queue& q, BoundArgs& a) {
  return job_id_arg_call(
      q, a,
      [&](const Storage& s, const std::string& id) {
        // The flag is written before anyone is told of it, so a runner that hears of the request
        // can already find it in the store.
        auto requested = s.request_cancel(id, q.config.ns);
        // The result holds either an error or a bool, so it is tested before it is dereferenced.
        // Both an error and a false answer forward nothing, which keeps a runner from being told
        // of a cancel the store did not accept.
        if (requested && *requested) q.run_state->forward_cancel(id);
        // The store's answer is returned untouched, so what the forward did never shows in the
        // Python result.
        return requested;
      },
      py_bool);
}

// Reads the flag that request_cancel sets. Every call is a store read, which matters to a task
// that polls it between units of work.
PyObject* is_cancel_requested(Queue& q, BoundArgs& a) {
  return job_id_arg_call(
      q, a, [&](const Storage& s, const std::string& id) { return s.is_cancel_requested(id, q.config.ns); },
      py_bool);
}

// Looks up the same link as get_dependents from the other end: when job B depends on job A, this
// returns A for B, while get_dependents returns B for A.
PyObject* get_dependencies(Queue& q, BoundArgs& a) {
  return job_id_arg_call(
      q, a, [&](const Storage& s, const std::string& id) { return s.get_dependencies(id, q.config.ns); }, id_list);
}

PyObject* get_dependents(Queue& q, BoundArgs& a) {
  return job_id_arg_call(
      q, a, [&](const Storage& s, const std::string& id) { return s.get_dependents(id, q.config.ns); }, id_list);
}

PyObject* update_progress(Queue& q, BoundArgs& a) {
  std::string id;
  // Signed, so that a negative number such as -1 gets through extraction and is refused by the
  // range check with its own message.
  int32_t progress = 0;
  // Extraction stops at the first argument that fails. Returning nullptr tells Python that an
  // exception is already set.
  if (!a.extract(0, id) || !a.extract(1, progress)) return nullptr;
  // Both ends are allowed: 0 and 100 pass, -1 and 101 raise ValueError before the store is
  // reached. The cast to uint32_t below relies on this check to lose nothing.
  if (progress < 0 || progress > 100) return raise_value_error("progress must be between 0 and 100");
  auto r = with_store(q, [&](const Storage& s) {
    return s.update_progress(id, static_cast<uint32_t>(progress), q.config.ns);
  });
  if (!r) return raise_core_error(r.error());
  return py_none();
}

PyObject* requeue_job(Queue& q, BoundArgs& a) {
  // Read once, before the store call, and captured by reference; this works because the helper
  // runs the lambda before it returns.
  const int64_t now = now_unix_ms();
  return job_id_arg_call(q, a, [&](const Storage& s, const std::string& id) { return s.requeue_job(id, now); }, py_bool);
}

PyObject* list_archived(Queue& q, BoundArgs& a) {
  // An argument left out keeps the value set here, so these initial values are the real defaults
  // of the method.
  int64_t limit = 50;
  int64_t offset = 0;
  if (!a.extract(0, limit) || !a.extract(1, offset)) return nullptr;
  // Runs after both extractions, so an argument of the wrong type is reported before a number out
  // of bounds.
  if (!check_offset_page(limit, offset)) return nullptr;
  auto jobs = with_store(q, [&](const Storage& s) { return s.list_archived(limit, offset, q.config.ns); });
  if (!jobs) return raise_core_error(jobs.error());
  return py_job_list(std::move(*jobs));
}

// The cursor is the last job's completed_at (created_at when it has none)
// and its id.
PyObject* list_archived_after(Queue& q, BoundArgs& a) {
  int64_t limit = 50;
  // Kept as text until the limit has been checked. Left out or None, it asks for the first page.
  std::optional<std::string> after_text;
  if (!a.extract(0, limit) || !a.extract(1, after_text)) return nullptr;
  if (!check_keyset_limit(limit)) return nullptr;
  std::optional<PageCursor> after;
  // On text that cannot be parsed the helper returns false with the exception set. Without a
  // cursor it succeeds and leaves `after` empty.
  if (!parse_after_cursor(after_text, after)) return nullptr;
  std::optional<ArchivedJobCursor> cursor;
  // The pair is a time and a job id. The id is needed because several jobs can share one
  // completed_at, and the time alone could not say which of them ended the page.
  if (after) cursor = ArchivedJobCursor{after->first, after->second};
  auto jobs = with_store(q, [&](const Storage& s) { return s.list_archived_after(limit, cursor, q.config.ns); });
  if (!jobs) return raise_core_error(jobs.error());
  std::optional<std::string> next;
  if (!jobs->empty()) {
    // A reference into the vector that is moved away in the return statement, so the next cursor
    // has to be built before that.
    const Job& last = jobs->back();
    // The time must be the one the listing is ordered by. With completed_at 5000 and created_at
    // 1000 the cursor carries 5000; with no completed_at it carries 1000.
    next = next_page_cursor(jobs->size(), limit, last.completed_at.value_or(last.created_at), last.id);
  }
  return jobs_page_tuple(std::move(*jobs), std::move(next));
}

PyObject* archive_old_jobs(Queue& q, BoundArgs& a) {
  int64_t older_than = 0;
  if (!a.extract(0, older_than)) return nullptr;
  // Turns an age into a point in time, in milliseconds: 3600 gives the moment 3,600,000 ms before
  // now. The store then compares jobs with a fixed cutoff instead of reading the clock itself.
  const int64_t cutoff = cutoff_seconds_ago(older_than);
  auto moved = with_store(q, [&](const Storage& s) { return s.archive_old_jobs(cutoff); });
  if (!moved) return raise_core_error(moved.error());
  return py_uint(*moved);
}

// Deletes archived completed jobs finished before the cutoff, in every
// namespace; the SQL stores delete in batches, up to the purge loop's cap
// per call.
PyObject* purge_completed(Queue& q, BoundArgs& a) {
  int64_t older_than = 0;
  if (!a.extract(0, older_than)) return nullptr;
  const int64_t cutoff = cutoff_seconds_ago(older_than);
  auto removed = with_store(q, [&](const Storage& s) { return s.purge_completed(cutoff); });
  if (!removed) return raise_core_error(removed.error());
  // The count covers this call alone. As a store may stop at its cap, a large archive can need
  // several calls.
  return py_uint(*removed);
}

// Each entry ties a signature and a function, as template arguments, to a Python name. The
// docstring part before the "--" line is what CPython exposes as the text signature; it is plain
// text, so a changed default must be edited there as well as in the function.
MethodGroup jobs_group() {
  MethodGroup g;
  // Static objects of different source files are initialised in no guaranteed order, so the group
  // carries its own rank.
  g.order = kAdminJobsGroup;
  g.methods = {
      queue_method_def<kGetJob, get_job>("get_job", "get_job($self, job_id)\n--\n\nGet a job by ID."),
      queue_method_def<kCancelJob, cancel_job>(
          "cancel_job",
          "cancel_job($self, job_id)\n--\n\nCancel a pending job. Returns True if cancelled, False if not pending."),
      queue_method_def<kRequestCancel, request_cancel>(
          "request_cancel",
          "request_cancel($self, job_id)\n--\n\n"
          "Request cancellation of a running job. Returns True if cancel was requested.\n\n"
          "Sets the storage cancel flag and, if a worker pool is currently running,\n"
          "notifies it via a side channel so out-of-process pools (prefork) can\n"
          "observe the cancel without polling storage.\n\n"
          "A prefork child raises `TaskCancelledError` inside the running task at\n"
          "its next Python instruction. An in-process task is not interrupted: to\n"
          "honour the request it checks `is_cancel_requested(current_job().job_id)`\n"
          "between units of work and raises `tarvon.TaskCancelledError`, which ends\n"
          "the job as cancelled; a task that never checks runs to its end."),
      queue_method_def<kIsCancelRequested, is_cancel_requested>(
          "is_cancel_requested",
          "is_cancel_requested($self, job_id)\n--\n\nCheck if cancellation has been requested for a job."),
      queue_method_def<kGetDependencies, get_dependencies>(
          "get_dependencies", "get_dependencies($self, job_id)\n--\n\nGet the IDs of jobs that a given job depends on."),
      queue_method_def<kGetDependents, get_dependents>(
          "get_dependents", "get_dependents($self, job_id)\n--\n\nGet the IDs of jobs that depend on a given job."),
      queue_method_def<kUpdateProgress, update_progress>(
          "update_progress",
          "update_progress($self, job_id, progress)\n--\n\nUpdate progress for a running job (0-100)."),
      queue_method_def<kRequeueJob, requeue_job>(
          "requeue_job",
          "requeue_job($self, job_id)\n--\n\n"
          "Force a stuck Running job back to Pending, releasing its execution\n"
          "claim. Returns false when the job is missing or not Running."),
      queue_method_def<kListArchived, list_archived>(
          "list_archived", "list_archived($self, limit=50, offset=0)\n--\n\nList archived jobs with pagination."),
      queue_method_def<kListArchivedAfter, list_archived_after>(
          "list_archived_after",
          "list_archived_after($self, limit=50, after=None)\n--\n\n"
          "Keyset-paginated `list_archived`, ordered by completed time. Returns\n"
          "`(jobs, next_cursor)`; pass `next_cursor` back as `after`."),
      queue_method_def<kArchiveOldJobs, archive_old_jobs>(
          "archive_old_jobs",
          "archive_old_jobs($self, older_than_seconds)\n--\n\n"
          "Archive completed/dead/cancelled jobs older than cutoff (seconds ago)."),
      queue_method_def<kPurgeCompleted, purge_completed>(
          "purge_completed",
          "purge_completed($self, older_than_seconds)\n--\n\n"
          "Purge completed jobs older than given seconds ago. Returns count deleted."),
  };
  return g;
}

// Nothing refers to this object by name; constructing it is what registers the methods. The object
// file therefore has to be linked in, or the methods would be absent without a build error.
const GroupRegistrar kJobsGroup(vezadad_class(), jobs_group());

}  // namespace
}  // namespace tarvon::py
