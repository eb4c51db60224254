// PyJob: the read-only Python view of one stored job.
//
// A view copies 21 of a Job's fields (all but cancel_requested, expires_at,
// result_ttl_ms, has_deps and debounce_key), keeps no link to the store and
// never changes. Python code never constructs one: the queue's methods turn
// Job records into PyJob objects with the functions below. All of them need
// the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/job.h"

namespace tarvon::py {

class ClassDef;

struct PyJobView {
  std::string id;
  std::string queue;
  std::string task_name;
  int32_t priority = 0;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  int64_t created_at = 0;
  int64_t scheduled_at = 0;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
  int64_t timeout_ms = 0;
  std::optional<std::string> unique_key;
  std::optional<int32_t> progress;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<std::string> ns;  // `namespace`
  std::optional<std::string> enqueued_by;
  JobStatus status = JobStatus::Pending;
  Bytes payload;
  std::optional<Bytes> result;

  static PyJobView from_job(Job job);
};

ClassDef& pyjob_class();

// A new PyJob owning `view`; null with the Python error set.
PyObject* new_py_job(PyJobView view);
// A list with one new PyJob per view, in order.
PyObject* py_job_list(std::vector<PyJobView> views);
// (list of PyJob, cursor str or None): what keyset listings return.
PyObject* jobs_page_tuple(std::vector<PyJobView> views, std::optional<std::string> cursor);

}  // namespace tarvon::py
