// What the administration methods of VeZadad share: the method wrapper over
// the method frame, the argument rules of the listings (status words, page
// cursors, page bounds, cutoffs "seconds ago") and the builder of the
// ordered dicts they return.
//
// Each administration method is a body `PyObject* (Queue&, BoundArgs&)` that
// extracts its arguments in parameter order, checks them, calls the store
// through with_store (queue.h: the interpreter lock is released for the
// storage call) and converts the answer. All functions here need the
// interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/records/job.h"
#include "python/method_frame.h"
#include "python/py/binder.h"
#include "python/py/checks.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py_queue/queue.h"

namespace tarvon::py {

// A keyset position read from an `after` text: (sort key, id).
using PageCursor = std::pair<int64_t, std::string>;

// Group orders of the administration method groups (queue.h keeps the
// others): jobs, listings, queues, dead letters, records, workers.
inline constexpr int kAdminJobsGroup = kCoreAdministrationGroup + 10;
inline constexpr int kAdminListingGroup = kCoreAdministrationGroup + 20;
inline constexpr int kAdminQueuesGroup = kCoreAdministrationGroup + 30;
inline constexpr int kAdminDeadLettersGroup = kCoreAdministrationGroup + 40;
inline constexpr int kAdminRecordsGroup = kCoreAdministrationGroup + 50;
inline constexpr int kAdminWorkersGroup = kCoreAdministrationGroup + 60;

using QueueBody = PyObject* (*)(Queue&, BoundArgs&);

// The METH_FASTCALL | METH_KEYWORDS entry of a body run in the method frame.
template <const Signature& Sig, QueueBody Body>
PyObject* queue_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, Sig, args, nargs, kwnames, Body);
}

// The method table row of such an entry; `doc` starts with the text signature.
template <const Signature& Sig, QueueBody Body>
PyMethodDef queue_method_def(const char* name, const char* doc) {
  return fastcall_method(name, queue_method<Sig, Body>, doc);
}

// The records as a list of `make(record)`; a CoreError raises RuntimeError.
template <typename T, typename F>
PyObject* record_list(const Result<std::vector<T>>& records, F make) {
  if (!records) return raise_core_error(records.error());
  return py_list(*records, make);
}

// Runs `op(storage, arg)` without the interpreter lock and converts the
// answer with `make` (`make()` when there is no value); a CoreError raises
// RuntimeError.
template <typename Op, typename Make>
PyObject* arg_call(Queue& q, const std::string& arg, Op op, Make make) {
  auto answer = with_store(q, [&](const Storage& s) { return op(s, arg); });
  if (!answer) return raise_core_error(answer.error());
  if constexpr (std::is_void_v<typename decltype(answer)::value_type>) {
    return make();
  } else {
    return make(*answer);
  }
}

// The body of a method whose one argument is a str: extracts it and runs
// arg_call on it.
template <typename Op, typename Make>
PyObject* text_arg_call(Queue& q, BoundArgs& a, Op op, Make make, EmptyName empty = EmptyName::Allowed) {
  std::string text;
  if (!extract_name(a, 0, text, empty)) return nullptr;
  return arg_call(q, text, op, make);
}

// text_arg_call for a first argument `job_id`. Any text is an id: one that
// names no job is answered as an unknown job is, on every store.
template <typename Op, typename Make>
PyObject* job_id_arg_call(Queue& q, BoundArgs& a, Op op, Make make) {
  std::string id;
  if (!a.extract(0, id)) return nullptr;
  return arg_call(q, id, op, make);
}

// Offset pages: ValueError "limit and offset must be non-negative".
bool check_offset_page(int64_t limit, int64_t offset);
// Keyset pages: ValueError "limit must be non-negative".
bool check_keyset_limit(int64_t limit);

// A status word of the listings ("completed" also means complete) as a
// status; absent stays absent. ValueError "Invalid status: {}. Use: ..."
// for any other text.
bool parse_status_filter(const std::optional<std::string>& word, std::optional<JobStatus>& out);
// The `after` text as a cursor; absent stays absent. ValueError "invalid
// cursor: {}" with the whole text when it does not read, after the name
// rule (python/py/checks.h) has refused a NUL or an oversized text.
bool parse_after_cursor(const std::optional<std::string>& after, std::optional<PageCursor>& out);
// The next cursor of a keyset page: set only when the page is full
// (`count` >= `limit` and at least one row), from its last row.
std::optional<std::string> next_page_cursor(size_t count, int64_t limit, int64_t key, const std::string& id);

// Now minus `seconds` seconds in ms, both steps saturating.
int64_t cutoff_seconds_ago(int64_t seconds);

PyObject* py_opt_str(const std::optional<std::string>& value);
template <typename N>
PyObject* py_opt_int(const std::optional<N>& value) {
  return py_optional(value, [](N n) { return py_int(n); });
}

}  // namespace tarvon::py
