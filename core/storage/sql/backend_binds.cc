/*
 * Turns typed binds into what each database accepts and reads back the result columns that need
 * conversion. For PostgreSQL each bind becomes one binary parameter, with lists packed into the
 * array wire form; for SQLite each is bound in turn, and the first failure ends the work. Both row
 * views pass 32-bit reads through the same range check, while the PostgreSQL view also handles
 * values that arrive as text or in another type than the one asked for.
 */
#include "core/storage/sql/backend_binds.h"

#include <bit>
#include <cstdlib>
#include <limits>
#include <string>

namespace tarvon::sql {

namespace {

// Most significant byte first, as PostgreSQL's binary formats require: 258 becomes 00 00 01 02.
void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// The binary array form: ndim, has-null flag, element OID, then per
// dimension its length and lower bound, then each element as length + bytes.
std::string pg_array(uint32_t element_oid, const std::vector<std::string>& elements) {
  std::string out;
  // An empty list has zero dimensions and ends after the 12-byte header, with no length or lower
  // bound.
  put_be32(out, elements.empty() ? 0 : 1);
  // No element is ever null here.
  put_be32(out, 0);
  put_be32(out, element_oid);
  if (elements.empty()) return out;
  put_be32(out, static_cast<uint32_t>(elements.size()));
  // PostgreSQL arrays count from 1 by default.
  put_be32(out, 1);
  // The two-element int4 list {7, 8} takes 12 header bytes, 8 for its dimension and 2 * (4 + 4)
  // for its elements, 36 in all.
  for (const std::string& e : elements) {
    put_be32(out, static_cast<uint32_t>(e.size()));
    out += e;
  }
  return out;
}

PgParam pg_param(const Bind& b) {
  // Taken before the null check, so that a null parameter still carries its type.
  const auto type = static_cast<PgType>(pg_type_oid(b.type()));
  if (b.is_null()) return PgParam::null(type);
  switch (b.type()) {
    case BindType::Text:
      return PgParam::text(b.as_string());
    case BindType::Bytes:
      return PgParam::bytea(b.as_string());
    case BindType::Int64:
      return PgParam::int8(b.as_int64());
    case BindType::Int32:
      return PgParam::int4(b.as_int32());
    case BindType::Bool:
      return PgParam::boolean(b.as_bool());
    case BindType::Double:
      return PgParam::float8(b.as_double());
    case BindType::TextArray:
      return {type, pg_array(pg_type_oid(BindType::Text), b.as_text_array())};
    case BindType::Int32Array: {
      std::vector<std::string> elements;
      // An array element has the same bytes as a single int4 parameter, so that encoding is
      // reused.
      for (int32_t v : b.as_int32_array()) elements.push_back(*PgParam::int4(v).value);
      return {type, pg_array(pg_type_oid(BindType::Int32), elements)};
    }
  }
  // Reached only for a type that no case above handles.
  return PgParam::null(type);
}

Result<void> bind_one(SqliteStmt& stmt, int index, const Bind& b) {
  if (b.is_null()) return stmt.bind_null(index);
  switch (b.type()) {
    case BindType::Text:
      return stmt.bind_text(index, b.as_string());
    case BindType::Bytes:
      return stmt.bind_blob(index, b.as_string());
    case BindType::Int64:
      return stmt.bind_int64(index, b.as_int64());
    case BindType::Int32:
      return stmt.bind_int64(index, b.as_int32());
    case BindType::Bool:
      return stmt.bind_int64(index, b.as_bool() ? 1 : 0);
    case BindType::Double:
      return stmt.bind_double(index, b.as_double());
    case BindType::TextArray:
    case BindType::Int32Array:
      // Only a list that is not null gets this far; a null one was bound as null above.
      break;
  }
  return fail(CoreError::storage("a list value cannot be bound to one SQLite parameter"));
}

// Fails outside the 32-bit range instead of wrapping: 2147483647 passes, 2147483648 is an error.
Result<int32_t> narrow(int64_t v) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return fail(CoreError::storage("value " + std::to_string(v) + " does not fit a 32-bit integer"));
  }
  return static_cast<int32_t>(v);
}

}  // namespace

Result<void> bind_sqlite(SqliteStmt& stmt, const std::vector<Bind>& binds) {
  for (size_t i = 0; i < binds.size(); ++i) {
    if (auto r = bind_one(stmt, static_cast<int>(i + 1), binds[i]); !r) return r;
  }
  return {};
}

std::vector<PgParam> pg_params(const std::vector<Bind>& binds) {
  std::vector<PgParam> out;
  out.reserve(binds.size());
  for (const Bind& b : binds) out.push_back(pg_param(b));
  return out;
}

Result<int32_t> SqliteRowView::int32_at(int i) const { return narrow(stmt_.column_int64(i)); }

Result<int32_t> PgRowView::int32_at(int i) const { return narrow(result_.int64_at(row_, i)); }

Result<bool> PgRowView::bool_at(int i) const {
  // A binary boolean is exactly one byte; any other size is read as an integer, where nonzero
  // means true.
  if (result_.binary() && result_.value(row_, i).size() != 1) return result_.int64_at(row_, i) != 0;
  if (!result_.binary()) {
    const std::string_view v = result_.value(row_, i);
    // Text booleans are "t" or "f"; anything else, such as "1", is read as an integer.
    if (v != "t" && v != "f") return result_.int64_at(row_, i) != 0;
  }
  return result_.bool_at(row_, i);
}

Result<double> PgRowView::double_at(int i) const {
  const std::string_view v = result_.value(row_, i);
  // The copy supplies the terminating zero that strtod needs and a string_view does not promise.
  if (!result_.binary()) return std::strtod(std::string(v).c_str(), nullptr);
  if (v.size() != 8) return fail(CoreError::storage("not a float8 value"));
  uint64_t raw = 0;
  // The bytes arrive most significant first. They are read as unsigned because a negative char
  // would be sign-extended and overwrite the bits already gathered. 3F F0 followed by six zero
  // bytes gives 1.0.
  for (unsigned char c : v) raw = (raw << 8) | c;
  return std::bit_cast<double>(raw);
}

}  // namespace tarvon::sql
