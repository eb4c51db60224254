/*
 * Lets a worker that holds a claim open step sessions from Python, and gives the queue class a way
 * to hand out that ability. A handle is built from an owner, a namespace and a journal over the
 * store, all fixed at that moment. Opening a session adds the job, attempt and epoch, asks the
 * core with the interpreter lock released, and wraps the result as a Python StepSession. In a
 * spawned process the owner comes from the environment.
 */
#include "python/py_worker_steps/worker_steps.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "core/step/storage_journal.h"
#include "core/step/worker_steps.h"
#include "python/method_frame.h"
#include "python/py/class_def.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py/gil.h"
#include "python/py/ref.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/vezadad.h"
#include "python/py_worker_steps/session.h"
#include "python/py_worker_steps/step_errors.h"

namespace tarvon::py {

// The job id reaches the store as text: a NUL in it is refused by the method
// frame, before any argument is converted.
template <>
inline constexpr bool kTextsReachAStore<WorkerSteps> = true;

namespace {

using WorkerStepsCell = Cell<WorkerSteps>;

constexpr const char* kOpenNames[] = {"job_id", "attempt", "epoch"};
// All three arguments are required, so a caller cannot leave out the epoch and fall back on a
// default.
const Signature kOpenSig{"WorkerSteps.open_step_session()", kOpenNames, 3};

// An epoch is a fencing token the claim gave: an int exactly. True, or an
// object that only converts to an int (`__index__`), is a mistaken value
// that would pass as epoch 1 or whatever it converts to. Anything else that
// is no int at all is left to the binder's own TypeError.
bool exact_int(const BoundArgs& a, std::size_t i) {
  PyObject* o = a[i];
  // Traced by value: 5 is an exact int and passes; True is an int by inheritance and is refused,
  // as is an instance of any other int subclass; "7" is neither an int nor convertible by index,
  // so it passes here and fails in the extraction that follows. An empty slot passes too.
  if (o == nullptr || PyLong_CheckExact(o) || (!PyLong_Check(o) && !PyIndex_Check(o))) return true;
  raise(PyExc_TypeError,
        "argument '" + std::string(a.name(i)) + "' must be an int, got " + std::string(Py_TYPE(o)->tp_name));
  return false;
}

PyObject* open_step_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<WorkerSteps>(self, kOpenSig, args, nargs, kwnames, [](WorkerSteps& w, BoundArgs& a) -> PyObject* {
    std::string job_id;
    ClaimedAttempt claimed;
    // The order matters: the exact check on argument 2 has to run before its extraction, since the
    // converted number no longer shows what type it came from. The chain stops at the first
    // failure, so just one error is set.
    if (!a.extract(0, job_id) || !a.extract(1, claimed.attempt) || !exact_int(a, 2) ||
        !a.extract(2, claimed.epoch)) {
      return nullptr;
    }
    // Epoch 0 is accepted and -1 is refused, before the store is asked anything.
    if (!check_min(claimed.epoch, 0, "epoch")) return nullptr;
    // Other Python threads can run during this call, and no lock is taken on the handle, so two
    // threads may be inside the same WorkerSteps at once. The lambda uses only C++ values
    // converted above.
    auto session = without_gil([&] { return w.open_step_session(job_id, claimed); });
    if (!session) return raise_step_error(session.error());
    return new_step_session_object(std::move(*session));
  });
}

PyObject* read_owner(PyObject* self, void*) { return py_str(WorkerStepsCell::of(self)->value().owner()); }

MethodGroup own_group() {
  MethodGroup g;
  g.order = 0;
  g.methods = {
      fastcall_method(
          "open_step_session", open_step_session,
          "open_step_session($self, job_id, attempt, epoch)\n--\n\n"
          "Open the durable-step session of one attempt (the job's retry count) of a job this worker\n"
          "runs, dispatched under the execution claim of `epoch`. Raises StepSupersededError when the\n"
          "job is gone or on another attempt; a commit made after the job was claimed again under\n"
          "another epoch raises it too. `epoch` is an int exactly (TypeError for a bool or any other\n"
          "type), at least 0."),
  };
  g.getset = {PyGetSetDef{"owner", read_owner, nullptr, "The worker id every step opened here is fenced on.",
                          nullptr}};
  return g;
}

const GroupRegistrar kOwnGroup(worker_steps_class(), own_group());

// ---- VeZadad.supports_steps and VeZadad.inherited_worker_steps. ----

const Signature kSupportsSig{"VeZadad.supports_steps()", {}, 0};

PyObject* supports_steps(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The answer does not depend on the queue, but going through the frame keeps argument handling
  // the same as for the other methods.
  return method_frame<Queue>(self, kSupportsSig, args, nargs, kwnames,
                             [](Queue&, BoundArgs&) -> PyObject* { Py_RETURN_TRUE; });
}

const Signature kInheritedSig{"VeZadad.inherited_worker_steps()", {}, 0};

PyObject* inherited_worker_steps(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kInheritedSig, args, nargs, kwnames, [](Queue& q, BoundArgs&) -> PyObject* {
    // Read afresh on each call. An unset variable and an empty one both mean that there is no
    // inherited claim, which is answered with None and not an error.
    const char* owner = std::getenv("TARVON_CLAIM_OWNER");
    if (owner == nullptr || *owner == '\0') Py_RETURN_NONE;
    // Only valid UTF-8 can be an owner a worker wrote.
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(owner, static_cast<Py_ssize_t>(std::strlen(owner)), "strict"));
    if (!text) {
      // Python treats a returned value with an exception still pending as an internal error, so
      // the decoding failure has to be cleared before None is returned.
      PyErr_Clear();
      Py_RETURN_NONE;
    }
    // The decoded text served only as a check; the owner is built from the original bytes, copied
    // out of the environment into a string of its own.
    return new_worker_steps_object(owner, q.config.ns, q.storage);
  });
}

constexpr int kStepsGroup = 350;

MethodGroup queue_steps_group() {
  MethodGroup g;
  g.order = kStepsGroup;
  g.methods = {
      fastcall_method("supports_steps", supports_steps,
                      "supports_steps($self)\n--\n\nWhether this store keeps durable steps (every backend does)."),
      fastcall_method("inherited_worker_steps", inherited_worker_steps,
                      "inherited_worker_steps($self)\n--\n\n"
                      "The step handle this process was spawned with by a worker that holds the claim, or None."),
  };
  return g;
}

// Adds to a class that is defined elsewhere, so the queue's own code need not know about steps.
const GroupRegistrar kQueueStepsGroup(vezadad_class(), queue_steps_group());

}  // namespace

// Never freed, for the same reason as the session classes: objects may still refer to it at exit.
ClassDef& worker_steps_class() {
  static ClassDef* cls = new ClassDef("WorkerSteps", "The durable-step handle of a worker that holds the claim.",
                                      "tarvon._tarvon", cell_size<WorkerSteps>(), WorkerStepsCell::dealloc);
  return *cls;
}

// The only place here where an owner is bound to a handle. The strings are taken by value and
// moved in, so the handle keeps no reference to the caller's.
PyObject* new_worker_steps_object(std::string owner, std::optional<std::string> ns, const Storage& storage) {
  return new_object(worker_steps_class(), WorkerSteps(std::move(owner), std::move(ns), storage_step_journal(storage)));
}

}  // namespace tarvon::py
