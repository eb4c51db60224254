#include "core/db/postgres/pg_conn.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/call_deadline.h"
#include "core/base/fork_guard.h"
#include "core/base/thread_name.h"
#include "core/db/postgres/pg_cancel.h"
#include "core/db/postgres/pg_conninfo.h"

namespace tarvon {
namespace {

using Clock = std::chrono::steady_clock;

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

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Masks the password field of every "postgres://" or "postgresql://" URL in
// `text`: the part of the user information after its first ':'.
void mask_url_passwords(std::string& text) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    for (size_t at = text.find(scheme); at != std::string::npos; at = text.find(scheme, at + 1)) {
      const size_t user = at + scheme.size();
      size_t end = user;
      while (end < text.size() && !is_space(text[end]) && text[end] != '"' && text[end] != '/' &&
             text[end] != '?' && text[end] != '#') {
        ++end;
      }
      // The user information ends at the last '@' of the authority.
      const size_t atsign = text.rfind('@', end == 0 ? 0 : end - 1);
      if (atsign == std::string::npos || atsign < user) continue;
      const size_t colon = text.find(':', user);
      if (colon == std::string::npos || colon > atsign) continue;
      text.replace(colon + 1, atsign - colon - 1, "***");
    }
  }
}

// Masks the value of every "password=" field of key/value connection text:
// up to the next space, or the whole quoted value.
void mask_keyword_passwords(std::string& text) {
  constexpr std::string_view key = "password";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    if (at > 0 && !is_space(text[at - 1])) continue;
    size_t eq = at + key.size();
    while (eq < text.size() && is_space(text[eq])) ++eq;
    if (eq >= text.size() || text[eq] != '=') continue;
    size_t value = eq + 1;
    while (value < text.size() && is_space(text[value])) ++value;
    size_t end = value;
    if (end < text.size() && text[end] == '\'') {
      for (++end; end < text.size() && text[end] != '\''; ++end) {
        if (text[end] == '\\') ++end;
      }
      if (end < text.size()) ++end;
    } else {
      while (end < text.size() && !is_space(text[end])) ++end;
    }
    text.replace(value, end - value, "***");
  }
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

bool is_conflict_sqlstate(std::string_view sqlstate) {
  return sqlstate == kSqlstateDeadlockDetected || sqlstate == kSqlstateSerializationFailure;
}

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return text.find(p) != text.npos; });
}

}  // namespace

StoreCondition pg_store_condition(std::string_view message) {
  return {
      .lasting = contains_any(message, {"does not exist", "permission denied", "malformed", "invalid page in block",
                                        "could not read block"}),
      .unavailable = contains_any(message, {"server closed the connection", "no connection to the server",
                                            "could not receive data", "could not send data", "could not connect",
                                            "connection to server", "terminating connection",
                                            "the database system is", "canceling statement", "Connection refused",
                                            "Connection reset", "did not answer by the call's deadline",
                                            "did not answer within"}),
  };
}

CoreError pg_error(std::string message, bool unique_violation) {
  StoreCondition condition = pg_store_condition(message);
  condition.integrity = unique_violation;
  return CoreError::storage(std::move(message), 0, unique_violation).with_store_condition(condition);
}

std::string mask_passwords(std::string text) {
  mask_url_passwords(text);
  mask_keyword_passwords(text);
  return text;
}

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

namespace {

// The connect_timeout the connection was given, as PQconnectdb reads it
// (whole seconds, blanks around them allowed; below 2 counts as 2; none
// when absent or 0). A value it would refuse sets `fault` to libpq's own
// text: a connect made in steps never parses it, and would take any text.
std::optional<std::chrono::seconds> given_connect_timeout(PGconn* conn, std::string& fault) {
  PQconninfoOption* options = PQconninfo(conn);
  std::optional<std::string> given;
  for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr) given = o->val;
  }
  PQconninfoFree(options);
  if (!given || given->empty()) return std::nullopt;
  const char* text = given->c_str();
  char* end = nullptr;
  errno = 0;
  const long secs = std::strtol(text, &end, 10);
  const bool fits = end != text && errno == 0 && secs >= INT_MIN && secs <= INT_MAX;
  while (fits && *end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (!fits || *end != '\0') {
    fault = "invalid integer value \"" + *given + "\" for connection option \"connect_timeout\"";
    return std::nullopt;
  }
  if (secs <= 0) return std::nullopt;
  return std::chrono::seconds(std::max<long>(secs, 2));
}

