/*
 * Carries a core step session into Python and turns what it returns into Python objects. Arguments
 * become C++ values first, the core call runs under the box's mutex, and its result is wrapped in
 * a new object or raised as a step error. A decision from begin_run goes back into commit_run,
 * which reads the pending step out of it; the sleeps need no second call. The classes get their
 * methods and attributes from static registrars, which run before any Python call can arrive.
 */
#include "python/py_worker_steps/session.h"

#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "core/base/clock.h"
#include "python/method_frame.h"
#include "python/py/class_def.h"
#include "python/py/convert.h"
#include "python/py/gil.h"
#include "python/py_worker_steps/step_errors.h"

namespace tarvon::py {
namespace {

constexpr const char* kModule = "tarvon._tarvon";

// The session and its lock, shared by the Python object.
struct SessionBox {
  explicit SessionBox(StepSession s) : session(std::move(s)) {}
  // Guards both fields below. Code that reads or changes either one must hold it.
  std::mutex mu;
  // Goes from false to true at most once. Nothing here resets it, so a poisoned session stays so
  // for as long as the box lives.
  bool poisoned = false;
  StepSession session;
};

using SessionHandle = std::shared_ptr<SessionBox>;
using SessionCell = Cell<SessionHandle>;
using DecisionCell = Cell<StepDecision>;
using OutcomeCell = Cell<StepSleepOutcome>;

// Runs `op(session)` under the session's lock with the interpreter lock
// released. An exception escaping `op` poisons the session and is rethrown
// (the frame turns it into the fault exception).
template <typename Op>
auto locked(SessionBox& box, Op&& op) -> decltype(op(box.session)) {
  // Declared before the guard so that destruction runs the other way: the mutex is unlocked first,
  // then the interpreter lock is taken back. With the two lines swapped, a thread would wait for
  // the interpreter lock while holding the mutex, and could deadlock with a thread holding them
  // the other way round. `op` runs without the interpreter lock, so it must touch no Python
  // object.
  ReleaseGil released;
  std::lock_guard<std::mutex> lock(box.mu);
  // Read under the mutex, so a thread that was waiting while another one's operation threw sees
  // the flag. This return also means that the type `op` returns must be able to hold a failure.
  if (box.poisoned) return fail(CoreError::other("step session is poisoned"));
  try {
    return op(box.session);
  } catch (...) {
    // Reached only by a throw, which may have left the session half changed. A failure that `op`
    // returns as a value passes through above and leaves the session usable. The flag is set while
    // the mutex is still held, before the next waiter gets in.
    box.poisoned = true;
    throw;
  }
}

// ---- StepSession methods. ----

constexpr const char* kBeginNames[] = {"name", "key"};
// The closing 1 is the number of required arguments: `name` must be given, `key` may be left out.
const Signature kBeginSig{"StepSession.begin_run()", kBeginNames, 1};

PyObject* begin_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<SessionHandle>(self, kBeginSig, args, nargs, kwnames, [](SessionHandle& h, BoundArgs& a) -> PyObject* {
    std::string name;
    std::optional<std::string> key;
    // Everything the core needs is copied into C++ strings here, because the Python arguments may
    // not be touched once `locked` has let go of the interpreter lock.
    if (!a.extract(0, name) || !a.extract(1, key)) return nullptr;
    auto decided = locked(*h, [&](StepSession& s) { return s.begin_run(name, key); });
    if (!decided) return raise_step_error(decided.error());
    // The whole decision moves into the Python object, its pending step included. No attribute
    // shows that part, so Python can only carry it back to commit_run.
    return new_object(step_decision_class(), std::move(*decided));
  });
}

constexpr const char* kCommitNames[] = {"decision", "encoded"};
const Signature kCommitSig{"StepSession.commit_run()", kCommitNames, 2};

PyObject* commit_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<SessionHandle>(self, kCommitSig, args, nargs, kwnames, [](SessionHandle& h, BoundArgs& a) -> PyObject* {
    PyTypeObject* decision_type = step_decision_class().type();
    if (decision_type == nullptr) return nullptr;
    // Must come before the cast below, which would otherwise read another object's memory as a
    // decision. Instances of a subclass would pass as well.
    if (!PyObject_TypeCheck(a[0], decision_type)) {
      return raise(PyExc_TypeError, "argument 'decision': '" + type_name(a[0]) +
                                        "' object cannot be converted to 'StepDecision'");
    }
    DecisionCell* decision = DecisionCell::of(a[0]);
    // The size and data macros used further down check nothing themselves, so a str or bytearray
    // has to be turned away here.
    if (!PyBytes_Check(a[1])) {
      return raise(PyExc_TypeError, "argument 'encoded': '" + type_name(a[1]) +
                                        "' object cannot be converted to 'PyBytes'");
    }
    // The reference points into the Python decision object, so it is used only while the
    // interpreter lock is held.
    const std::optional<PendingStep>& pending = decision->value().pending;
    if (!pending) return raise(PyExc_RuntimeError, "commit_run was given a memoized decision, which has nothing to commit");
    // Copied, as are the bytes below, so that the operation reads no memory owned by a Python
    // object while other threads can run Python code.
    const PendingStep step = *pending;
    // The length is passed explicitly, so zero bytes survive: b"a\0b" arrives as three bytes, and
    // b"" as an empty result that is still committed.
    std::string encoded(PyBytes_AS_STRING(a[1]), static_cast<size_t>(PyBytes_GET_SIZE(a[1])));
    auto committed = locked(*h, [&](StepSession& s) { return s.commit_pending_run_step(step, encoded); });
    if (!committed) return raise_step_error(committed.error());
    Py_RETURN_NONE;
  });
}

