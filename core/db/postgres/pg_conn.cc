#include "core/db/postgres/pg_conn.h"

#include <libpq-fe.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace tarvon {
namespace {

template <typename U>
std::string big_endian(U v) {
  std::string out(sizeof(U), '\0');
  for (size_t i = 0; i < sizeof(U); ++i) out[i] = static_cast<char>((v >> (8 * (sizeof(U) - 1 - i))) & 0xff);
  return out;
}

uint64_t read_big_endian(std::string_view bytes) {
  uint64_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

std::string trimmed(const char* text) {
  std::string out = text ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Removes the password of `conninfo` from a client-side message, should
// libpq ever echo it.
std::string without_password(std::string message, const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
  PQfreemem(err);
  if (options == nullptr) return message;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "password") != 0 || o->val == nullptr || *o->val == '\0') continue;
    const std::string secret = o->val;
    for (size_t at = message.find(secret); at != std::string::npos; at = message.find(secret, at)) {
      message.replace(at, secret.size(), "***");
    }
  }
  PQconninfoFree(options);
  return message;
}

// Decodes the hex text form of bytea ("\x0a0b...").
std::string unhex(std::string_view text) {
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x') return std::string(text);
  auto nibble = [](char c) -> int { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  out.reserve((text.size() - 2) / 2);
  for (size_t i = 2; i + 1 < text.size(); i += 2) out += static_cast<char>(nibble(text[i]) * 16 + nibble(text[i + 1]));
  return out;
}

// Server notices (for example "drop cascades to ...") are not errors; the
// engine never writes to standard error, so they are dropped here.
void ignore_notice(void*, const char*) {}

}  // namespace

bool is_unique_violation_sqlstate(std::string_view sqlstate) { return sqlstate == kSqlstateUniqueViolation; }

PgParam PgParam::int8(int64_t v) { return {PgType::Int8, big_endian(static_cast<uint64_t>(v))}; }
PgParam PgParam::int4(int32_t v) { return {PgType::Int4, big_endian(static_cast<uint32_t>(v))}; }
PgParam PgParam::float8(double v) { return {PgType::Float8, big_endian(std::bit_cast<uint64_t>(v))}; }
PgParam PgParam::boolean(bool v) { return {PgType::Bool, std::string(1, v ? '\1' : '\0')}; }

// ---- PgResult ---------------------------------------------------------------

PgResult::PgResult(PgResult&& other) noexcept
    : result_(std::exchange(other.result_, nullptr)), binary_(other.binary_) {}

PgResult& PgResult::operator=(PgResult&& other) noexcept {
  if (this != &other) {
    PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
    binary_ = other.binary_;
  }
  return *this;
}

PgResult::~PgResult() { PQclear(result_); }

int PgResult::rows() const { return PQntuples(result_); }
int PgResult::columns() const { return PQnfields(result_); }

std::string PgResult::column_name(int col) const {
  const char* name = PQfname(result_, col);
  return name ? name : "";
}

bool PgResult::is_null(int row, int col) const { return PQgetisnull(result_, row, col) == 1; }

std::string_view PgResult::value(int row, int col) const {
  return {PQgetvalue(result_, row, col), static_cast<size_t>(PQgetlength(result_, row, col))};
}

int64_t PgResult::affected_rows() const {
  const char* n = PQcmdTuples(result_);
  return (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
}

int64_t PgResult::int64_at(int row, int col) const {
  auto v = value(row, col);
  if (!binary_) return std::strtoll(std::string(v).c_str(), nullptr, 10);
  uint64_t raw = read_big_endian(v);
  switch (v.size()) {
    case 2: return static_cast<int16_t>(raw);
    case 4: return static_cast<int32_t>(raw);
    default: return static_cast<int64_t>(raw);
  }
}

bool PgResult::bool_at(int row, int col) const {
  auto v = value(row, col);
  return binary_ ? (!v.empty() && v[0] != 0) : v == "t";
}

std::string PgResult::bytes_at(int row, int col) const {
  auto v = value(row, col);
  return binary_ ? std::string(v) : unhex(v);
}

// ---- PgConn -----------------------------------------------------------------

Result<PgConn> PgConn::connect(const std::string& conninfo) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (conn == nullptr) return fail(CoreError::storage("out of memory"));
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = without_password(trimmed(PQerrorMessage(conn)), conninfo);
    // libpq's text for a refused TCP connection spans two lines and quotes
    // its own advice; said plainly, with the address it tried.
    if (message.find("Connection refused") != std::string::npos) {
      const char* host = PQhost(conn);
      const char* port = PQport(conn);
      message = std::string("connection refused by ") + (host != nullptr ? host : "?") + " port " +
                (port != nullptr && *port != '\0' ? port : "5432") + ": is the server running there?";
    }
    PQfinish(conn);
    return fail(CoreError::storage(std::move(message)));
  }
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  return PgConn(conn);
}

PgConn::PgConn(PgConn&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), last_sqlstate_(std::move(other.last_sqlstate_)) {}

PgConn& PgConn::operator=(PgConn&& other) noexcept {
  if (this != &other) {
    PQfinish(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
    last_sqlstate_ = std::move(other.last_sqlstate_);
  }
  return *this;
}

PgConn::~PgConn() { PQfinish(conn_); }

bool PgConn::in_transaction() const {
  auto status = PQtransactionStatus(conn_);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

Result<PgResult> PgConn::finish(PGresult* result, bool binary) {
  auto status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
    last_sqlstate_.clear();
    return PgResult(result, binary);
  }
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  std::string message = primary ? std::string(primary) : trimmed(PQerrorMessage(conn_));
  last_sqlstate_ = state ? state : "";
  PQclear(result);
  return fail(CoreError::storage(std::move(message), 0, is_unique_violation_sqlstate(last_sqlstate_)));
}

Result<PgResult> PgConn::exec(std::string_view sql) {
  return finish(PQexec(conn_, std::string(sql).c_str()), false);
}

Result<PgResult> PgConn::exec_params(std::string_view sql, std::span<const PgParam> params, bool binary_results) {
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats(params.size(), 1);
  for (const auto& p : params) {
    types.push_back(static_cast<Oid>(p.type));
    values.push_back(p.value ? p.value->data() : nullptr);
    lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
  }
  PGresult* result = PQexecParams(conn_, std::string(sql).c_str(), static_cast<int>(params.size()), types.data(),
                                  values.data(), lengths.data(), formats.data(), binary_results ? 1 : 0);
  return finish(result, binary_results);
}

}  // namespace tarvon
