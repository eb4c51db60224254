#include "python/py_worker_steps/step_errors.h"

#include <string>

#include "core/step/step_key.h"
#include "python/log_bridge.h"
#include "python/py/binder.h"
#include "python/py/class_def.h"
#include "python/py/errors.h"
#include "python/py/ref.h"
#include "python/py_worker_steps/session.h"

namespace tarvon::py {
namespace {

struct StepErrorClass {
  const char* name;
  bool should_retry;
};

// A violated unique, foreign-key, not-null or check constraint (the
// driver's judgement, StoreCondition::integrity, or a unique key marked on
// the error itself): the write itself is wrong, so retrying cannot help.
bool is_integrity_violation(const CoreError& e) {
  return e.is_unique_violation() || e.store_condition().integrity;
}

StepErrorClass class_for(const CoreError& e) {
  using K = CoreError::Kind;
  switch (e.kind()) {
    case K::Storage:
      return is_integrity_violation(e) ? StepErrorClass{"StepError", false}
                                       : StepErrorClass{"StepUnavailableError", true};
    case K::Json:
    case K::TaskNotRegistered:
    case K::Serialization:
    case K::Config:
    case K::ContractTooOld:
    case K::Refused:
      return {"StepError", false};
    case K::ClaimLost: return {"StepSupersededError", false};
    case K::StepDivergence:
    case K::StepSequenceChanged:
      return {"StepDivergedError", false};
    case K::StepLimitExceeded: return {"StepLimitExceededError", false};
    default: return {"StepUnavailableError", true};
  }
}

// The package's exception object, or null (with no error set) when it
// cannot be built.
Ref build_exception(const StepErrorClass& cls, const std::string& message) {
  Ref module = Ref::steal(PyImport_ImportModule("tarvon.steps.errors"));
  if (!module) return Ref();
  Ref type = Ref::steal(PyObject_GetAttrString(module.get(), cls.name));
  if (!type) return Ref();
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  Ref args = text ? Ref::steal(PyTuple_Pack(1, text.get())) : Ref();
  Ref kwargs = Ref::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "should_retry", cls.should_retry ? Py_True : Py_False) < 0) {
    return Ref();
  }
  return Ref::steal(PyObject_Call(type.get(), args.get(), kwargs.get()));
}

// Sets `cls` built with `message`, or RuntimeError with it when the class
// cannot be had; always returns null.
PyObject* raise_as(const StepErrorClass& cls, const std::string& message) {
  // Whatever else is pending is replaced by the step error.
  PyErr_Clear();
  Ref exc = build_exception(cls, message);
  if (!exc) {
    PyErr_Clear();
    return raise(PyExc_RuntimeError, message);
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return nullptr;
}

constexpr const char* kDeriveNames[] = {"name", "key", "occurrence"};
const Signature kDeriveSig{"derive_step_key()", kDeriveNames, 1};

PyObject* derive_step_key(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_call([&]() -> PyObject* {
    BoundArgs a(kDeriveSig);
    if (!a.bind(args, nargs, kwnames)) return nullptr;
    std::string name;
    std::optional<std::string> key;
    uint32_t occurrence = 0;
    if (!a.extract(0, name) || !a.extract(1, key) || !a.extract(2, occurrence)) return nullptr;
    auto derived = key ? derive_keyed_step_key(name, *key) : derive_numbered_step_key(name, occurrence);
    // A refusal here is a fault of the caller's arguments: a StepError, as a
    // worker raises it, that is a ValueError too.
    if (!derived) return raise_as(StepErrorClass{"StepKeyError", false}, derived.error().message());
    return py_str(*derived);
  });
}

PyMethodDef kDeriveDef = fastcall_method(
    "derive_step_key", derive_step_key,
    "derive_step_key(name, key=None, occurrence=0)\n--\n\n"
    "The step key a worker gives a step: `name:key` for a keyed step, else\n"
    "`name#occurrence`. Refuses what a worker refuses (an empty key, a name holding\n"
    "'#' or ':', a NUL, names and keys over their byte limits) with StepKeyError,\n"
    "a StepError that is a ValueError too.");

}  // namespace

PyObject* raise_step_error(const CoreError& error) { return raise_as(class_for(error), error.message()); }

PyMethodDef* derive_step_key_def() { return &kDeriveDef; }

}  // namespace tarvon::py
