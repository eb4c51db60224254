// The identity of a coroutine job's dispatch as it rides through the Python
// asyncio executor: submit_job receives it with the job and the result
// sender takes it back with the outcome, so the result fence checks the
// dispatch that ran, not the job's latest one. Python only hands it back.
//
// The token is the tuple (owner, epoch or None, attempt). Needs the
// interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "core/records/attempt.h"

namespace tarvon::py {

// A new reference, or null with the Python error set.
PyObject* attempt_token(const AttemptIdentity& attempt);

// The identity `token` names (None names none); false with TypeError
// "argument 'attempt': ..." set when it is not a token.
bool read_attempt_token(PyObject* token, std::optional<AttemptIdentity>& out);

}  // namespace tarvon::py
