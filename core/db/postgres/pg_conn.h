// PgConn: one owned libpq connection; PgResult: one owned query result;
// PgParam: one binary-format query parameter with its type OID.
//
// A thin RAII layer over libpq that the storage and migration code share.
// Failures are CoreError::storage carrying the server's primary message;
// the SQLSTATE of the last failed call stays readable through
// last_sqlstate(), so a caller can tell a unique-key violation
// (is_unique_violation_sqlstate, "23505") from other failures. No error text
// ever carries the connection URL or its password.
//
// Thread-safety: a connection and its results are used by one thread at a
// time; moving them between threads is fine.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/core_error.h"

struct pg_conn;
struct pg_result;

namespace tarvon {

inline constexpr std::string_view kSqlstateUniqueViolation = "23505";
// The server rolled the transaction back to break a deadlock, or because a
// serialization check failed: StoreCondition::conflict.
inline constexpr std::string_view kSqlstateDeadlockDetected = "40P01";
inline constexpr std::string_view kSqlstateSerializationFailure = "40001";

// The least a statement is given before a call deadline cancels it: one
// sent after the deadline passed still gets its answer when the server
// answers at once (a ROLLBACK, a read that waits for nothing).
inline constexpr std::chrono::milliseconds kPgStatementGrace{50};

// How long a cancel request, and then the cancelled statement's answer,
// are waited for before the call gives the connection up: a server that
// answers cancels within milliseconds; one that answers nothing (stopped,
// its connections open) would hold the caller for good. The request is the
// caller's own (pg_cancel.h): nothing of it outlives the call.
inline constexpr std::chrono::milliseconds kPgCancelWait{200};

// How long a statement waits for the server's answer unless its connection
// was given another bound: a server that accepts and never answers (a
// failed-over primary whose address now goes nowhere, a stopped process)
// makes the call fail after this instead of holding its caller for good.
inline constexpr std::chrono::milliseconds kPgCallTimeout{30000};

// How long a connection attempt waits when its URL gives no
// connect_timeout (nor PGCONNECT_TIMEOUT): libpq alone would wait for good
// on a server that accepts and never answers. Whole seconds, as libpq
// counts them, each address it tries getting as much.
inline constexpr std::chrono::seconds kPgConnectTimeout{10};

// The statement bound of connections made from now on whose opener gives
// none (kPgCallTimeout unless set), and the connect bound attempts without
// one of their own get (kPgConnectTimeout unless set; at least 2 s, libpq's
// least). Tests shorten them so that a server that never answers need not
// hold them long.
std::chrono::milliseconds pg_call_timeout();
void set_pg_call_timeout(std::chrono::milliseconds bound);
std::chrono::seconds pg_connect_timeout();
void set_pg_connect_timeout(std::chrono::seconds bound);

// The server-side bounds every connection sets on its own session, each
// where neither the server's configuration, the database or role, nor the
// URL's options set it (its source is "default"): a session its client
// left, inside a transaction or not (a vanished host, a dropped NAT entry,
// a connection gone silent), ends on the server's side too, so that the
// locks it took are released within a minute, not once the OS's own
// keepalive gives up (about 2 hours). idle_in_transaction_session_timeout
// ends a session idle inside a transaction (tarvon never waits on its
// caller inside one); tcp_keepalives_idle, _interval and _count one whose
// peer stopped answering while nothing was sent (20 + 4 x 5 s); and
// tcp_user_timeout one whose peer stopped taking what the server sends.
inline constexpr std::chrono::milliseconds kPgIdleInTransactionTimeout{30000};
inline constexpr int kPgServerKeepaliveIdleS = 20;
inline constexpr int kPgServerKeepaliveIntervalS = 5;
inline constexpr int kPgServerKeepaliveCount = 4;
inline constexpr std::chrono::milliseconds kPgServerTcpUserTimeout{40000};

// Sets the idle_in_transaction_session_timeout of connections made from now
// on (kPgIdleInTransactionTimeout until set). Tests shorten it so that a
// session left half open need not hold its locks long.
void set_pg_idle_in_transaction_timeout(std::chrono::milliseconds bound);

// The statement that sets those bounds on a session, each where its source
// is still "default". A pooled session runs it once, when the pool makes it
// (PgPool::prepare); it is no part of the connect itself, so that a server
// that takes connections and answers no statement fails the one call that
// made the connection, not every caller that waits on the pool's dials.
std::string pg_session_bounds_statement();

bool is_unique_violation_sqlstate(std::string_view sqlstate);
bool is_conflict_sqlstate(std::string_view sqlstate);

// What a failure whose text is `message` (the server's or libpq's) says of
// the store (see StoreCondition): lasting for a relation or schema that does
// not exist, a denied permission, damaged data; unavailable for a connection
// that is gone or could not be made, a server shutting down or starting up,
// a statement cut while it waited (a lock timeout, a cancel).
StoreCondition pg_store_condition(std::string_view message);

// A storage error of PostgreSQL's: its `message`, the unique-violation mark
// and the store condition of that message.
CoreError pg_error(std::string message, bool unique_violation = false);

// `text` with the password field of every connection URL
// ("postgres://user:PASSWORD@host") and key/value string ("password=...")
// in it replaced by "***". Only the field is masked: the same characters
// elsewhere in the text (a host, a port) stay as they are.
std::string mask_passwords(std::string text);

// Type OIDs of the parameters the stores bind.
enum class PgType : uint32_t { Bool = 16, Bytea = 17, Int8 = 20, Int4 = 23, Text = 25, Float8 = 701 };

struct PgParam {
  PgType type = PgType::Text;
  std::optional<std::string> value;  // binary wire form; nullopt is SQL NULL

