// Record descriptions: the one place a stored record's fields are listed.
//
// A description is a constexpr array of RecordField, one per field in the
// order of the record's JSON document: the key (which is also the column
// name in the SQL tables that keep the record), the member, how its value is
// kept (FieldKind) and whether a document may leave it out (Presence,
// deduced from the member: a std::optional member is Optional, any other
// Required unless the description says Default). From it are made:
//   - the document writer and reader (write_record, read_record below, for
//     a record that names its DescribedDocument): key order = description
//     order;
//   - the SQL insert values, select lists and row readers
//     (core/sql/record_columns.h), where a table's column list is the
//     description or names its differences from it once.
//
// Member types: std::string (text, or bytes with FieldKind::Bytes),
// int32_t, int64_t, bool, double, std::optional of those, and any enum
// with a StoredEnum specialisation (listed after the record type).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/base/core_error.h"
#include "core/base/doc_reader.h"
#include "core/base/doc_reader_ext.h"
#include "core/base/doc_writer.h"

namespace tarvon {

// A stored enumeration: specialised beside the enum with
//   static std::string_view word(E);          the document word
//   static DocStatus read(DocReader&, E&);    reads the document word
//   static E from_number(int64_t);            reads the stored column number
template <class E>
struct StoredEnum;

enum class FieldKind : uint8_t {
  Plain,    // as the member type says
  Bytes,    // a std::string byte string: an array of byte values in documents, a byte column in SQL
  IntFlag,  // a bool kept in an integer column: bound as int32 (documents: true/false)
};

namespace record_detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace record_detail

template <class R, class... Enums>
struct RecordField {
  using Record = R;
  using Member = std::variant<std::string R::*, std::optional<std::string> R::*, int32_t R::*,
                              std::optional<int32_t> R::*, int64_t R::*, std::optional<int64_t> R::*, bool R::*,
                              double R::*, Enums R::*...>;

  template <class M>
  constexpr RecordField(const char* key_name, M R::*m, FieldKind k = FieldKind::Plain)
      : key(key_name),
        member(m),
        kind(k),
        presence(record_detail::is_optional<M>::value ? Presence::Optional : Presence::Required) {}
  template <class M>
  constexpr RecordField(const char* key_name, M R::*m, Presence p, FieldKind k = FieldKind::Plain)
      : key(key_name), member(m), kind(k), presence(p) {}
  // A field the record takes from a record it extends (a struct it derives
  // from), described as the record's own.
  template <class M, class Base>
    requires(std::is_base_of_v<Base, R> && !std::is_same_v<Base, R>)
  constexpr RecordField(const char* key_name, M Base::*m, FieldKind k = FieldKind::Plain)
      : RecordField(key_name, static_cast<M R::*>(m), k) {}
  template <class M, class Base>
    requires(std::is_base_of_v<Base, R> && !std::is_same_v<Base, R>)
  constexpr RecordField(const char* key_name, M Base::*m, Presence p, FieldKind k = FieldKind::Plain)
      : RecordField(key_name, static_cast<M R::*>(m), p, k) {}

  const char* key;
  Member member;
  FieldKind kind;
  Presence presence;
};

// The reader's field list of a description.
template <class F, size_t N>
consteval std::array<FieldDef, N> field_defs(const F (&fields)[N]) {
  std::array<FieldDef, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = FieldDef{fields[i].key, fields[i].presence};
  return out;
}

// The index of the field keyed `key`; a key the description lacks does not compile.
template <class F, size_t N>
consteval size_t field_index(const F (&fields)[N], std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (std::string_view(fields[i].key) == key) return i;
  }
  throw "no field of this key in the description";
}

