// The Python class WorkerSteps of tarvon._tarvon, and the VeZadad methods
// supports_steps and inherited_worker_steps.
//
// A WorkerSteps is the step handle of a worker that holds its jobs'
// execution claims: run_worker makes one with the worker's id as owner and
// hands it to every task through the job context; a prefork child gets one
// from inherited_worker_steps, with the owner its parent passed in
// TARVON_CLAIM_OWNER. Python cannot build one or change its owner: a caller
// that could name an owner could write into another worker's attempt.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>

#include "core/storage/storage.h"

namespace tarvon::py {

class ClassDef;

ClassDef& worker_steps_class();

// A new WorkerSteps fenced on `owner` over a clone of `storage`; null with
// the error set.
PyObject* new_worker_steps_object(std::string owner, std::optional<std::string> ns, const Storage& storage);

}  // namespace tarvon::py