// The wall clock in Unix milliseconds: 0 before 1970, saturated at the top.
int64_t wall_now_ms() { return now_unix_ms(); }

// Common end of both sleep methods. It takes an absolute deadline and the clock reading to judge
// it by, so relative durations must be resolved before the call.
PyObject* sleep_outcome(SessionHandle& h, std::optional<std::string> name, std::optional<std::string> key,
                        int64_t wake_at, int64_t now) {
  auto slept = locked(*h, [&](StepSession& s) { return s.sleep_step(name, key, wake_at, now); });
  if (!slept) return raise_step_error(slept.error());
  return new_object(step_sleep_outcome_class(), std::move(*slept));
}

constexpr const char* kSleepForNames[] = {"duration_ms", "name", "key"};
const Signature kSleepForSig{"StepSession.sleep_for()", kSleepForNames, 1};

PyObject* sleep_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<SessionHandle>(self, kSleepForSig, args, nargs, kwnames, [](SessionHandle& h, BoundArgs& a) -> PyObject* {
    int64_t duration_ms = 0;
    std::optional<std::string> name, key;
    if (!a.extract(0, duration_ms) || !a.extract(1, name) || !a.extract(2, key)) return nullptr;
    // Read once and used twice, for the deadline and as the current time, so a duration of 0 gives
    // a deadline exactly equal to `now`.
    const int64_t now = wall_now_ms();
    int64_t wake_at = 0;
    // A sum too large becomes the latest possible time instead of wrapping into the past: with
    // `now` at 1000 and a duration of 9223372036854775807, the deadline is 9223372036854775807.
    // Saturating upwards is enough because `now` is not negative, so a negative duration cannot
    // overflow; -400 simply gives 600, a deadline already past.
    if (__builtin_add_overflow(now, duration_ms, &wake_at)) wake_at = std::numeric_limits<int64_t>::max();
    return sleep_outcome(h, std::move(name), std::move(key), wake_at, now);
  });
}

constexpr const char* kSleepUntilNames[] = {"wake_at", "name", "key"};
const Signature kSleepUntilSig{"StepSession.sleep_until()", kSleepUntilNames, 1};

