#include "core/db/sqlite/sqlite_conn.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "core/base/call_deadline.h"
#include "core/db/sqlite/sqlite_fork.h"

namespace tarvon {

bool is_unique_violation(int extended_code) {
  return extended_code == SQLITE_CONSTRAINT_UNIQUE || extended_code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

bool is_busy(int extended_code) {
  const int primary = extended_code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

StoreCondition sqlite_store_condition(int extended_code) {
  switch (extended_code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
      return {.lasting = true};
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_PROTOCOL:
      return {.unavailable = true};
    default:
      break;
  }
  switch (extended_code) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
    case SQLITE_CONSTRAINT_FOREIGNKEY:
    case SQLITE_CONSTRAINT_NOTNULL:
    case SQLITE_CONSTRAINT_CHECK:
      return {.integrity = true};
    default:
      return {};
  }
}

CoreError sqlite_error(std::string text, int extended_code) {
  return CoreError::storage(std::move(text), extended_code, is_unique_violation(extended_code))
      .with_store_condition(sqlite_store_condition(extended_code));
}

namespace {

std::atomic<int64_t> busy_total_ms{kBusyWaitTotal.count()};

}  // namespace

std::chrono::milliseconds busy_wait_total() { return std::chrono::milliseconds(busy_total_ms.load()); }

void set_busy_wait_total(std::chrono::milliseconds total) { busy_total_ms.store(total.count()); }

namespace {
std::atomic<int64_t> connection_busy_timeout_ms{kConnectionBusyTimeout.count()};
}  // namespace

std::chrono::milliseconds connection_busy_timeout() {
  return std::chrono::milliseconds(connection_busy_timeout_ms.load());
}

void set_connection_busy_timeout(std::chrono::milliseconds timeout) {
  connection_busy_timeout_ms.store(timeout.count());
}

namespace {

// How a pending fork may end the calling thread's busy waits now.
thread_local ForkEndsBusyWait::Then fork_ends_wait = ForkEndsBusyWait::Then::Never;
// The last busy wait gave up for a pending fork.
thread_local bool ended_for_fork = false;

}  // namespace

ForkEndsBusyWait::ForkEndsBusyWait(Then then) : previous_(fork_ends_wait) {
  fork_ends_wait = then;
  ended_for_fork = false;
}

ForkEndsBusyWait::~ForkEndsBusyWait() { fork_ends_wait = previous_; }

bool ForkEndsBusyWait::ended() { return std::exchange(ended_for_fork, false); }

BusyWait::BusyWait(std::chrono::milliseconds total)
    : began_(std::chrono::steady_clock::now()), deadline_(began_ + total), attempt_began_(began_) {}

bool BusyWait::again(int extended_code) {
  const bool cut = ForkEndsBusyWait::ended();
  if (!is_busy(extended_code)) return false;
  const auto now = std::chrono::steady_clock::now();
  if (call_deadline::wait_over(began_, now)) return false;
  if (cut && attempt_began_ < deadline_) {
    // The attempt would still be waiting without the fork: it is made again
    // once the fork is done, past the total too.
    sqlite_fork::pause_until(now);
  } else {
    if (now >= deadline_) return false;
    sqlite_fork::pause_until(call_deadline::next_look(began_, std::min(deadline_, now + pause_)));
    pause_ = std::min(pause_ * 2, std::chrono::milliseconds(500));
  }
  attempt_began_ = std::chrono::steady_clock::now();
  return true;
}

// ---- SqliteStmt -------------------------------------------------------------

SqliteStmt::SqliteStmt(SqliteStmt&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      lent_(std::exchange(other.lent_, nullptr)) {}

SqliteStmt& SqliteStmt::operator=(SqliteStmt&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    lent_ = std::exchange(other.lent_, nullptr);
  }
  return *this;
}

SqliteStmt::~SqliteStmt() { release(); }

void SqliteStmt::release() {
  if (stmt_ == nullptr) return;
  if (lent_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *lent_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  lent_ = nullptr;
}

namespace {

// The connection's last error with its extended code kept for callers.
CoreError last_error(sqlite3* db) {
  int code = sqlite3_extended_errcode(db);
  return sqlite_error(sqlite3_errmsg(db), code);
}

}  // namespace

Result<void> SqliteStmt::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  return fail(last_error(db_));
}

Result<void> SqliteStmt::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<void> SqliteStmt::bind_int64(int index, int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> SqliteStmt::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<void> SqliteStmt::bind_text(int index, std::string_view value) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> SqliteStmt::bind_blob(int index, std::string_view bytes) {
  // A zero-length blob must still bind as a blob, not as NULL.
  if (bytes.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Result<void> SqliteStmt::bind_blob_in_place(int index, std::string_view bytes) {
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC));
}

Result<bool> SqliteStmt::step() {
  std::optional<BusyWait> busy;  // started by the first busy answer only
  while (true) {
    const bool autocommit = sqlite3_get_autocommit(db_) != 0;
    int rc = SQLITE_OK;
    {
      const ForkEndsBusyWait scope(autocommit ? ForkEndsBusyWait::Then::Retry : ForkEndsBusyWait::Then::Never);
      rc = sqlite3_step(stmt_);
    }
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    CoreError error = last_error(db_);
    if (!autocommit || !is_busy(error.driver_code())) {
      (void)ForkEndsBusyWait::ended();
      return fail(std::move(error));
    }
    // Reset before the pause: the statement lets go of what it held, and
    // the connection may stand aside for a fork (sqlite_fork.h).
    sqlite3_reset(stmt_);
    if (!busy) busy.emplace();
    if (!busy->again(error.driver_code())) return fail(std::move(error));
  }
}

Result<void> SqliteStmt::reset() {
  if (sqlite3_reset(stmt_) == SQLITE_OK) return {};
  return fail(last_error(db_));
}

int SqliteStmt::column_count() const { return sqlite3_column_count(stmt_); }

bool SqliteStmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int64_t SqliteStmt::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double SqliteStmt::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string SqliteStmt::column_text(int col) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int size = sqlite3_column_bytes(stmt_, col);
  return text ? std::string(text, static_cast<size_t>(size)) : std::string();
}

std::string SqliteStmt::column_blob(int col) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  int size = sqlite3_column_bytes(stmt_, col);
  return data ? std::string(data, static_cast<size_t>(size)) : std::string();
}

std::optional<int64_t> SqliteStmt::column_opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_int64(col);
}

