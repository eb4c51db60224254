/*
 * Binds a call's arguments to parameter slots in one fixed order: the positional count is checked,
 * positionals fill the slots from the left, keywords fill slots by name, and then the required
 * prefix is checked for gaps. Both call forms share these steps and stop at the first failure with
 * a Python exception set. Slots are not cleared between calls, so a BoundArgs serves one bind.
 */
#include "python/py/binder.h"

#include <string>
#include <string_view>

#include "python/py/errors.h"

namespace tarvon::py {
namespace {

// 'a' / 'a' and 'b' / 'a', 'b', and 'c': the interpreter's way of listing names.
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With three names, i = 1 adds ", " and i = 2 adds ", and "; with two, i = 1 adds " and "
    // without a comma.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

}  // namespace

// Only checks the count, which keeps the callers' unchecked slot writes in range; it stores
// nothing itself.
bool BoundArgs::place_positional(Py_ssize_t nargs) {
  const auto count = static_cast<Py_ssize_t>(sig_.names.size());
  if (nargs <= count) return true;
  std::string text = std::string(sig_.full_name) + " takes " + std::to_string(count) +
                     " positional arguments but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") +
                     " given";
  raise(PyExc_TypeError, text);
  return false;
}

bool BoundArgs::place_keyword(PyObject* name, PyObject* value) {
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &len);
  // The failed conversion has already set its own exception.
  if (utf8 == nullptr) return false;
  const std::string_view key(utf8, static_cast<std::size_t>(len));
  for (std::size_t i = 0; i < sig_.names.size(); ++i) {
    if (key != sig_.names[i]) continue;
    // Catches a repeat only because positionals are stored before any keyword is placed.
    if (slots_[i] != nullptr) {
      raise(PyExc_TypeError,
            std::string(sig_.full_name) + " got multiple values for argument '" + std::string(key) + "'");
      return false;
    }
    slots_[i] = value;
    return true;
  }
  raise(PyExc_TypeError,
        std::string(sig_.full_name) + " got an unexpected keyword argument '" + std::string(key) + "'");
  return false;
}

bool BoundArgs::check_required() {
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < sig_.required; ++i) {
    // An explicit None is a non-null pointer, so it counts as given.
    if (slots_[i] == nullptr) missing.emplace_back(sig_.names[i]);
  }
  if (missing.empty()) return true;
  std::string text = std::string(sig_.full_name) + " missing " + std::to_string(missing.size()) +
                     " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": " +
                     quoted_list(missing);
  raise(PyExc_TypeError, text);
  return false;
}

bool BoundArgs::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Strips the flag bit that a vectorcall count may carry, leaving a usable index bound.
  nargs = PyVectorcall_NARGS(nargs);
  if (!place_positional(nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) slots_[static_cast<std::size_t>(i)] = args[i];
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    // Keyword values follow the positionals: with nargs 2, keyword 1 is args[3].
    if (!place_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k])) return false;
  }
  return check_required();
}

bool BoundArgs::bind(PyObject* args, PyObject* kwargs) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (!place_positional(nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) slots_[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(key, value)) return false;
    }
  }
  return check_required();
}

}  // namespace tarvon::py