// How a connection attempt ended.
enum class ConnectEnd { Done, OwnTimeout, CallDeadline };

// PQconnectdb, with its waits made in poll so that the calling thread's
// call deadline ends them too (PQconnectdb alone waits for a server that
// answers nothing for as long as its connect_timeout, or for good). Done
// once libpq has connected or failed (PQstatus tells which); else the
// attempt was given up at its connect_timeout or the call deadline.
//
// Each PQconnectPoll is a foreign step (fork_guard.h): libpq's connect steps
// take locks of their own and of the libraries under it (OpenSSL's set-up
// under libpq's own mutex; Kerberos's mutexes when GSSAPI is asked for),
// and a fork while another thread is inside one would leave such a lock
// held in the child, whose first connect would wait on it for good. The
// steps are short: the waits for the server come between them, in poll, so
// a fork waits for a step, never for a server. A connect_timeout ends the
// attempt as a whole: a URL naming several hosts moves on from one that
// refuses, but not from one that accepts and stays silent.
ConnectEnd connect_by_deadline(PGconn* conn, std::optional<std::chrono::seconds> limit) {
  const auto began = Clock::now();
  const auto own_end = limit ? began + *limit : Clock::time_point::max();
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    const auto now = Clock::now();
    // The call deadline first: a wait it ends is noted as cut (call_deadline.h).
    if (call_deadline::wait_over(began, now)) return ConnectEnd::CallDeadline;
    if (now >= own_end) return ConnectEnd::OwnTimeout;
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(call_deadline::next_look(began, own_end) - now);
    pollfd p{PQsocket(conn), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    if (p.fd < 0) break;
    const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(wait.count(), 1, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) state = fork_guard::step([&] { return PQconnectPoll(conn); });
  }
  return ConnectEnd::Done;
}

// The server a connection talks to, "host:port" as libpq resolved it, for
// errors that name no server of their own (a Redis error names its own).
std::string server_of(const PGconn* conn) {
  const char* host = conn != nullptr ? PQhost(conn) : nullptr;
  const char* port = conn != nullptr ? PQport(conn) : nullptr;
  return std::string(host != nullptr && *host != '\0' ? host : "?") + ":" +
         (port != nullptr && *port != '\0' ? port : "5432");
}

// TCP keepalives on every connection (a URL's own settings win): a peer
// that died while the connection sat idle, or while a statement waited on
// it, is noticed after about a minute of silence rather than never.
constexpr std::pair<const char*, const char*> kKeepalives[] = {
    {"keepalives", "1"},
    {"keepalives_idle", "30"},
    {"keepalives_interval", "10"},
    {"keepalives_count", "3"},
};

std::atomic<int64_t> g_call_timeout_ms{kPgCallTimeout.count()};
std::atomic<int64_t> g_idle_in_transaction_ms{kPgIdleInTransactionTimeout.count()};

}  // namespace

// Each bound only where nothing else set it; a setting the server does not
// know (tcp_user_timeout before PostgreSQL 12) is left out by the join.
std::string pg_session_bounds_statement() {
  const auto pair = [](std::string_view name, int64_t value) {
    return "('" + std::string(name) + "', '" + std::to_string(value) + "')";
  };
  return "SELECT set_config(v.name, v.setting, false) FROM (VALUES " +
         pair("idle_in_transaction_session_timeout", g_idle_in_transaction_ms.load()) + ", " +
         pair("tcp_keepalives_idle", kPgServerKeepaliveIdleS) + ", " +
         pair("tcp_keepalives_interval", kPgServerKeepaliveIntervalS) + ", " +
         pair("tcp_keepalives_count", kPgServerKeepaliveCount) + ", " +
         pair("tcp_user_timeout", kPgServerTcpUserTimeout.count()) +
         ") AS v(name, setting) JOIN pg_settings s ON s.name = v.name WHERE s.source = 'default'";
}

namespace {

std::atomic<int64_t> g_connect_timeout_s{kPgConnectTimeout.count()};

// SQLSTATE query_canceled: a cancel request or a statement_timeout.
constexpr std::string_view kSqlstateQueryCanceled = "57014";

// What a call cut by a stop adds to its error.
constexpr std::string_view kStopSaid = " (the worker is stopping: its store calls end by its drain's deadline)";

CoreError closed_error() {
  return pg_error("no connection to the server: its connection was closed after a call it carried timed out");
}

}  // namespace