std::optional<std::string> SqliteStmt::column_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_text(col);
}

std::string SqliteStmt::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name ? name : "";
}

// ---- SqliteConn -------------------------------------------------------------

Result<SqliteConn> SqliteConn::open(const std::string& path, int flags) {
  // Builds with URI filenames enabled globally read a name beginning with
  // "file:" as a URI even without SQLITE_OPEN_URI, and SQLite reads the
  // name ":memory:" as a database of the connection's own that is never
  // written anywhere; "./" keeps either a path.
  const std::string name = path.starts_with("file:") || path == ":memory:" ? "./" + path : path;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags & ~SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The code tells its callers what the text does not (a file SQLite
    // could not open, explained by the store); no judgement of its own.
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    return fail(CoreError::storage(std::move(message), code, false));
  }
  sqlite3_extended_result_codes(db, 1);
  return SqliteConn(db);
}

SqliteConn::SqliteConn(sqlite3* db)
    : db_(db), cache_(std::make_unique<StatementCache>()) {}

SqliteConn::SqliteConn(SqliteConn&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

SqliteConn& SqliteConn::operator=(SqliteConn&& other) noexcept {
  if (this != &other) {
    finalize_cache();
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

SqliteConn::~SqliteConn() {
  finalize_cache();
  sqlite3_close_v2(db_);
}

void SqliteConn::finalize_cache() {
  if (!cache_) return;
  for (auto& [text, entry] : *cache_) sqlite3_finalize(entry.stmt);
  cache_->clear();
}

CoreError SqliteConn::error() const { return last_error(db_); }

Result<void> SqliteConn::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string; the copy is cheap next to the run.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string owned = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  int code = sqlite3_extended_errcode(db_);
  return fail(sqlite_error(std::move(owned), code));
}

Result<void> SqliteConn::exec_prepared(std::string_view sql) {
  auto stmt = prepare_cached(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
  }
}

Result<SqliteStmt> SqliteConn::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error());
  }
  if (stmt == nullptr) return fail(CoreError::storage("empty statement"));
  return SqliteStmt(db_, stmt);
}

Result<SqliteStmt> SqliteConn::prepare_cached(std::string_view sql) {
  // Enough for every fixed-shape statement of the store; texts past it are
  // prepared each time rather than growing the cache without bound.
  constexpr size_t kMaxCached = 256;
  auto it = cache_->find(sql);
  if (it == cache_->end()) {
    if (cache_->size() >= kMaxCached) return prepare(sql);
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return fail(error());
    }
    if (stmt == nullptr) return fail(CoreError::storage("empty statement"));
    it = cache_->emplace(std::string(sql), CachedStmt{stmt, false}).first;
  }
  if (it->second.lent) return prepare(sql);
  it->second.lent = true;
  return SqliteStmt(db_, it->second.stmt, &it->second.lent);
}

int64_t SqliteConn::changes() const { return sqlite3_changes64(db_); }

bool SqliteConn::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::string SqliteConn::last_error_message() const { return sqlite3_errmsg(db_); }

int SqliteConn::last_extended_code() const { return sqlite3_extended_errcode(db_); }

namespace {

// The busy handler of set_busy_polling; `limit` holds the wait in
// milliseconds. `count` is the number of earlier calls for this lock.
// A wait cut by the calling thread's call deadline gives up like one past
// its limit (call_deadline.h); so does one a pending fork may end
// (ForkEndsBusyWait).
int poll_busy_lock(void* limit, int count) {
  thread_local std::chrono::steady_clock::time_point began;
  const auto wanted = std::chrono::milliseconds(reinterpret_cast<intptr_t>(limit));
  if (kBusyPollStep * count >= wanted) return 0;
  // A fork waits for this thread to leave SQLite; the call tries again once
  // the fork is done (sqlite_fork.h).
  using Then = ForkEndsBusyWait::Then;
  if (fork_ends_wait != Then::Never && sqlite_fork::pending() &&
      (fork_ends_wait == Then::GiveUp || sqlite_fork::may_stand_aside())) {
    ended_for_fork = true;
    return 0;
  }
  if (call_deadline::bounded()) {
    if (count == 0) began = std::chrono::steady_clock::now();
    if (call_deadline::wait_over(began)) return 0;
  }
  std::this_thread::sleep_for(kBusyPollStep);
  return 1;
}

}  // namespace

Result<void> SqliteConn::set_busy_polling(int milliseconds) {
  if (sqlite3_busy_handler(db_, poll_busy_lock, reinterpret_cast<void*>(static_cast<intptr_t>(milliseconds))) ==
      SQLITE_OK) {
    return {};
  }
  return fail(error());
}

Result<void> SqliteConn::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) == SQLITE_OK) return {};
  return fail(error());
}

}  // namespace tarvon
