/*
 * Converts Python objects to native values and back through the C API. The overloads of convert()
 * share one contract: they write to out only on success, and otherwise return false with a Python
 * exception set. Integers up to 32 bits go through one range check with its own messages, while
 * 64-bit ones rely on the interpreter's. reword_argument_error() runs after a failed conversion
 * and replaces the pending exception with one that names the argument.
 */
#include "python/py/convert.h"

#include <limits>

#include "python/py/errors.h"
#include "python/py/ref.h"

namespace tarvon::py {
namespace {

constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

// An int (or an object with __index__) as a 64-bit value, with the overflow
// direction reported instead of raised: -1 below, +1 above the 64-bit range.
bool index_value(PyObject* o, long long& value, int& overflow) {
  // PyNumber_Index refuses a float, even 3.0, with TypeError, so nothing is silently truncated.
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return false;
  value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is also a legal value and is what an overflow returns, so it means failure only when
  // overflow is 0 and an exception is pending.
  return !(value == -1 && overflow == 0 && PyErr_Occurred());
}

// A narrow integer: any value outside [lo, hi] is an OverflowError with the
// binding layer's own texts.
bool narrow_int(PyObject* o, long long lo, long long hi, long long& out) {
  long long value = 0;
  int overflow = 0;
  if (!index_value(o, value, overflow)) return false;
  // On overflow value is -1, so the direction has to be looked at first. For 2**70 into a
  // uint16_t, overflow is 1 and this branch reports too large; judged by value alone, -1 would
  // count as too small.
  if (overflow > 0 || (overflow == 0 && value > hi)) {
    raise(PyExc_OverflowError, kTooLarge);
    return false;
  }
  if (overflow < 0 || value < lo) {
    raise(PyExc_OverflowError, kTooSmall);
    return false;
  }
  out = value;
  return true;
}

}  // namespace

bool convert(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) {
    raise_cannot_convert(o, "str");
    return false;
  }
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &len);
  // Fails for a str with a lone surrogate, leaving the UnicodeEncodeError that
  // reword_argument_error() later turns into a ValueError.
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<std::size_t>(len));
  return true;
}

std::optional<std::string_view> utf8_text(PyObject* o) {
  if (!PyUnicode_Check(o)) return std::nullopt;
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &len);
  if (utf8 == nullptr) {
    // Callers treat nullopt as "no text", not as a failure, so the exception must not stay
    // pending.
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(utf8, static_cast<std::size_t>(len));
}

bool convert(PyObject* o, uint16_t& out) {
  long long v = 0;
  // 65535 passes, 65536 is too large and -1 is too small.
  if (!narrow_int(o, 0, std::numeric_limits<uint16_t>::max(), v)) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

bool convert(PyObject* o, int32_t& out) {
  long long v = 0;
  if (!narrow_int(o, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), v)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool convert(PyObject* o, uint32_t& out) {
  long long v = 0;
  if (!narrow_int(o, 0, std::numeric_limits<uint32_t>::max(), v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool convert(PyObject* o, int64_t& out) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return false;
  const long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) return false;
  out = static_cast<int64_t>(v);
  return true;
}

bool convert(PyObject* o, uint64_t& out) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The error marker equals the largest uint64_t, 18446744073709551615, which is a valid input, so
  // only a pending exception tells the two apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = static_cast<uint64_t>(v);
  return true;
}

bool convert(PyObject* o, double& out) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool convert(PyObject* o, bool& out) {
  // The integers 0 and 1 are refused here, whereas the integer overloads accept True and False,
  // since bool is a subclass of int.
  if (!PyBool_Check(o)) {
    raise_cannot_convert(o, "bool");
    return false;
  }
  out = o == Py_True;
  return true;
}

bool convert(PyObject* o, ByteString& out) {
  if (PyBytes_Check(o)) {
    out.bytes.assign(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
    return true;
  }
  if (PyByteArray_Check(o)) {
    out.bytes.assign(PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o)));
    return true;
  }
  // A str is itself a sequence, so it is ruled out by name before its characters could be read as
  // items.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    raise_cannot_convert(o, "bytes");
    return false;
  }
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  // Collected in a local string, so a bad item halfway through leaves out.bytes as it was.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    long long v = 0;
    // The null test comes first because a failed PySequence_GetItem has already set its exception
    // and narrow_int() needs an object.
    if (!item || !narrow_int(item.get(), 0, 255, v)) return false;
    bytes.push_back(static_cast<char>(static_cast<unsigned char>(v)));
  }
  out.bytes = std::move(bytes);
  return true;
}

bool check_sequence(PyObject* o) {
  // PySequence_Check is true for a str, hence the separate test; it is false for a dict, a set or
  // a generator.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    raise_cannot_convert(o, "Sequence");
    return false;
  }
  return true;
}

bool check_dict(PyObject* o) {
  if (!PyDict_Check(o)) {
    raise_cannot_convert(o, "dict");
    return false;
  }
  return true;
}

void reword_argument_error(std::string_view name) {
  // An OverflowError keeps its type but names the argument too: "number too
  // large to fit in target type" alone does not say which of 18 it was.
  // A str holding a lone surrogate has no UTF-8 form: the UnicodeEncodeError
  // alone names no argument, so it becomes a ValueError that does.
  PyObject* kind = PyErr_ExceptionMatches(PyExc_TypeError)              ? PyExc_TypeError
                   : PyErr_ExceptionMatches(PyExc_OverflowError)        ? PyExc_OverflowError
                   : PyErr_ExceptionMatches(PyExc_UnicodeEncodeError) ? PyExc_ValueError
                                                                        : nullptr;
  // Other exceptions, such as one raised by an argument's own __index__, stay pending untouched.
  if (kind == nullptr) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // PyErr_Fetch hands over ownership of all three objects and clears the error; the Refs release
  // them on return.
  Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
  Ref text = Ref::steal(v ? PyObject_Str(v.get()) : nullptr);
  // Points into the buffer owned by text, which therefore has to live until the message is built.
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    // Reading the message failed and set an error of its own, which is dropped so that the
    // argument can still be named.
    PyErr_Clear();
    utf8 = "";
  }
  std::string message = "argument '";
  message += name;
  message += "': ";
  message += utf8;
  // A port of 70000 ends up as OverflowError "argument 'port': number too large to fit in target
  // type".
  raise(kind, message);
}

PyObject* py_str(std::string_view text) {
  // The bytes are decoded as UTF-8, so malformed input gives null with UnicodeDecodeError set.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}
PyObject* py_bytes(std::string_view bytes) {
  return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}
PyObject* py_int(int64_t n) { return PyLong_FromLongLong(n); }
PyObject* py_uint(uint64_t n) { return PyLong_FromUnsignedLongLong(n); }
PyObject* py_float(double x) { return PyFloat_FromDouble(x); }
PyObject* py_bool(bool b) { return PyBool_FromLong(b ? 1 : 0); }

PyObject* ordered_dict(std::initializer_list<std::pair<const char*, PyObject*>> entries) {
  PyObject* dict = PyDict_New();
  bool ok = dict != nullptr;
  // The loop runs to the end even after a failure, because every value is owned here and must be
  // released. PyDict_SetItemString takes its own reference, so the release is also right for
  // values that were stored.
  for (const auto& [key, value] : entries) {
    if (ok && (value == nullptr || PyDict_SetItemString(dict, key, value) < 0)) ok = false;
    Py_XDECREF(value);
  }
  if (ok) return dict;
  Py_XDECREF(dict);
  return nullptr;
}

}  // namespace tarvon::py
