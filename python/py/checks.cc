/*
 * Turns argument rules into Python ValueErrors in two layers: the fault functions build a message
 * or return nullopt, and the check functions pass that result through raised(), which sets the
 * exception and returns false. The name checks build on each other, from a single value to an
 * optional one, a list and a bound argument slot. The NUL scan is separate: it works on the Python
 * objects themselves, before conversion, and raises directly. After a false result the Python
 * error is already set, so the caller only has to return.
 */
#include "python/py/checks.h"

#include <nlohmann/json.hpp>

#include "core/base/text_forms.h"
#include "core/storage/capabilities.h"
#include "python/py/errors.h"

namespace tarvon::py {
namespace {

// ValueError for the str `o` when it holds a NUL, named `name`; true when
// it holds none (or is no str).
bool text_without_nul(PyObject* o, const std::string& name) {
  if (!PyUnicode_Check(o)) return true;
  // PyUnicode_FindChar gives the index of the first NUL, -1 when there is none and -2 on an error,
  // so -1 and lower values are told apart below.
  const Py_ssize_t at = PyUnicode_FindChar(o, 0, 0, PyUnicode_GET_LENGTH(o), 1);
  if (at == -1) return true;
  if (at < -1) return false;
  // A str with a lone surrogate has no UTF-8 form to show, so the message falls back on the
  // position, as in "character 3 is one".
  const auto text = utf8_text(o);
  raise_value_error(name + " must not contain a NUL character: " +
                    (text ? shown(*text) : "character " + std::to_string(at) + " is one"));
  return false;
}

// The str items of a list or tuple, and the str keys and values of a dict.
bool items_without_nul(PyObject* o, const std::string& name) {
  // Looks one level deep: a list inside this list is neither a str nor opened, so it passes.
  if (PyList_Check(o) || PyTuple_Check(o)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    PyObject** items = PySequence_Fast_ITEMS(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!text_without_nul(items[i], name + "[" + std::to_string(i) + "]")) return false;
    }
    return true;
  }
  if (!PyDict_Check(o)) return true;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next lends its references, so neither key nor value is released here.
  while (PyDict_Next(o, &pos, &key, &value)) {
    if (!text_without_nul(key, name + " key")) return false;
    // A key that is no str, or has no UTF-8 form, cannot be quoted, so its value is reported under
    // name[...].
    const auto k = utf8_text(key);
    if (!text_without_nul(value, name + "[" + (k ? shown(*k) : std::string("...")) + "]")) return false;
  }
  return true;
}

bool raised(const std::optional<std::string>& fault) {
  if (!fault) return true;
  raise_value_error(*fault);
  return false;
}

}  // namespace

std::string shown(std::string_view value) { return shown_text(value); }

std::optional<std::string> length_fault(std::string_view value, std::size_t max, std::string_view arg) {
  // The limit is inclusive and counts bytes, not characters: with max 1024, 512 two-byte
  // characters pass and one more byte fails.
  if (value.size() <= max) return std::nullopt;
  return std::string(arg) + " is too long: " + shown(value) + ", at most " + std::to_string(max) + " bytes";
}

std::optional<std::string> name_fault(std::string_view value, std::string_view arg, EmptyName empty) {
  const std::string name(arg);
  if (value.empty() && empty == EmptyName::Refused) return name + " must not be empty";
  if (auto long_one = length_fault(value, kMaxNameBytes, arg)) return long_one;
  // Stores read text up to a NUL, or keep it where others cut it: two names
  // that differ after one would name the same thing to some and not to others.
  if (value.find('\0') != std::string_view::npos) return name + " must not contain a NUL character: " + shown(value);
  return std::nullopt;
}

std::optional<std::string> json_object_fault(std::string_view text, std::string_view arg) {
  // With exceptions turned off, a syntax error yields a discarded value instead of throwing. Valid
  // JSON of another kind, such as [1], is refused by is_object().
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::string(arg) + " must be a JSON object";
  return std::nullopt;
}

std::optional<std::string> id_fault(std::string_view value, std::string_view arg) {
  bool ok = value.size() == 36;
  // A wrong length skips the loop altogether, and the first bad character ends it. Upper-case hex
  // digits fail.
  for (std::size_t i = 0; ok && i < value.size(); ++i) {
    const char c = value[i];
    ok = (i == 8 || i == 13 || i == 18 || i == 23) ? c == '-' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  }
  if (ok) return std::nullopt;
  return std::string(arg) + " must be a message id (36 characters, as the read calls return them), got " +
         shown(value);
}

std::optional<std::string> min_fault(int64_t value, int64_t min, std::string_view arg) {
  if (value >= min) return std::nullopt;
  return std::string(arg) + " must be at least " + std::to_string(min) + ", got " + std::to_string(value);
}

bool check_name(std::string_view value, std::string_view arg, EmptyName empty) {
  return raised(name_fault(value, arg, empty));
}

bool check_optional_name(const std::optional<std::string>& value, std::string_view arg, EmptyName empty) {
  // An absent value passes even under EmptyName::Refused; a present but empty one is still judged
  // by that setting.
  return !value || check_name(*value, arg, empty);
}

bool check_names(const std::vector<std::string>& values, std::string_view arg, EmptyName empty) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The index goes into the argument name, so a fault in the third entry of "topics" reads
    // "topics[2]". An empty list passes.
    if (!check_name(values[i], std::string(arg) + "[" + std::to_string(i) + "]", empty)) return false;
  }
  return true;
}

bool check_payload(std::string_view bytes, uint64_t bound, std::string_view arg) {
  return raised(payload_fault(bytes.size(), bound, arg));
}

bool check_texts_hold_no_nul(const BoundArgs& a) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    PyObject* o = a[i];
    // A null slot holds no object to inspect.
    if (o == nullptr) continue;
    const std::string name(a.name(i));
    if (!text_without_nul(o, name) || !items_without_nul(o, name)) return false;
  }
  return true;
}

bool check_id(std::string_view value, std::string_view arg) { return raised(id_fault(value, arg)); }

bool check_min(int64_t value, int64_t min, std::string_view arg) { return raised(min_fault(value, min, arg)); }

bool check_length(std::string_view value, std::size_t max, std::string_view arg) {
  return raised(length_fault(value, max, arg));
}


bool extract_name(const BoundArgs& a, std::size_t i, std::string& out, EmptyName empty) {
  // The check runs only after a successful extraction, so an extraction error stays the pending
  // one. When the check fails, out already holds the refused value.
  return a.extract(i, out) && check_name(out, a.name(i), empty);
}

bool extract_name(const BoundArgs& a, std::size_t i, std::optional<std::string>& out, EmptyName empty) {
  return a.extract(i, out) && check_optional_name(out, a.name(i), empty);
}

}  // namespace tarvon::py
