// A stored record as the dict a VeZadad method returns, made from the
// record's description (core/records/record_fields.h): its fields in
// description order under their document keys, so that a record's fields are
// listed once. A method names only what it leaves out (what stays in the
// store, such as the namespace the queue is scoped to, or payload bytes).
//
// Values: str for text, bytes for byte strings, int, bool, float, the stored
// word of an enumeration, None for an absent optional.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/records/record_fields.h"
#include "python/py/convert.h"
#include "python/py/ref.h"

namespace tarvon::py {

namespace record_dict_detail {

template <class M>
PyObject* field_value(const M& v, FieldKind kind) {
  if constexpr (record_detail::is_optional<M>::value) {
    if (!v) return py_none();
    return field_value(*v, kind);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return kind == FieldKind::Bytes ? py_bytes(v) : py_str(v);
  } else if constexpr (std::is_same_v<M, bool>) {
    return py_bool(v);
  } else if constexpr (std::is_same_v<M, int32_t> || std::is_same_v<M, int64_t>) {
    return py_int(v);
  } else if constexpr (std::is_same_v<M, double>) {
    return py_float(v);
  } else {
    return py_str(StoredEnum<M>::word(v));
  }
}

}  // namespace record_dict_detail

// A new dict of the described fields of `rec` but those keyed in
// `leave_out`; null with the Python error set.
template <class F, std::size_t N>
PyObject* described_dict(const typename F::Record& rec, const F (&fields)[N],
                         std::initializer_list<std::string_view> leave_out = {}) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const F& f : fields) {
    if (std::find(leave_out.begin(), leave_out.end(), f.key) != leave_out.end()) continue;
    Ref value = Ref::steal(
        std::visit([&](auto m) { return record_dict_detail::field_value(rec.*m, f.kind); }, f.member));
    if (!value || PyDict_SetItemString(dict.get(), f.key, value.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace tarvon::py
