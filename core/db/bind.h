// Bind: one value bound to a statement placeholder, with its SQL type.
//
// The renderer hands the backends an ordered list of these, one per
// placeholder in the text. Every value carries its type, also when it is
// NULL, so the PostgreSQL backend can send each parameter in binary form
// with an explicit type OID and never leaves the server to guess. The two
// list types are bound as one array on PostgreSQL; on SQLite the renderer
// expands them into one element bind per placeholder before they reach the
// backend, so a SQLite bind list never holds an array.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvon::db {

enum class BindType : uint8_t { Text, Int64, Int32, Bool, Bytes, Double, TextArray, Int32Array };

// The PostgreSQL type OID: text 25, int8 20, int4 23, bool 16, bytea 17,
// float8 701, text[] 1009, int4[] 1007.
uint32_t pg_type_oid(BindType t);
// "text", "int8", "int4", "bool", "bytea", "float8", "text[]", "int4[]".
std::string_view bind_type_name(BindType t);

class Bind {
 public:
  static Bind text(std::string v) { return Bind(BindType::Text, std::move(v)); }
  static Bind bytes(std::string v) { return Bind(BindType::Bytes, std::move(v)); }
  static Bind int64(int64_t v) { return Bind(BindType::Int64, v); }
  static Bind int32(int32_t v) { return Bind(BindType::Int32, v); }
  static Bind boolean(bool v) { return Bind(BindType::Bool, v); }
  static Bind float64(double v) { return Bind(BindType::Double, v); }
  static Bind text_array(std::vector<std::string> v) { return Bind(BindType::TextArray, std::move(v)); }
  static Bind int32_array(std::vector<int32_t> v) { return Bind(BindType::Int32Array, std::move(v)); }
  // SQL NULL of the given type.
  static Bind null(BindType t) { return Bind(t, std::monostate{}); }

  // The value, or NULL of that type when absent.
  static Bind text_or_null(const std::optional<std::string>& v);
  static Bind bytes_or_null(const std::optional<std::string>& v);
  static Bind int64_or_null(std::optional<int64_t> v);
  static Bind int32_or_null(std::optional<int32_t> v);

  BindType type() const { return type_; }
  bool is_null() const { return std::holds_alternative<std::monostate>(value_); }

  // Accessors for the stored value; call only for the matching type and a
  // non-NULL value.
  const std::string& as_string() const { return std::get<std::string>(value_); }  // Text, Bytes
  int64_t as_int64() const { return std::get<int64_t>(value_); }
  int32_t as_int32() const { return std::get<int32_t>(value_); }
  bool as_bool() const { return std::get<bool>(value_); }
  double as_double() const { return std::get<double>(value_); }
  const std::vector<std::string>& as_text_array() const { return std::get<std::vector<std::string>>(value_); }
  const std::vector<int32_t>& as_int32_array() const { return std::get<std::vector<int32_t>>(value_); }

  bool operator==(const Bind&) const = default;

 private:
  using Value = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, std::vector<std::string>,
                             std::vector<int32_t>>;
  Bind(BindType t, Value v) : type_(t), value_(std::move(v)) {}

  BindType type_;
  Value value_;
};

// Diagnostics: the type and value, e.g. int8 42, text "a\"b", text NULL,
// text[] ["a", "b"], bytea 3 bytes. Never used to build SQL.
std::string describe_bind(const Bind& b);

}  // namespace tarvon::db
