// Durable-step failures as the exceptions of tarvon.steps.errors, and the
// module function derive_step_key.
//
// Every step failure reaches Python as StepError, StepDivergedError,
// StepLimitExceededError, StepSupersededError or StepUnavailableError,
// called with the error's display text and `should_retry` (true only for
// StepUnavailableError: the store could not be reached, a retry may do). When
// the package's class cannot be had, a RuntimeError with the same text is
// raised instead. derive_step_key refuses a name or key with StepKeyError,
// a StepError that is also a ValueError. Needs the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/base/core_error.h"

namespace tarvon::py {

// Sets the step exception for `error`; always returns null.
PyObject* raise_step_error(const CoreError& error);

// derive_step_key(name, key=None, occurrence=0).
PyMethodDef* derive_step_key_def();

}  // namespace tarvon::py
