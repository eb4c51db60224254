// VeZadad dead-letter administration: dead_letters, dead_letters_after and
// dead_letters_by_task list entries newest failure first; retry_dead puts
// one back on the queue as a new job; delete_dead, purge_dead (by age) and
// purge_dead_by_task remove them. Every call is scoped to the queue's
// namespace: entries of another namespace are neither listed, retried nor
// removed.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/py/class_def.h"
#include "python/py/errors.h"
#include "python/py/ref.h"
#include "python/py_queue/admin_support.h"
#include "python/py_queue/vezadad.h"

namespace tarvon::py {
namespace {

using Entries = std::vector<DeadJobEntry>;

constexpr const char* kPageNames[] = {"limit", "offset"};
const Signature kDeadLetters{"VeZadad.dead_letters()", kPageNames, 0};
constexpr const char* kAfterNames[] = {"limit", "after"};
const Signature kDeadLettersAfter{"VeZadad.dead_letters_after()", kAfterNames, 0};
constexpr const char* kByTaskNames[] = {"task_name", "limit", "offset"};
const Signature kDeadLettersByTask{"VeZadad.dead_letters_by_task()", kByTaskNames, 1};
constexpr const char* kTaskNames[] = {"task_name"};
const Signature kPurgeDeadByTask{"VeZadad.purge_dead_by_task()", kTaskNames, 1};
constexpr const char* kDeadIdNames[] = {"dead_id"};
const Signature kDeleteDead{"VeZadad.delete_dead()", kDeadIdNames, 1};
const Signature kRetryDead{"VeZadad.retry_dead()", kDeadIdNames, 1};
constexpr const char* kDeadOlderThanNames[] = {"older_than_seconds"};
const Signature kPurgeDead{"VeZadad.purge_dead()", kDeadOlderThanNames, 1};

// The payload, notes, priority, limits, namespace and origin of an entry
// stay in the store.
PyObject* entry_dict(const DeadJobEntry& e) {
  return ordered_dict({{"id", py_str(e.id)},
                       {"original_job_id", py_str(e.original_job_id)},
                       {"queue", py_str(e.queue)},
                       {"task_name", py_str(e.task_name)},
                       {"error", py_opt_str(e.error)},
                       {"retry_count", py_int(e.retry_count)},
                       {"failed_at", py_int(e.failed_at)},
                       {"metadata", py_opt_str(e.metadata)},
                       {"dlq_retry_count", py_int(e.dlq_retry_count)}});
}

PyObject* dead_letters(Queue& q, BoundArgs& a) {
  int64_t limit = 10;
  int64_t offset = 0;
  if (!a.extract(0, limit) || !a.extract(1, offset) || !check_offset_page(limit, offset)) return nullptr;
  return record_list(with_store(q, [&](const Storage& s) { return s.dead_letters(limit, offset, q.config.ns); }),
                     entry_dict);
}

PyObject* dead_letters_by_task(Queue& q, BoundArgs& a) {
  std::string task;
  int64_t limit = 10;
  int64_t offset = 0;
  if (!a.extract(0, task) || !a.extract(1, limit) || !a.extract(2, offset) || !check_offset_page(limit, offset)) {
    return nullptr;
  }
  return record_list(
      with_store(q, [&](const Storage& s) { return s.dead_letters_by_task(task, limit, offset, q.config.ns); }),
      entry_dict);
}

// The cursor is the last entry's failed_at and id.
PyObject* dead_letters_after(Queue& q, BoundArgs& a) {
  int64_t limit = 10;
  std::optional<std::string> after_text;
  std::optional<PageCursor> after;
  if (!a.extract(0, limit) || !a.extract(1, after_text) || !check_keyset_limit(limit) ||
      !parse_after_cursor(after_text, after)) {
    return nullptr;
  }
  std::optional<DeadLetterCursor> position;
  if (after) position = DeadLetterCursor{after->first, after->second};
  auto entries = with_store(
      q, [&](const Storage& s) { return s.dead_letters_after(std::nullopt, std::nullopt, limit, position, q.config.ns); });
  if (!entries) return raise_core_error(entries.error());
  std::optional<std::string> next;
  if (!entries->empty()) {
    next = next_page_cursor(entries->size(), limit, entries->back().failed_at, entries->back().id);
  }
  Ref list = Ref::steal(py_list(*entries, entry_dict));
  if (!list) return nullptr;
  Ref cursor = Ref::steal(next ? py_str(*next) : py_none());
  if (!cursor) return nullptr;
  return PyTuple_Pack(2, list.get(), cursor.get());
}

PyObject* purge_dead_by_task(Queue& q, BoundArgs& a) {
  return text_arg_call(
      q, a, [&](const Storage& s, const std::string& task) { return s.purge_dead_by_task(task, q.config.ns); },
      py_uint);
}

// Any age is accepted: 0 removes what failed before now, a negative age
// moves the cutoff into the future. The SQL stores delete in batches, up to
// the purge loop's cap per call.
PyObject* purge_dead(Queue& q, BoundArgs& a) {
  int64_t older_than = 0;
  if (!a.extract(0, older_than)) return nullptr;
  const int64_t cutoff = cutoff_seconds_ago(older_than);
  auto removed = with_store(q, [&](const Storage& s) { return s.purge_dead(cutoff, q.config.ns); });
  if (!removed) return raise_core_error(removed.error());
  return py_uint(*removed);
}

// The new job and the removal of the entry are one transaction in the
// store; an entry that is missing or of another namespace is "job not
// found".
PyObject* retry_dead(Queue& q, BoundArgs& a) {
  return text_arg_call(
      q, a, [&](const Storage& s, const std::string& id) { return s.retry_dead(id, q.config.ns); },
      [](const std::string& job_id) { return py_str(job_id); });
}

PyObject* delete_dead(Queue& q, BoundArgs& a) {
  return text_arg_call(
      q, a, [&](const Storage& s, const std::string& id) { return s.delete_dead(id, q.config.ns); }, py_bool);
}

MethodGroup dead_letters_group() {
  MethodGroup g;
  g.order = kAdminDeadLettersGroup;
  g.methods = {
      queue_method_def<kDeadLetters, dead_letters>(
          "dead_letters", "dead_letters($self, limit=10, offset=0)\n--\n\n"
          "List dead letter queue entries, of every namespace in the store (a\n"
          "namespace scopes, it does not isolate)."),
      queue_method_def<kDeadLettersAfter, dead_letters_after>(
          "dead_letters_after",
          "dead_letters_after($self, limit=10, after=None)\n--\n\n"
          "Keyset-paginated `dead_letters`. Returns `(entries, next_cursor)`."),
      queue_method_def<kDeadLettersByTask, dead_letters_by_task>(
          "dead_letters_by_task",
          "dead_letters_by_task($self, task_name, limit=10, offset=0)\n--\n\n"
          "List dead letter queue entries for a single task, newest first."),
      queue_method_def<kPurgeDeadByTask, purge_dead_by_task>(
          "purge_dead_by_task",
          "purge_dead_by_task($self, task_name)\n--\n\n"
          "Purge every dead letter entry for a task. Returns the count removed."),
      queue_method_def<kPurgeDead, purge_dead>(
          "purge_dead",
          "purge_dead($self, older_than_seconds)\n--\n\nPurge dead letter entries older than given seconds ago."),
      queue_method_def<kRetryDead, retry_dead>(
          "retry_dead", "retry_dead($self, dead_id)\n--\n\nRe-enqueue a dead letter job. Returns new job ID."),
      queue_method_def<kDeleteDead, delete_dead>(
          "delete_dead",
          "delete_dead($self, dead_id)\n--\n\nDelete a single dead letter entry without re-enqueueing."),
  };
  return g;
}

const GroupRegistrar kDeadLettersGroup(vezadad_class(), dead_letters_group());

}  // namespace
}  // namespace tarvon::py