std::chrono::milliseconds pg_call_timeout() { return std::chrono::milliseconds(g_call_timeout_ms.load()); }
void set_pg_call_timeout(std::chrono::milliseconds bound) {
  g_call_timeout_ms.store(std::max<int64_t>(bound.count(), 1));
}
void set_pg_idle_in_transaction_timeout(std::chrono::milliseconds bound) {
  g_idle_in_transaction_ms.store(std::max<int64_t>(bound.count(), 1));
}
std::chrono::seconds pg_connect_timeout() { return std::chrono::seconds(g_connect_timeout_s.load()); }
void set_pg_connect_timeout(std::chrono::seconds bound) {
  g_connect_timeout_s.store(std::max<int64_t>(bound.count(), 2));
}

Result<PgConn> PgConn::connect(const std::string& conninfo, std::optional<std::chrono::milliseconds> call_timeout) {
  // libpq's own parse errors would quote the string, password and all.
  if (auto fault = pg_conninfo_fault(conninfo)) {
    return fail(pg_error("the connection URL is not one libpq reads: " + *fault));
  }
  // Our defaults stand before the caller's text, which libpq expands in
  // place of "dbname": whatever the text sets wins, and the text itself is
  // never edited.
  std::vector<const char*> keys;
  std::vector<const char*> values;
  const std::string connect_timeout = std::to_string(pg_connect_timeout().count());
  const char* env_timeout = std::getenv("PGCONNECT_TIMEOUT");
  if (env_timeout == nullptr || *env_timeout == '\0') {
    keys.push_back("connect_timeout");
    values.push_back(connect_timeout.c_str());
  }
  for (const auto& [key, value] : kKeepalives) {
    keys.push_back(key);
    values.push_back(value);
  }
  // libpq built with GSSAPI (Debian's is) first asks Kerberos, under its
  // mutexes, whether a credential cache exists, on every connect, though
  // few servers take GSSAPI encryption: it is asked for only where the URL
  // or PGGSSENCMODE says so. A server that wants GSSAPI authentication
  // still gets it.
  const char* env_gssenc = std::getenv("PGGSSENCMODE");
  if (env_gssenc == nullptr || *env_gssenc == '\0') {
    keys.push_back("gssencmode");
    values.push_back("disable");
  }
  keys.push_back("dbname");
  values.push_back(conninfo.c_str());
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // A foreign step too (see connect_by_deadline): it resolves the host and
  // starts the first attempt.
  PGconn* conn = fork_guard::step([&] { return PQconnectStartParams(keys.data(), values.data(), 1); });
  if (conn == nullptr) return fail(pg_error("out of memory"));
  // From the first step on: a server shutting down says so in a notice
  // while the connect is under way.
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  std::string fault;
  const auto limit = given_connect_timeout(conn, fault);
  if (!fault.empty()) {
    PQfinish(conn);
    return fail(pg_error(connect_error_shown(std::move(fault), conninfo)));
  }
  const ConnectEnd end = PQstatus(conn) == CONNECTION_BAD ? ConnectEnd::Done : connect_by_deadline(conn, limit);
  if (end != ConnectEnd::Done) {
    const std::string server = server_of(conn);
    const char* host = PQhost(conn);
    const char* port = PQport(conn);
    // As libpq says it.
    const std::string expired = std::string("connection to server at \"") + (host != nullptr ? host : "?") +
                                "\", port " + (port != nullptr && *port != '\0' ? port : "5432") +
                                " failed: timeout expired";
    PQfinish(conn);
    if (end == ConnectEnd::CallDeadline) {
      return fail(pg_error("could not connect: the server " + server + " did not answer by the call's deadline"));
    }
    return fail(pg_error(expired));
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = connect_error_shown(trimmed(PQerrorMessage(conn)), conninfo);
    // libpq's text for a refused TCP connection spans two lines and quotes
    // its own advice; said plainly, with the address it tried.
    if (message.find("Connection refused") != std::string::npos) {
      const char* host = PQhost(conn);
      const char* port = PQport(conn);
      message = std::string("connection refused by ") + (host != nullptr ? host : "?") + " port " +
                (port != nullptr && *port != '\0' ? port : "5432") + ": is the server running there?";
    }
    PQfinish(conn);
    return fail(pg_error(std::move(message)));
  }
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  // A statement larger than the socket's buffers is written in pieces
  // between waits that look at the bound, never in one blocking write to a
  // server that reads nothing.
  if (PQsetnonblocking(conn, 1) != 0) {
    PQfinish(conn);
    return fail(pg_error("could not set the connection to write without blocking"));
  }
  return PgConn(conn, call_timeout.value_or(pg_call_timeout()));
}