namespace record_detail {

// `key` is the member's name as it stands (std::string_view) or made when
// the program was built (DocKey): one rule for both.
template <class K, class M>
void write_value(DocWriter& w, const K& key, const M& v, FieldKind kind) {
  if constexpr (is_optional<M>::value) {
    if (v) {
      write_value(w, key, *v, kind);
    } else {
      w.null(key);
    }
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (kind == FieldKind::Bytes) {
      w.bytes(key, v);
    } else {
      w.str(key, v);
    }
  } else if constexpr (std::is_same_v<M, int32_t> || std::is_same_v<M, int64_t>) {
    w.i64(key, v);
  } else if constexpr (std::is_same_v<M, bool>) {
    w.boolean(key, v);
  } else if constexpr (std::is_same_v<M, double>) {
    w.f64(key, v);
  } else {
    w.str(key, StoredEnum<M>::word(v));
  }
}

// Field `I` of the description `Fields`, its member and its name's text
// settled when the program is built: no variant is looked into and no name
// checked per document.
template <const auto& Fields, size_t I>
inline constexpr DocKey described_key{std::string_view(Fields[I].key)};

template <const auto& Fields, size_t I, class R>
void write_described_field(DocWriter& w, const R& rec) {
  constexpr auto member = Fields[I].member;
  constexpr auto at = std::get<member.index()>(member);
  constexpr FieldKind kind = Fields[I].kind;
  write_value(w, described_key<Fields, I>, rec.*at, kind);
}

template <class M>
DocStatus read_value(DocReader& r, M& out, FieldKind kind) {
  if constexpr (is_optional<M>::value) {
    typename M::value_type v{};
    TARVON_DOC_TRY(read_value(r, v, kind));
    out = std::move(v);
    return {};
  } else if constexpr (std::is_same_v<M, std::string>) {
    return kind == FieldKind::Bytes ? r.read_bytes(out) : r.read_string(out);
  } else if constexpr (std::is_same_v<M, int32_t>) {
    return r.read_i32(out);
  } else if constexpr (std::is_same_v<M, int64_t>) {
    return r.read_i64(out);
  } else if constexpr (std::is_same_v<M, bool>) {
    return r.read_bool(out);
  } else if constexpr (std::is_same_v<M, double>) {
    return r.read_f64(out);
  } else {
    return StoredEnum<M>::read(r, out);
  }
}

}  // namespace record_detail

// Appends every described field of `rec` to `w`, in description order.
template <class F>
void write_described_fields(DocWriter& w, const typename F::Record& rec, std::span<const F> fields) {
  for (const F& f : fields) {
    std::visit([&](auto m) { record_detail::write_value(w, f.key, rec.*m, f.kind); }, f.member);
  }
}

// The same, leaving out an optional field that holds no value instead of
// writing it as null (documents whose readers take a missing key as absent).
template <class F>
void write_present_fields(DocWriter& w, const typename F::Record& rec, std::span<const F> fields) {
  for (const F& f : fields) {
    std::visit(
        [&](auto m) {
          if constexpr (record_detail::is_optional<std::remove_cvref_t<decltype(rec.*m)>>::value) {
            if (!(rec.*m)) return;
          }
          record_detail::write_value(w, f.key, rec.*m, f.kind);
        },
        f.member);
  }
}

// The record's document: its described fields, compact, absent optionals as null.
// Written field by field as the description stands when the program is
// built: the same text write_described_fields makes.
template <const auto& Fields>
std::string write_described_document(const typename std::remove_cvref_t<decltype(Fields[0])>::Record& rec) {
  DocWriter w;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (record_detail::write_described_field<Fields, I>(w, rec), ...);
  }(std::make_index_sequence<std::size(Fields)>{});
  return std::move(w).finish();
}

// Reads field `i` of a description into `rec` (null of an optional field was taken by the record reader).
template <class F>
DocStatus read_described_field(DocReader& r, typename F::Record& rec, const F& f) {
  return std::visit([&](auto m) { return record_detail::read_value(r, rec.*m, f.kind); }, f.member);
}

// How a described record is kept as a document: its description, the name
// messages give it, and how many values its array form needs at least (all,
// or those up to and including the key given).
template <class F, size_t N>
struct DescribedDocument {
  consteval DescribedDocument(std::string_view struct_name, const F (&described)[N])
      : name(struct_name), fields(&described), min_array_len(N), defs(field_defs(described)) {}
  consteval DescribedDocument(std::string_view struct_name, const F (&described)[N], std::string_view last_needed)
      : name(struct_name),
        fields(&described),
        min_array_len(field_index(described, last_needed) + 1),
        defs(field_defs(described)) {}

  std::string_view name;
  const F (*fields)[N];
  size_t min_array_len;
  std::array<FieldDef, N> defs;
};

// No document form. A record kept as a document specialises this beside its
// description with its DescribedDocument.
struct NoDescribedDocument {};
template <class R>
inline constexpr auto described_document = NoDescribedDocument{};

// Reads a whole document as the record R under the record-document rules
// (doc_reader.h); CoreError::Json on any fault. A record whose document is
// not described declares its own specialisation beside it.
template <class R>
Result<R> read_record(std::string_view text) {
  static constexpr const auto& doc = described_document<R>;
  static_assert(!std::is_same_v<std::remove_cvref_t<decltype(doc)>, NoDescribedDocument>,
                "the record has neither a described document nor its own reader");
  return read_record<R>(text, doc.name, doc.defs, doc.min_array_len,
                        [](DocReader& r, R& rec, size_t i) { return read_described_field(r, rec, (*doc.fields)[i]); });
}

// The record's compact document: its described fields in order, absent
// optionals as null.
template <class R>
std::string write_record(const R& rec) {
  return write_described_document<*described_document<R>.fields>(rec);
}

}  // namespace tarvon
