// The argument binder: places a call's positional and keyword arguments into
// the slots of a fixed parameter list, with the interpreter's wording for
// every binding failure.
//
// Every parameter is positional-or-keyword; the first `required` ones have no
// default. Usage in a METH_FASTCALL | METH_KEYWORDS method:
//
//   static constexpr const char* kNames[] = {"job_id", "limit"};
//   static const Signature kSig{"VeZadad.get_job()", kNames, 1};
//   BoundArgs a(kSig);
//   if (!a.bind(args, nargs, kwnames)) return nullptr;
//   std::string job_id;
//   if (!a.extract(0, job_id)) return nullptr;   // "argument 'job_id': ..."
//
// Slots hold borrowed references (the caller keeps the arguments alive for
// the call); an omitted argument leaves its slot null and extract() then
// leaves the native value at its default. Use with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "python/py/convert.h"

namespace tarvon::py {

struct Signature {
  // "{class}.{method}()", the first placeholder of every binding message.
  const char* full_name;
  std::span<const char* const> names;
  std::size_t required = 0;
};

class BoundArgs {
 public:
  explicit BoundArgs(const Signature& sig) : sig_(sig), slots_(sig.names.size(), nullptr) {}

  // Vectorcall form (METH_FASTCALL | METH_KEYWORDS). False with TypeError set.
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // Tuple and dict form (tp_new, tp_init). `kwargs` may be null.
  bool bind(PyObject* args, PyObject* kwargs);

  // The argument in slot i, or null when it was omitted.
  PyObject* operator[](std::size_t i) const { return slots_[i]; }
  // How many parameters the signature has.
  std::size_t size() const { return slots_.size(); }
  // The name of parameter i, as messages show it.
  std::string_view name(std::size_t i) const { return sig_.names[i]; }
  // True when slot i was given and is not None.
  bool given(std::size_t i) const { return slots_[i] != nullptr && slots_[i] != Py_None; }

  // Converts slot i into `out` unless it was omitted (then `out` keeps its
  // default). A conversion TypeError is reworded "argument '{name}': ...";
  // other exceptions pass unchanged.
  template <typename T>
  bool extract(std::size_t i, T& out) const {
    if (slots_[i] == nullptr) return true;
    return extract_arg(slots_[i], sig_.names[i], out);
  }

 private:
  bool place_positional(Py_ssize_t nargs);
  // Places one keyword; false (TypeError set) when it is unknown or given twice.
  bool place_keyword(PyObject* name, PyObject* value);
  bool check_required();

  const Signature& sig_;
  std::vector<PyObject*> slots_;
};

}  // namespace tarvon::py