PyObject* sleep_until(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<SessionHandle>(self, kSleepUntilSig, args, nargs, kwnames, [](SessionHandle& h, BoundArgs& a) -> PyObject* {
    int64_t wake_at = 0;
    std::optional<std::string> name, key;
    if (!a.extract(0, wake_at) || !a.extract(1, name) || !a.extract(2, key)) return nullptr;
    // The deadline goes on unchanged, even when it is past or negative; the core compares it with
    // the clock, read here after the arguments have been converted.
    return sleep_outcome(h, std::move(name), std::move(key), wake_at, wall_now_ms());
  });
}

const Signature kRunKeySig{"StepSession.run_key()", {}, 0};

PyObject* run_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<SessionHandle>(self, kRunKeySig, args, nargs, kwnames, [](SessionHandle& h, BoundArgs&) -> PyObject* {
    // The return type is spelled out because `locked` needs one that can also carry the poisoned
    // failure, which a plain string could not.
    auto key = locked(*h, [](StepSession& s) -> Result<std::string> { return s.run_key(); });
    if (!key) return raise_step_error(key.error());
    return py_str(*key);
  });
}

constexpr const char* kIdemNames[] = {"step_key"};
const Signature kIdemSig{"StepSession.idempotency_key()", kIdemNames, 1};

PyObject* idempotency_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<SessionHandle>(self, kIdemSig, args, nargs, kwnames, [](SessionHandle& h, BoundArgs& a) -> PyObject* {
    std::string step_key;
    if (!a.extract(0, step_key)) return nullptr;
    auto key = locked(*h, [&](StepSession& s) -> Result<std::string> { return s.idempotency_key(step_key); });
    if (!key) return raise_step_error(key.error());
    return py_str(*key);
  });
}

const Signature kFinishSig{"StepSession.finish()", {}, 0};

PyObject* finish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<SessionHandle>(self, kFinishSig, args, nargs, kwnames, [](SessionHandle& h, BoundArgs&) -> PyObject* {
    // The interpreter lock goes first, the session's lock second, as in
    // every other method.
    ReleaseGil released;
    std::lock_guard<std::mutex> lock(h->mu);
    // A poisoned session is passed over without an error, so closing an attempt after a fault does
    // not raise a second exception over the first.
    if (!h->poisoned) h->session.warn_unreached_steps();
    Py_RETURN_NONE;
  });
}

// The first line of each docstring, up to the `--`, is what Python shows as the method's
// signature. It is written by hand, so a change to an argument table or its required count above
// must be repeated here.
MethodGroup session_group() {
  MethodGroup g;
  g.order = 0;
  g.methods = {
      fastcall_method("begin_run", begin_run,
                      "begin_run($self, name, key=None)\n--\n\n"
                      "Decide what the run step `name` must do, without running anything: a StepDecision whose\n"
                      "`memoized` holds the recorded result of a replayed step, or None when the step is new and its\n"
                      "closure must run (then commit its encoded result with commit_run)."),
      fastcall_method("commit_run", commit_run,
                      "commit_run($self, decision, encoded)\n--\n\n"
                      "Record `encoded` (bytes) as the result of the new step `decision` stands for."),
      fastcall_method("sleep_for", sleep_for,
                      "sleep_for($self, duration_ms, name=None, key=None)\n--\n\n"
                      "A durable sleep of `duration_ms` milliseconds from now. Unless the outcome says `elapsed`, the\n"
                      "sleep is committed, the job is parked until `wake_at` and the attempt must end."),
      fastcall_method("sleep_until", sleep_until,
                      "sleep_until($self, wake_at, name=None, key=None)\n--\n\n"
                      "A durable sleep until `wake_at` (Unix milliseconds); see sleep_for."),
      fastcall_method("run_key", run_key,
                      "run_key($self)\n--\n\nThe id the durable run began under (kept across a dead-letter retry)."),
      fastcall_method("idempotency_key", idempotency_key,
                      "idempotency_key($self, step_key)\n--\n\nThe key to hand a downstream service for that step."),
      fastcall_method(
          "finish", finish,
          "finish($self)\n--\n\nClose the attempt out, warning about recorded steps this code no longer runs."),
  };
  return g;
}

