/*
 * Wraps a Job record in a Python object and exposes its fields as read-only attributes.
 * new_py_job() moves the record into a cell, and an attribute read fetches the field from that
 * cell and converts it on the spot. The attribute table is built during static initialisation and
 * handed to the class through a GroupRegistrar. py_job_list() and jobs_page_tuple() build on
 * new_py_job() for listings, and one failed element discards the whole result.
 */
#include "python/py_job.h"

#include <string>
#include <utility>

#include "python/py/cell.h"
#include "python/py/class_def.h"
#include "python/py/convert.h"
#include "python/py/ref.h"

namespace tarvon::py {
namespace {

using JobCell = Cell<Job>;

// The reference points into the object's own cell, so it is valid only while self is alive;
// callers here finish with it before they return.
const Job& job_of(PyObject* self) { return JobCell::of(self)->value(); }

// A missing value becomes None while an empty text stays a str, so Python can tell the two apart.
PyObject* opt_text(const std::optional<std::string>& v) {
  return py_optional(v, [](const std::string& s) { return py_str(s); });
}
PyObject* opt_int(const std::optional<int64_t>& v) {
  return py_optional(v, [](int64_t n) { return py_int(n); });
}

using Reader = PyObject* (*)(const Job&);

// One row of the attribute table. The name and doc pointers go into PyGetSetDef as they are, so
// they must outlive the class, which string literals do.
struct JobAttr {
  const char* name;
  Reader read;
  const char* doc;
};

// The closure of each attribute is its Reader.
PyObject* read_attr(PyObject* self, void* closure) { return reinterpret_cast<Reader>(closure)(job_of(self)); }

PyObject* repr(PyObject* self) {
  const Job& j = job_of(self);
  // The status word comes from the same function as the status attribute, so the two agree. Values
  // are not quoted: a pending job of task send with priority 5 ends in "task=send, status=pending,
  // priority=5)".
  const std::string text = "PyJob(id=" + j.id + ", task=" + j.task_name +
                           ", status=" + std::string(job_status_lower_word(j.status)) +
                           ", priority=" + std::to_string(j.priority) + ")";
  return py_str(text);
}

// The lambda captures nothing, which lets it convert to the plain function pointer that Reader is;
// expr can therefore use only j and names visible at namespace scope.
#define JOB_ATTR(attr, expr, doc) \
  JobAttr { attr, [](const Job& j) -> PyObject* { return expr; }, doc }

MethodGroup job_group() {
  MethodGroup g;
  g.order = 0;
  const JobAttr attrs[] = {
      JOB_ATTR("id", py_str(j.id), "The job id: a time-ordered UUID (version 7), 36 lower-case characters."),
      JOB_ATTR("queue", py_str(j.queue), "The queue the job waits on or ran from."),
      JOB_ATTR("task_name", py_str(j.task_name), "The registered name of the task the job runs."),
      JOB_ATTR("priority", py_int(j.priority), "Priority: among due jobs of a queue, higher runs first."),
      JOB_ATTR("retry_count", py_int(j.retry_count), "Retries used so far (0 during the first attempt)."),
      JOB_ATTR("max_retries", py_int(j.max_retries), "How many retries a failure may use before the job is dead-lettered."),
      JOB_ATTR("created_at", py_int(j.created_at), "When the job was enqueued, in milliseconds since the Unix epoch."),
      JOB_ATTR("scheduled_at", py_int(j.scheduled_at), "When the job is (or was) due, in milliseconds since the Unix epoch."),
      JOB_ATTR("started_at", opt_int(j.started_at), "When its latest attempt started, in milliseconds since the Unix epoch;\n`None` before the first."),
      JOB_ATTR("completed_at", opt_int(j.completed_at), "When it finished (complete, failed, dead or cancelled), in milliseconds\nsince the Unix epoch; `None` while it has not."),
      JOB_ATTR("error", opt_text(j.error), "The text of the latest failure, or `None`."),
      JOB_ATTR("timeout_ms", py_int(j.timeout_ms), "The time limit of one attempt, in milliseconds."),
      JOB_ATTR("unique_key", opt_text(j.unique_key), "The unique key it was enqueued with, or `None`."),
      JOB_ATTR("progress", py_optional(j.progress, [](int32_t n) { return py_int(n); }), "How far the task has got, 0 to 100, as it reported with\n`update_progress`; `None` until it does."),
      JOB_ATTR("metadata", opt_text(j.metadata), "The metadata text it was enqueued with, or `None`."),
      JOB_ATTR("notes", opt_text(j.notes),
                      "Pre-encoded canonical JSON for structured notes (\xe2\x89\xa4 15 fields).\n"
                      "Python wraps this with `json.loads` via `JobResult.notes`."),
      JOB_ATTR("namespace", opt_text(j.ns), "The namespace it belongs to; `None` for the default scope."),
      JOB_ATTR("enqueued_by", opt_text(j.enqueued_by),
                      "Public id of the token that submitted the job through a server door;\n"
                      "`None` for an in-process enqueue."),
      JOB_ATTR("status", py_str(job_status_lower_word(j.status)), "\"pending\", \"running\", \"complete\", \"failed\", \"dead\" or \"cancelled\"."),
      JOB_ATTR("payload_bytes", py_bytes(j.payload),
                      "The serialized ``(args, kwargs)`` payload that was enqueued for this\n"
                      "job. Use the queue's per-task serializer to decode."),
      JOB_ATTR("result_bytes", py_optional(j.result, [](const Bytes& b) { return py_bytes(b); }),
                      "What the task returned, as the queue serialized it; `None` when the job\nhas no result. `Queue.get_result` decodes it (`JobResult.result`)."),
  };
  for (const JobAttr& a : attrs) {
    // The null setter makes assignment from Python fail with AttributeError. The entry copies the
    // pointers it needs, so attrs may go out of scope when this function returns.
    g.getset.push_back(PyGetSetDef{a.name, read_attr, nullptr, a.doc, reinterpret_cast<void*>(a.read)});
  }
  g.slots = {{Py_tp_repr, reinterpret_cast<void*>(repr)}};
  return g;
}

#undef JOB_ATTR

// Runs during static initialisation, when statics of other source files may not exist yet;
// pyjob_class() copes because it makes its ClassDef on the first call.
const GroupRegistrar kJobGroup(pyjob_class(), job_group());

}  // namespace

ClassDef& pyjob_class() {
  // Allocated once and never deleted, so the definition outlives every static destructor. The size
  // and the dealloc function must belong to the same cell type.
  static ClassDef* cls = new ClassDef("PyJob", "Python-visible handle to a queued job.", nullptr,
                                      cell_size<Job>(), JobCell::dealloc);
  return *cls;
}

PyObject* new_py_job(Job job) { return new_object(pyjob_class(), std::move(job)); }

PyObject* py_job_list(std::vector<Job> jobs) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(jobs.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    PyObject* job = new_py_job(std::move(jobs[i]));
    // Returning here lets the Ref free the list: with five jobs and a failure at index 2, the two
    // finished PyJobs are released and the three null slots are skipped.
    if (job == nullptr) return nullptr;
    // The list takes over the reference to job, so it is not released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), job);
  }
  return list.release();
}

PyObject* jobs_page_tuple(std::vector<Job> jobs, std::optional<std::string> cursor) {
  Ref list = Ref::steal(py_job_list(std::move(jobs)));
  if (!list) return nullptr;
  // Without a cursor this is None, a real object, so null means only that the conversion failed.
  Ref next = Ref::steal(opt_text(cursor));
  if (!next) return nullptr;
  // PyTuple_Pack adds its own references, so both Refs still release theirs on return; a null
  // result passes on with its error set.
  return PyTuple_Pack(2, list.get(), next.get());
}

}  // namespace tarvon::py
