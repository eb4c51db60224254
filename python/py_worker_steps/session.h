// The Python classes StepSession, StepDecision and StepSleepOutcome of
// tarvon._tarvon: one attempt's durable steps as a task drives them.
//
// A StepSession wraps a core StepSession behind a lock of its own. Its
// methods release the interpreter lock, then take the session's lock, run
// the core operation and take the interpreter lock back to build the answer;
// `finish` too releases the interpreter lock before it takes the session's,
// so two threads sharing a session cannot deadlock on the two locks. A
// session whose operation was cut short by an internal fault (not a step
// error) is poisoned: every later call but `finish` fails with "step session
// is poisoned". Failures are raised as the step exceptions (step_errors.h).
//
// None of the three classes can be built from Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/step/session.h"

namespace tarvon::py {

class ClassDef;

ClassDef& step_session_class();
ClassDef& step_decision_class();
ClassDef& step_sleep_outcome_class();

// A new Python StepSession owning `session`; null with the error set.
PyObject* new_step_session_object(StepSession session);

}  // namespace tarvon::py