  static PgParam null(PgType type) { return {type, std::nullopt}; }
  static PgParam int8(int64_t v);
  static PgParam int4(int32_t v);
  static PgParam float8(double v);
  static PgParam boolean(bool v);
  static PgParam text(std::string_view v) { return {PgType::Text, std::string(v)}; }
  static PgParam bytea(std::string_view v) { return {PgType::Bytea, std::string(v)}; }
};

class PgResult {
 public:
  PgResult(PgResult&& other) noexcept;
  PgResult& operator=(PgResult&& other) noexcept;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  ~PgResult();

  int rows() const;
  int columns() const;
  std::string column_name(int col) const;
  bool is_null(int row, int col) const;
  // The cell as sent: text form, or the binary wire form for binary results.
  std::string_view value(int row, int col) const;
  bool binary() const { return binary_; }
  // Rows touched by an INSERT, UPDATE or DELETE.
  int64_t affected_rows() const;

  // Readers that understand both result forms for the common types.
  int64_t int64_at(int row, int col) const;  // int2/int4/int8 columns
  bool bool_at(int row, int col) const;
  std::string bytes_at(int row, int col) const;  // bytea
  std::string text_at(int row, int col) const { return std::string(value(row, col)); }

 private:
  friend class PgConn;
  PgResult(pg_result* result, bool binary) : result_(result), binary_(binary) {}

  pg_result* result_ = nullptr;
  bool binary_ = false;
};

class PgConn {
 public:
  // `conninfo` is a libpq URL or key=value string, handed to libpq as
  // given; settings it leaves out get defaults of ours first: the connect
  // bound (pg_connect_timeout()) and TCP keepalives, so that a peer gone
  // dead while nothing is sent is noticed too. On a thread with a call
  // deadline the connection attempt ends at that deadline too. The
  // connection's statements wait for their answer at most `call_timeout`
  // (pg_call_timeout() when none is given).
  static Result<PgConn> connect(const std::string& conninfo,
                                std::optional<std::chrono::milliseconds> call_timeout = std::nullopt);

  PgConn(PgConn&& other) noexcept;
  PgConn& operator=(PgConn&& other) noexcept;
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  ~PgConn();

