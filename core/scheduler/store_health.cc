#include "core/scheduler/store_health.h"

#include <sqlite3.h>

#include <initializer_list>
#include <string_view>

#include "core/base/backoff.h"

namespace tarvon {
namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// SQLite's primary codes for a file that will not get better by waiting:
// damaged, not a database, a statement the schema cannot run (a missing
// table), a place it may not write, a file it cannot open.
bool lasting_sqlite_code(int extended) {
  switch (extended & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
      return true;
    default:
      return false;
  }
}

}  // namespace

StoreFailure classify_store_failure(const CoreError& error) {
  if (error.kind() != CoreError::Kind::Storage) return StoreFailure::Passing;
  if (error.driver_code() != 0) {
    return lasting_sqlite_code(error.driver_code()) ? StoreFailure::Lasting : StoreFailure::Passing;
  }
  // PostgreSQL's statement errors come as the server's text: a relation or
  // schema that does not exist, a denied permission, damaged data.
  const std::string& text = error.text();
  if (contains(text, "does not exist") || contains(text, "permission denied") || contains(text, "malformed") ||
      contains(text, "no such table") || contains(text, "invalid page in block") ||
      contains(text, "could not read block")) {
    return StoreFailure::Lasting;
  }
  return StoreFailure::Passing;
}

namespace {

// The Redis store reports a connection it could not open with its message
// alone ("Redis connection error: ..."), as its callers show it; so does the
// workflow store ("redis conn: ...").
bool redis_connection_failed(const CoreError& error) {
  return error.kind() == CoreError::Kind::Other &&
         (error.text().starts_with("Redis connection error: ") || error.text().starts_with("redis conn: "));
}

bool starts_with_any(const std::string& text, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (contains(text, p)) return true;
  }
  return false;
}

}  // namespace

bool store_failure_passes(const CoreError& error) {
  switch (error.kind()) {
    case CoreError::Kind::Storage:
    case CoreError::Kind::Pool:
    case CoreError::Kind::Redis:
    case CoreError::Kind::Timeout:
      return true;
    default:
      return redis_connection_failed(error);
  }
}

bool store_unavailable(const CoreError& error) {
  switch (error.kind()) {
    case CoreError::Kind::Pool:
      return true;
    case CoreError::Kind::Redis:
      // The connection's own failures and the server's answers that it
      // cannot serve now; a script's or a command's error reply is not one.
      return starts_with_any(error.text(), {"I/O error", "connection closed", "timed out", "LOADING", "BUSY",
                                            "MASTERDOWN", "TRYAGAIN", "READONLY"});
    case CoreError::Kind::Storage:
      if (error.driver_code() != 0) {
        switch (error.driver_code() & 0xff) {
          case SQLITE_BUSY:
          case SQLITE_LOCKED:
          case SQLITE_IOERR:
          case SQLITE_FULL:
          case SQLITE_PROTOCOL:
            return true;
          default:
            return false;
        }
      }
      // PostgreSQL: a connection that is gone or could not be made, a server
      // shutting down or starting up, a statement cut while it waited.
      return contains_any(error.text(), {"server closed the connection", "no connection to the server",
                                         "could not receive data", "could not send data", "could not connect",
                                         "connection to server", "terminating connection", "the database system is",
                                         "canceling statement", "Connection refused", "Connection reset"});
    default:
      return redis_connection_failed(error);
  }
}

StoreHealth::Verdict StoreHealth::note_failure(const CoreError& error, int64_t now_mono_ms, uint64_t random) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!gave_up_) last_error_ = error;
  ++failures_;
  next_try_mono_ms_ = now_mono_ms + outage_pause(failures_, random).count();
  if (gave_up_) return Verdict::OutageGoesOn;
  if (classify_store_failure(error) == StoreFailure::Lasting) {
    if (++lasting_ < kLastingFailurePasses) return Verdict::Lasting;
    gave_up_ = true;
    gave_up_polling_ = true;
    return Verdict::Stop;
  }
  lasting_ = 0;
  if (!failing_since_mono_ms_) failing_since_mono_ms_ = now_mono_ms;
  if (!reported_) {
    reported_ = true;
    next_report_mono_ms_ = now_mono_ms + kOutageReportEvery.count();
    return Verdict::OutageStarts;
  }
  if (now_mono_ms >= next_report_mono_ms_) {
    next_report_mono_ms_ = now_mono_ms + kOutageReportEvery.count();
    return Verdict::OutageReport;
  }
  return Verdict::OutageGoesOn;
}

std::optional<int64_t> StoreHealth::note_success(int64_t now_mono_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  if (gave_up_) return std::nullopt;
  std::optional<int64_t> ended;
  if (reported_ && failing_since_mono_ms_) ended = now_mono_ms - *failing_since_mono_ms_;
  failures_ = 0;
  lasting_ = 0;
  failing_since_mono_ms_.reset();
  next_try_mono_ms_ = 0;
  reported_ = false;
  last_error_.reset();
  return ended;
}

bool StoreHealth::may_try(int64_t now_mono_ms) const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_mono_ms >= next_try_mono_ms_;
}

int64_t StoreHealth::outage_ms(int64_t now_mono_ms) const {
  std::lock_guard<std::mutex> lock(mu_);
  return failing_since_mono_ms_ ? now_mono_ms - *failing_since_mono_ms_ : 0;
}

void StoreHealth::stop(const CoreError& error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (gave_up_) return;
  gave_up_ = true;
  last_error_ = error;
}

bool StoreHealth::gave_up_polling() const {
  std::lock_guard<std::mutex> lock(mu_);
  return gave_up_polling_;
}

std::optional<CoreError> StoreHealth::gave_up() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!gave_up_) return std::nullopt;
  return last_error_;
}

}  // namespace tarvon
