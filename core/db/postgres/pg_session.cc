#include "core/db/postgres/pg_session.h"

#include <bit>
#include <cstdlib>
#include <string>

#include "core/db/fault_plan.h"

namespace tarvon {
namespace {

using db::Bind;
using db::BindType;

void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// The binary array form: ndim, has-null flag, element OID, then per
// dimension its length and lower bound, then each element as length + bytes.
std::string pg_array(uint32_t element_oid, const std::vector<std::string>& elements) {
  std::string out;
  put_be32(out, elements.empty() ? 0 : 1);
  put_be32(out, 0);
  put_be32(out, element_oid);
  if (elements.empty()) return out;
  put_be32(out, static_cast<uint32_t>(elements.size()));
  put_be32(out, 1);
  for (const std::string& e : elements) {
    put_be32(out, static_cast<uint32_t>(e.size()));
    out += e;
  }
  return out;
}

PgParam pg_param(const Bind& b) {
  const auto type = static_cast<PgType>(db::pg_type_oid(b.type()));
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
      return {type, pg_array(db::pg_type_oid(BindType::Text), b.as_text_array())};
    case BindType::Int32Array: {
      std::vector<std::string> elements;
      for (int32_t v : b.as_int32_array()) elements.push_back(*PgParam::int4(v).value);
      return {type, pg_array(db::pg_type_oid(BindType::Int32), elements)};
    }
  }
  return PgParam::null(type);
}

}  // namespace

std::vector<PgParam> pg_params(std::span<const Bind> binds) {
  std::vector<PgParam> out;
  out.reserve(binds.size());
  for (const Bind& b : binds) out.push_back(pg_param(b));
  return out;
}

Result<void> PgSession::run_script(std::string_view sql) {
  auto r = conn.exec(sql, statement_bound);
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<int64_t> PgSession::run_exec(const SqlQuery& q) {
  std::vector<PgParam> params = pg_params(q.binds);
  if (q.lent_bytes) {
    // libpq sends parameters from its own buffers: the lent value is copied
    // once, here.
    auto at = lent_bytes_index(q.binds);
    if (!at) return fail(std::move(at.error()));
    params[*at] = PgParam::bytea(*q.lent_bytes);
  }
  auto r = conn.exec_params(q.sql, params, false, statement_bound);
  if (!r) return fail(std::move(r.error()));
  return r->affected_rows();
}

Result<void> PgSession::run_query(const SqlQuery& q, const RowSink& on_row) {
  std::vector<PgParam> params = pg_params(q.binds);
  if (q.lent_bytes) {
    auto at = lent_bytes_index(q.binds);
    if (!at) return fail(std::move(at.error()));
    params[*at] = PgParam::bytea(*q.lent_bytes);
  }
  auto r = conn.exec_params(q.sql, params, true, statement_bound);
  if (!r) return fail(std::move(r.error()));
  for (int i = 0; i < r->rows(); ++i) {
    if (auto done = on_row(PgRowView(*r, i)); !done) return done;
  }
  return {};
}

CoreError PgSession::fault_error(Fault fault) const {
  if (fault == Fault::Busy) return pg_error("canceling statement due to lock timeout");
  if (fault == Fault::Failed) return pg_error("could not write to file \"base/pgsql_tmp\": No space left on device");
  return pg_error("server closed the connection unexpectedly");
}

Result<int32_t> PgRowView::int32_at(int i) const { return db::narrow_int32(result_.int64_at(row_, i)); }

Result<bool> PgRowView::bool_at(int i) const {
  if (result_.binary() && result_.value(row_, i).size() != 1) return result_.int64_at(row_, i) != 0;
  if (!result_.binary()) {
    const std::string_view v = result_.value(row_, i);
    if (v != "t" && v != "f") return result_.int64_at(row_, i) != 0;
  }
  return result_.bool_at(row_, i);
}

Result<double> PgRowView::double_at(int i) const {
  const std::string_view v = result_.value(row_, i);
  if (!result_.binary()) return std::strtod(std::string(v).c_str(), nullptr);
  if (v.size() != 8) return fail(CoreError::storage("not a float8 value"));
  uint64_t raw = 0;
  for (unsigned char c : v) raw = (raw << 8) | c;
  return std::bit_cast<double>(raw);
}

}  // namespace tarvon