  // One or more statements of text SQL, without parameters.
  //
  // Each waits for its answer at most `statement_bound` when given (work
  // that legitimately runs long in one statement: a migration building an
  // index, a large batch), else the connection's call_timeout(): past it the
  // statement is cancelled on the server, the connection is shut down (the
  // pool drops it) and the call fails "did not answer within", naming the
  // server and the wait; what the statement did may or may not have been
  // committed. Sending waits by the same bound: the connection writes
  // without blocking.
  //
  // On a thread with a call deadline (core/base/call_deadline.h) this and
  // exec_params wait for the answer no longer than it allows, though never
  // less than kPgStatementGrace: a statement still running then is
  // cancelled on the server, as a statement_timeout would cancel it, and
  // fails "the call was cut at its deadline", naming the server and a stop
  // when the worker's stop cut it, with the server's "canceling statement
  // due to user request" after. A statement already waiting when the
  // deadline is set is cancelled too. When the server did not take the
  // cancel request within kPgCancelWait (or none could be sent: one to the
  // same server is in flight), or the answer has not come kPgCancelWait
  // after it, the connection is shut down and the call fails "the server
  // did not answer by the call's deadline": the pool then drops the
  // connection.
  Result<PgResult> exec(std::string_view sql, std::optional<std::chrono::milliseconds> statement_bound = std::nullopt);
  // One statement with binary parameters ($1..$n) of explicit types.
  Result<PgResult> exec_params(std::string_view sql, std::span<const PgParam> params, bool binary_results = false,
                               std::optional<std::chrono::milliseconds> statement_bound = std::nullopt);

  // SQLSTATE of the last failed call; empty after a success.
  const std::string& last_sqlstate() const { return last_sqlstate_; }
  // The last call failed after its statement was sent, and no answer of
  // the server's told what became of it (the wait ran out or the connection
  // broke): what it did may stand or not.
  bool answer_lost() const { return answer_lost_; }
  bool in_transaction() const;

  pg_conn* raw() const { return conn_; }
  std::chrono::milliseconds call_timeout() const { return call_timeout_; }
  // A call gave the connection up (its socket is shut down): it is never
  // used again.
  bool given_up() const { return closed_; }

  // Lets go of a connection this process inherited through fork(): its
  // socket is pointed at /dev/null before libpq frees it, so the goodbye
  // libpq sends reaches no server and the session stays the parent's.
  void abandon();

 private:
  PgConn(pg_conn* conn, std::chrono::milliseconds call_timeout) : conn_(conn), call_timeout_(call_timeout) {}
  // The call's end: `sent` when its statement went to the server, so that
  // a failure without the server's answer is an answer lost.
  Result<PgResult> finish(pg_result* result, bool binary, bool sent);
  // The answer to what was sent at `began`, as PQexec gives it (the last
  // result), once the rest of it is written; cancelled at the call deadline
  // or the statement bound.
  pg_result* await_result(std::chrono::steady_clock::time_point began,
                          std::optional<std::chrono::milliseconds> statement_bound);
  // Writes what libpq still holds of the statement, by `bound_end`; false
  // when the connection failed or the bound passed first (`expired_` set).
  bool flush_by(std::chrono::steady_clock::time_point began, std::chrono::steady_clock::time_point bound_end);
  // Shuts the connection's socket down: libpq then sees the server gone.
  void give_up();

  pg_conn* conn_ = nullptr;
  std::chrono::milliseconds call_timeout_{kPgCallTimeout};
  // The last call gave the connection up at its deadline.
  bool gave_up_ = false;
  // The last call's statement bound passed: it fails however the
  // statement ended, and the connection is closed.
  bool expired_ = false;
  std::chrono::milliseconds expired_after_{0};
  // The last call's statement was cancelled at the call deadline.
  bool cut_ = false;
  // Some call gave the connection up.
  bool closed_ = false;
  std::string last_sqlstate_;
  bool answer_lost_ = false;
};

}  // namespace tarvon
