// PyJobPermit: one coroutine-job slot of a dispatch loop, handed to the
// Python asyncio executor with the job. `release()` gives the slot back;
// a second release does nothing, and an object collected while it still
// holds the slot gives it back then. Python cannot construct one.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/executor/semaphore.h"

namespace tarvon::py {

class ClassDef;

ClassDef& job_permit_class();

// A new PyJobPermit owning `permit`; null with the Python error set (the
// permit is then given back at once). Needs the interpreter lock.
PyObject* new_job_permit_object(Permit permit);

}  // namespace tarvon::py
