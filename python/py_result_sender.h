// PyResultSender: how the Python asyncio executor reports the end of each
// coroutine job onto the run's results channel. Its try_report_* methods
// never wait and never release the interpreter lock: they answer False when
// the channel is full (nothing was queued; report again later) and True
// when the outcome was queued or the channel is closed (the run is over, so
// reporting again would not help). Python cannot construct one.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/executor/results.h"

namespace tarvon::py {

class ClassDef;

ClassDef& result_sender_class();

// A new PyResultSender owning `sender`; null with the Python error set.
// Needs the interpreter lock.
PyObject* new_result_sender_object(ResultSender sender);

}  // namespace tarvon::py