PgConn::PgConn(PgConn&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      call_timeout_(other.call_timeout_),
      closed_(other.closed_),
      last_sqlstate_(std::move(other.last_sqlstate_)) {}

PgConn& PgConn::operator=(PgConn&& other) noexcept {
  if (this != &other) {
    PQfinish(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
    call_timeout_ = other.call_timeout_;
    closed_ = other.closed_;
    last_sqlstate_ = std::move(other.last_sqlstate_);
  }
  return *this;
}

PgConn::~PgConn() { PQfinish(conn_); }

void PgConn::abandon() {
  if (conn_ == nullptr) return;
  const int fd = PQsocket(conn_);
  if (fd >= 0) {
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const bool pointed = null_fd >= 0 && ::dup2(null_fd, fd) >= 0;
    if (null_fd >= 0) ::close(null_fd);
    if (!pointed) {
      // Better a few bytes lost than the parent's session ended.
      conn_ = nullptr;
      return;
    }
  }
  PQfinish(conn_);
  conn_ = nullptr;
}

bool PgConn::in_transaction() const {
  // A connection given up holds nothing this process can still use or end:
  // the server rolls its transaction back with the session.
  if (closed_) return false;
  auto status = PQtransactionStatus(conn_);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

Result<PgResult> PgConn::finish(PGresult* result, bool binary, bool sent) {
  const bool gave_up = std::exchange(gave_up_, false);
  answer_lost_ = false;
  if (std::exchange(expired_, false)) {
    answer_lost_ = sent;
    // Whatever came back within the cancel's wait, the call's answer was
    // late: it fails, and the connection is not used again.
    PQclear(result);
    last_sqlstate_.clear();
    return fail(pg_error("timed out: the PostgreSQL server " + server_of(conn_) + " did not answer within " +
                         std::to_string(expired_after_.count()) +
                         " ms; the statement was cancelled and its connection closed. What the call sent may "
                         "or may not have been stored: look before sending it again, or send it again only "
                         "where a second copy does no harm"));
  }
  auto status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
    last_sqlstate_.clear();
    return PgResult(result, binary);
  }
  const bool cut = std::exchange(cut_, false);
  if (gave_up) {
    answer_lost_ = sent;
    PQclear(result);
    last_sqlstate_.clear();
    return fail(pg_error("the server " + server_of(conn_) + " did not answer by the call's deadline" +
                         (call_deadline::stopped() ? std::string(kStopSaid) : std::string()) +
                         "; its connection was closed"));
  }
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  std::string message = primary ? std::string(primary) : trimmed(PQerrorMessage(conn_));
  last_sqlstate_ = state ? state : "";
  const char* severity = result ? PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED) : nullptr;
  const bool session_ended =
      severity != nullptr && (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC");
  // The server's own errors carry a SQLSTATE; libpq's (the connection
  // broke) none.
  answer_lost_ = sent && last_sqlstate_.empty();
  PQclear(result);
  if (cut && last_sqlstate_ == kSqlstateQueryCanceled) {
    // The server's own words ("canceling statement due to user request")
    // would blame a user; the cancel was ours.
    message = "the call was cut at its deadline" +
              (call_deadline::stopped() ? std::string(kStopSaid) : std::string()) + ": the server " +
              server_of(conn_) + " was still running its statement, which was cancelled (" + message + ")";
  }
  CoreError e = pg_error(std::move(message), is_unique_violation_sqlstate(last_sqlstate_));
  StoreCondition condition = e.store_condition();
  condition.conflict = is_conflict_sqlstate(last_sqlstate_);
  // The waits that ran out answered above; a failure libpq made (no
  // SQLSTATE) is the connection's, and so is one the server ends the
  // session with (FATAL or PANIC: terminated, idle past its bound, shut down).
  condition.connection_broke = last_sqlstate_.empty() || session_ended;
  return fail(std::move(e).with_store_condition(condition));
}

Result<PgResult> PgConn::exec(std::string_view sql, std::optional<std::chrono::milliseconds> statement_bound) {
  answer_lost_ = false;
  if (closed_) return fail(closed_error());
  const auto began = std::chrono::steady_clock::now();
  if (PQsendQuery(conn_, std::string(sql).c_str()) == 0) return finish(nullptr, false, false);
  return finish(await_result(began, statement_bound), false, true);
}

void PgConn::give_up() {
  const int fd = PQsocket(conn_);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  gave_up_ = true;
  closed_ = true;
}

PGresult* PgConn::await_result(Clock::time_point began, std::optional<std::chrono::milliseconds> statement_bound) {
  gave_up_ = false;
  expired_ = false;
  cut_ = false;
  const std::chrono::milliseconds bound = statement_bound.value_or(call_timeout_);
  const Clock::time_point bound_end = began + bound;
  std::optional<Clock::time_point> cancelled_at;
  // Cancels the statement once the statement bound or the call deadline
  // has passed, and gives the connection up at once when the server did
  // not take the cancel within kPgCancelWait (or none could be sent), else
  // once the statement's answer has not come kPgCancelWait after the
  // cancel.
  auto look = [&](Clock::time_point now) {
    if (cancelled_at) {
      if (now >= *cancelled_at + kPgCancelWait && !gave_up_) give_up();
      return;
    }
    const bool own = now >= bound_end;
    // The call deadline is asked only when it may end the wait: a wait it
    // ends is noted as cut (call_deadline.h).
    if (own || (now >= began + kPgStatementGrace && call_deadline::wait_over(began, now))) {
      if (own) {
        expired_ = true;
        expired_after_ = bound;
      } else {
        cut_ = true;
      }
      cancelled_at = now;
      // A cancel the server has not taken could still cancel the next
      // statement sent on this connection: it is not used again then.
      if (!cancel_statement_by(conn_, server_of(conn_), now + kPgCancelWait)) give_up();
    }
  };
  // How long a wait may sleep before it looks again.
  auto sleep_ms = [&](Clock::time_point now) -> int {
    const auto next = cancelled_at ? now + kCallDeadlineLookEvery
                                   : std::min(std::max(call_deadline::next_look(began, now + kCallDeadlineLookEvery),
                                                       began + kPgStatementGrace),
                                              bound_end);
    return static_cast<int>(
        std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count(), 1));
  };
  // The rest of the statement, written as the server reads it; what it
  // answers meanwhile is read, as libpq asks of a writer that does not block.
  for (int flushed = PQflush(conn_); flushed == 1 && !gave_up_; flushed = PQflush(conn_)) {
    const auto now = Clock::now();
    look(now);
    if (gave_up_) break;
    pollfd p{PQsocket(conn_), POLLIN | POLLOUT, 0};
    if (p.fd < 0) break;
    const int ready = ::poll(&p, 1, sleep_ms(now));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (p.revents & POLLIN) != 0 && PQconsumeInput(conn_) == 0) break;
  }
  PGresult* last = nullptr;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      const auto now = Clock::now();
      look(now);
      pollfd p{PQsocket(conn_), POLLIN, 0};
      if (p.fd < 0) break;
      if (::poll(&p, 1, sleep_ms(now)) < 0 && errno != EINTR) break;
      if (PQconsumeInput(conn_) == 0) break;  // the connection failed: PQgetResult says so
    }
    PGresult* result = PQgetResult(conn_);
    if (result == nullptr) break;
    PQclear(last);
    last = result;
    if (PQstatus(conn_) == CONNECTION_BAD) break;
  }
  // A statement past its bound ends its connection whatever came back: the
  // caller is told the call timed out, and a session in doubt is not reused.
  if (expired_ && !gave_up_) give_up();
  return last;
}

Result<PgResult> PgConn::exec_params(std::string_view sql, std::span<const PgParam> params, bool binary_results,
                                     std::optional<std::chrono::milliseconds> statement_bound) {
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats(params.size(), 1);
  for (const auto& p : params) {
    types.push_back(static_cast<Oid>(p.type));
    values.push_back(p.value ? p.value->data() : nullptr);
    lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
  }
  answer_lost_ = false;
  if (closed_) return fail(closed_error());
  const std::string text(sql);
  const auto began = std::chrono::steady_clock::now();
  if (PQsendQueryParams(conn_, text.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                        lengths.data(), formats.data(), binary_results ? 1 : 0) == 0) {
    return finish(nullptr, binary_results, false);
  }
  return finish(await_result(began, statement_bound), binary_results, true);
}

}  // namespace tarvon
