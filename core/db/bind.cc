#include "core/db/bind.h"

#include "core/base/text_forms.h"

namespace tarvon::db {

uint32_t pg_type_oid(BindType t) {
  switch (t) {
    case BindType::Text:
      return 25;
    case BindType::Int64:
      return 20;
    case BindType::Int32:
      return 23;
    case BindType::Bool:
      return 16;
    case BindType::Bytes:
      return 17;
    case BindType::Double:
      return 701;
    case BindType::TextArray:
      return 1009;
    case BindType::Int32Array:
      return 1007;
  }
  return 0;
}

std::string_view bind_type_name(BindType t) {
  switch (t) {
    case BindType::Text:
      return "text";
    case BindType::Int64:
      return "int8";
    case BindType::Int32:
      return "int4";
    case BindType::Bool:
      return "bool";
    case BindType::Bytes:
      return "bytea";
    case BindType::Double:
      return "float8";
    case BindType::TextArray:
      return "text[]";
    case BindType::Int32Array:
      return "int4[]";
  }
  return "";
}

Bind Bind::text_or_null(const std::optional<std::string>& v) { return v ? text(*v) : null(BindType::Text); }
Bind Bind::bytes_or_null(const std::optional<std::string>& v) { return v ? bytes(*v) : null(BindType::Bytes); }
Bind Bind::int64_or_null(std::optional<int64_t> v) { return v ? int64(*v) : null(BindType::Int64); }
Bind Bind::int32_or_null(std::optional<int32_t> v) { return v ? int32(*v) : null(BindType::Int32); }

namespace {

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
      for (const auto& s : b.as_text_array()) out += (out.size() > 1 ? ", " : "") + quoted_text(s);
      return out + "]";
    }
    case BindType::Int32Array: {
      std::string out = "[";
      for (int32_t v : b.as_int32_array()) out += (out.size() > 1 ? ", " : "") + std::to_string(v);
      return out + "]";
    }
  }
  return "";
}

}  // namespace

std::string describe_bind(const Bind& b) {
  std::string out(bind_type_name(b.type()));
  out += ' ';
  out += b.is_null() ? "NULL" : describe_value(b);
  return out;
}

}  // namespace tarvon::db
