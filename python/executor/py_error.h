// A Python exception taken out of the interpreter's error indicator, so that
// it can be inspected (classified, displayed) after the code that raised it
// has finished. Everything here needs the interpreter lock; a PyErrorParts
// must also be destroyed while the lock is held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "python/py/ref.h"

namespace tarvon::py {

struct PyErrorParts {
  Ref type;
  Ref value;      // normalised: an instance of `type`
  Ref traceback;  // may be null
};

// Takes the pending exception and clears the indicator. With none pending
// (a native caller forgot to set one) it is a SystemError.
PyErrorParts fetch_error();

// The binding layer's display of an exception: the qualified name of its
// type, ": " and str() of the value (": <exception str() failed>" when str()
// raises). Never leaves an exception set.
std::string error_display(const PyErrorParts& error);

// `module.attr` as a new reference; null with the exception set.
Ref import_attr(const char* module, const char* attr);

// Calls `fn` and discards whatever it raises; false when it raised.
bool call_discarding_errors(PyObject* fn);

}  // namespace tarvon::py
