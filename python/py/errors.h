// Raising Python exceptions from native code.
//
// Every helper sets the exception and returns nullptr, so a method can write
// `return raise_value_error("...")`. Use with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <string>
#include <string_view>
#include <exception>
#include <new>

namespace tarvon {
class CoreError;
}

namespace tarvon::py {

PyObject* raise(PyObject* type, std::string_view text);
// An argument fault a method checks itself.
inline PyObject* raise_value_error(std::string_view text) { return raise(PyExc_ValueError, text); }
// A storage or engine failure: RuntimeError with the error's display text.
// One that says the store is away (it cannot be reached or answers nothing)
// carries the attribute kStoreAwayAttribute = True, so that a part of a
// worker written in Python can hand it to the worker's store health
// (VeZadad._note_store_failure).
PyObject* raise_core_error(const CoreError& error);
inline constexpr const char* kStoreAwayAttribute = "_tarvon_store_away";
// A write whose answer was lost (CoreError::unsettled_jobs) carries the ids
// of the jobs it may have stored as the attribute `job_ids` (a list), and
// one job's id as `job_id` (None for a batch of more).
inline constexpr const char* kUnsettledJobAttribute = "job_id";
inline constexpr const char* kUnsettledJobsAttribute = "job_ids";
// An unexpected internal fault (a C++ exception that escaped a method body).
PyObject* raise_fault(std::string_view what);

// The name of an object's type as Python shows it ("int", "NoneType").
std::string type_name(PyObject* o);

// TypeError "'{type of o}' object cannot be converted to '{target}'": the
// conversion and downcast failure of the binding layer.
PyObject* raise_cannot_convert(PyObject* o, std::string_view target);

// True when the pending exception is not an Exception: one that a signal
// handler raised (KeyboardInterrupt) or SystemExit. Code that swallows the
// failures of its own calls into Python must leave these set.
inline bool error_is_interrupt() {
  return PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_Exception) == 0;
}

// Runs `body` (returning PyObject*) and turns an escaping C++ exception into
// the fault exception (MemoryError for an allocation failure). The unwinding
// that ends a thread at interpreter exit passes through.
template <typename F>
PyObject* guarded(F&& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_fault(e.what());
  } catch (...) {
    return raise_fault("unknown internal fault");
  }
}

}  // namespace tarvon::py
