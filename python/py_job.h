// PyJob: the read-only Python view of one stored job.
//
// A PyJob holds a copy of the Job record it shows (its attributes read 21 of
// the fields), keeps no link to the store and never changes. Python code
// never constructs one: the queue's methods turn Job records into PyJob
// objects with the functions below. All of them need the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "core/records/job.h"

namespace tarvon::py {

class ClassDef;

ClassDef& pyjob_class();

// A new PyJob owning `job`; null with the Python error set.
PyObject* new_py_job(Job job);
// A list with one new PyJob per job, in order.
PyObject* py_job_list(std::vector<Job> jobs);
// (list of PyJob, cursor str or None): what keyset listings return.
PyObject* jobs_page_tuple(std::vector<Job> jobs, std::optional<std::string> cursor);

}  // namespace tarvon::py