// Runs during static initialization. Calling the accessor, rather than reading a global, makes
// sure the class definition exists by then, whatever order the source files are initialized in.
const GroupRegistrar kSessionGroup(step_session_class(), session_group());

// ---- StepDecision and StepSleepOutcome attributes. ----

template <typename T>
using Reader = PyObject* (*)(const T&);

// One function serves all the attributes of a type: the reader to call travels in the closure
// pointer. `T` must be the type the cell really holds.
template <typename T>
PyObject* read_attr(PyObject* self, void* closure) {
  // The pointer has to be cast back to exactly the type that `getter` cast it from; calling it as
  // any other type is undefined.
  return reinterpret_cast<Reader<T>>(closure)(Cell<T>::of(self)->value());
}

template <typename T>
PyGetSetDef getter(const char* name, Reader<T> read, const char* doc) {
  // The null in the setter's place makes the attribute read-only from Python.
  return PyGetSetDef{name, read_attr<T>, nullptr, doc, reinterpret_cast<void*>(read)};
}

// A recorded result that is empty reads as b"" and a missing one as None, so callers have to test
// `memoized` against None and not for truth.
MethodGroup decision_group() {
  MethodGroup g;
  g.order = 0;
  g.getset = {
      getter<StepDecision>(
          "memoized",
          [](const StepDecision& d) { return py_optional(d.memoized, [](const std::string& b) { return py_bytes(b); }); },
          "The recorded result of a replayed step (bytes), or None when the step must run."),
      getter<StepDecision>("step_key", [](const StepDecision& d) { return py_str(d.step_key); }, "The step's key."),
      getter<StepDecision>("idempotency_key", [](const StepDecision& d) { return py_str(d.idempotency_key); },
                           "The run key, ':' and the step key."),
  };
  return g;
}

// `wake_at` is read from the core's outcome, not from the argument of the call, so callers should
// park on this value.
MethodGroup outcome_group() {
  MethodGroup g;
  g.order = 0;
  g.getset = {
      getter<StepSleepOutcome>("elapsed", [](const StepSleepOutcome& o) { return py_bool(o.elapsed); },
                               "True when the deadline has passed and the task goes on."),
      getter<StepSleepOutcome>("step_key", [](const StepSleepOutcome& o) { return py_str(o.step_key); },
                               "The sleep step's key."),
      getter<StepSleepOutcome>("wake_at", [](const StepSleepOutcome& o) { return py_int(o.wake_at); },
                               "The deadline in force, Unix milliseconds."),
  };
  return g;
}

const GroupRegistrar kDecisionGroup(step_decision_class(), decision_group());
const GroupRegistrar kOutcomeGroup(step_sleep_outcome_class(), outcome_group());

}  // namespace

// Allocated once and never freed, so the definition outlives static destruction and any Python
// object still alive at exit. The cell size and the dealloc function must name the same held type,
// here the shared handle.
ClassDef& step_session_class() {
  static ClassDef* cls = new ClassDef("StepSession", "One attempt's durable steps.", kModule,
                                      cell_size<SessionHandle>(), SessionCell::dealloc);
  return *cls;
}

ClassDef& step_decision_class() {
  static ClassDef* cls = new ClassDef("StepDecision", "What a run step must do: replay a result or run.", kModule,
                                      cell_size<StepDecision>(), DecisionCell::dealloc);
  return *cls;
}

ClassDef& step_sleep_outcome_class() {
  static ClassDef* cls = new ClassDef("StepSleepOutcome", "What a durable sleep decided.", kModule,
                                      cell_size<StepSleepOutcome>(), OutcomeCell::dealloc);
  return *cls;
}

// The session sits behind a shared pointer because a mutex cannot be moved: the box stays where it
// was made and only the handle moves into the Python object.
PyObject* new_step_session_object(StepSession session) {
  return new_object(step_session_class(), std::make_shared<SessionBox>(std::move(session)));
}

}  // namespace tarvon::py
