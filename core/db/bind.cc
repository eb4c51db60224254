/*
 * Describes the types of database parameters and turns parameters into readable text. A single
 * table gives each type its PostgreSQL OID and name, and both lookup functions read it through one
 * bounds-checked helper. The factories for optional values keep the type even when there is no
 * value, so a description can still name it.
 */
#include "core/db/bind.h"

#include <iterator>

#include "core/base/text_forms.h"

namespace tarvon::db {

namespace {

// Each bind type's PostgreSQL OID and name, one row per type in BindType's
// order, so a new type is described in one place.
struct BindTypeInfo {
  uint32_t pg_oid;
  std::string_view name;
};

// Indexed by the enumerator's value, so a row in the wrong place would give a type another type's
// OID.
constexpr BindTypeInfo kBindTypes[] = {
    {25, "text"},      // Text
    {20, "int8"},      // Int64
    {23, "int4"},      // Int32
    {16, "bool"},      // Bool
    {17, "bytea"},     // Bytes
    {701, "float8"},   // Double
    {1009, "text[]"},  // TextArray
    {1007, "int4[]"},  // Int32Array
};
// Compares the number of rows with the last enumerator, not their order; a type added after
// Int32Array must also be named here.
static_assert(std::size(kBindTypes) == static_cast<size_t>(BindType::Int32Array) + 1,
              "one row per bind type");

// A value outside the enumeration (cast unchecked) has OID 0 and no name.
constexpr BindTypeInfo kUnknownBindType = {0, ""};

// A negative value becomes a very large size_t, so one comparison covers both ends.
const BindTypeInfo& bind_type_info(BindType t) {
  const auto i = static_cast<size_t>(t);
  return i < std::size(kBindTypes) ? kBindTypes[i] : kUnknownBindType;
}

}  // namespace

uint32_t pg_type_oid(BindType t) { return bind_type_info(t).pg_oid; }

std::string_view bind_type_name(BindType t) { return bind_type_info(t).name; }

Bind Bind::text_or_null(const std::optional<std::string>& v) { return v ? text(*v) : null(BindType::Text); }
Bind Bind::bytes_or_null(const std::optional<std::string>& v) { return v ? bytes(*v) : null(BindType::Bytes); }
Bind Bind::int64_or_null(std::optional<int64_t> v) { return v ? int64(*v) : null(BindType::Int64); }
Bind Bind::int32_or_null(std::optional<int32_t> v) { return v ? int32(*v) : null(BindType::Int32); }

namespace {

// Expects a bind that is not null; describe_bind tests for that first. Bytes are shown by their
// length alone.
std::string describe_value(const Bind& b) {
  switch (b.type()) {
    case BindType::Text:
      return quoted_text(b.as_string());
    case BindType::Bytes:
      return std::to_string(b.as_string().size()) + " bytes";
    case BindType::Int64:
      return std::to_string(b.as_int64());
    case BindType::Int32:
      return std::to_string(b.as_int32());
    case BindType::Bool:
      return b.as_bool() ? "true" : "false";
    case BindType::Double:
      return std::to_string(b.as_double());
    case BindType::TextArray: {
      std::string out = "[";
      // The size is 1 while only the bracket is present, so the first element gets no comma: {"a",
      // "b"} becomes a bracketed, comma-separated pair.
      for (const auto& s : b.as_text_array()) out += (out.size() > 1 ? ", " : "") + quoted_text(s);
      return out + "]";
    }
    case BindType::Int32Array: {
      std::string out = "[";
      for (int32_t v : b.as_int32_array()) out += (out.size() > 1 ? ", " : "") + std::to_string(v);
      return out + "]";
    }
  }
  // Reached only when the type is outside the enumeration.
  return "";
}

}  // namespace

// Gives the type name, a space and the value, such as "int4 5" or "int4 NULL".
std::string describe_bind(const Bind& b) {
  std::string out(bind_type_name(b.type()));
  out += ' ';
  out += b.is_null() ? "NULL" : describe_value(b);
  return out;
}

}  // namespace tarvon::db
