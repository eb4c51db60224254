// CoreError: the one error value of the engine.
//
// Every storage operation, record reader, migration and engine step returns
// either its result or a CoreError; nothing is thrown across a library
// boundary. kind() is what callers branch on; message() is the display text
// users see (the Python layer raises it as a RuntimeError's message).
//
// A CoreError is an owned value: copy, move and display it on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvon {

// The five-line report of a task whose step sequence no longer matches the
// steps it recorded.
struct StepSequenceChanged {
  std::string job_id;
  uint64_t position = 0;
  std::string recorded;
  std::string running;
  std::string was;
  std::string now;

  std::string text() const;
};

// What the driver that made a store error knows of it, told to the callers
// that decide whether to wait for the store (the scheduler's outage rule)
// without their seeing any driver. Set where the error is made, in core/db
// and the store folders; an error made elsewhere carries neither mark.
struct StoreCondition {
  // The store will keep giving this error however long one waits: a
  // damaged file, a missing table or schema, a denied permission.
  bool lasting = false;
  // The store as a whole cannot take work now (it cannot be reached, it is
  // restarting or loading, another process holds its write lock, its disk
  // is full), rather than that it refused this piece of work.
  bool unavailable = false;
  // A constraint of the data refused the write (a unique key, a primary
  // key, a foreign key, a not-null or check constraint on SQLite; a unique
  // key on PostgreSQL): the write itself is wrong, and making it again
  // cannot help.
  bool integrity = false;
  // The database undid the whole transaction to break a deadlock or a
  // failed serialization check with another writer: nothing of it stands,
  // and the same transaction made again may well succeed.
  bool conflict = false;
  // The transaction's COMMIT was sent and no answer of the server's came
  // (its wait ran out or the connection broke): it may stand or not.
  bool commit_unsettled = false;
  // The connection the error came on broke under the call (reset or closed
  // by the peer, or the server ended the session), rather than that the
  // store refused it or left it unanswered past a bound: what was sent may
  // or may not have been applied, and the same call on another connection
  // may well go through.
  bool connection_broke = false;

  bool operator==(const StoreCondition&) const = default;
};

class CoreError {
 public:
  // Numbered 0..22; the numbers are stable.
  enum class Kind : uint8_t {
    Storage = 0,
    Pool = 1,
    Redis = 2,
    Json = 3,
    JobNotFound = 4,
    TaskNotRegistered = 5,
    Serialization = 6,
    Worker = 7,
    Scheduler = 8,
    RateLimited = 9,
    QueueFull = 10,
    Timeout = 11,
    Config = 12,
    DependencyNotFound = 13,
    LockNotAcquired = 14,
    SettingContended = 15,
    ContractTooOld = 16,
    ClaimLost = 17,
    StepDivergence = 18,
    StepSequenceChanged = 19,
    StepLimitExceeded = 20,
    Refused = 21,
    Other = 22,
  };

  static CoreError storage(std::string text) { return text_kind(Kind::Storage, std::move(text)); }
  // A database error that keeps the driver's code (SQLite's extended result
  // code; 0 where the driver has none) and whether it is a unique-constraint
  // violation, so callers that retry on a key conflict can tell it apart.
  static CoreError storage(std::string text, int driver_code, bool unique_violation) {
    CoreError e = text_kind(Kind::Storage, std::move(text));
    e.n1_ = driver_code;
    e.n2_ = unique_violation ? 1 : 0;
    return e;
  }
  static CoreError pool(std::string text) { return text_kind(Kind::Pool, std::move(text)); }
  static CoreError redis(std::string text) { return text_kind(Kind::Redis, std::move(text)); }
  // `text` is the reader's message including " at line L column C" when it
  // has a position.
  static CoreError json(std::string text) { return text_kind(Kind::Json, std::move(text)); }
  static CoreError job_not_found(std::string id) { return text_kind(Kind::JobNotFound, std::move(id)); }
  static CoreError task_not_registered(std::string name) {
    return text_kind(Kind::TaskNotRegistered, std::move(name));
  }
  static CoreError serialization(std::string text) { return text_kind(Kind::Serialization, std::move(text)); }
  static CoreError worker(std::string text) { return text_kind(Kind::Worker, std::move(text)); }
  static CoreError scheduler(std::string text) { return text_kind(Kind::Scheduler, std::move(text)); }
  static CoreError rate_limited(std::string what) { return text_kind(Kind::RateLimited, std::move(what)); }
  static CoreError queue_full(std::string name, int64_t pending, int64_t max_pending);
  static CoreError timeout(std::string text) { return text_kind(Kind::Timeout, std::move(text)); }
  static CoreError config(std::string text) { return text_kind(Kind::Config, std::move(text)); }
  static CoreError dependency_not_found(std::string text) {
    return text_kind(Kind::DependencyNotFound, std::move(text));
  }
  static CoreError lock_not_acquired(std::string lock) { return text_kind(Kind::LockNotAcquired, std::move(lock)); }
  static CoreError setting_contended(std::string key) { return text_kind(Kind::SettingContended, std::move(key)); }
  static CoreError contract_too_old(uint32_t required, uint32_t build);
  static CoreError claim_lost(std::string job_id) { return text_kind(Kind::ClaimLost, std::move(job_id)); }
  static CoreError step_divergence(std::string job_id, int32_t position, std::string expected, std::string found);
  static CoreError step_sequence_changed(StepSequenceChanged record);
  static CoreError step_limit_exceeded(std::string step_key, std::string limit_name, uint64_t actual,
                                       uint64_t limit);
  // A refusal that must not be retried; displays its text alone.
  static CoreError refused(std::string text) { return text_kind(Kind::Refused, std::move(text)); }
  // A failure described by its text alone; displays its text alone.
  static CoreError other(std::string text) { return text_kind(Kind::Other, std::move(text)); }

  Kind kind() const { return kind_; }
  // The main text payload (job id, task name, component message, ...).
  const std::string& text() const { return text_; }
  // QueueFull: pending / max_pending. ContractTooOld: required / build.
  // StepDivergence: position in first(). StepLimitExceeded: actual / limit.
  int64_t first() const { return n1_; }
  int64_t second() const { return n2_; }
  const StepSequenceChanged* sequence_changed() const { return seq_.get(); }
  // Storage: the driver's code and the unique-violation mark.
  int driver_code() const { return kind_ == Kind::Storage ? static_cast<int>(n1_) : 0; }
  bool is_unique_violation() const { return kind_ == Kind::Storage && n2_ == 1; }
  // What the driver said of the error; every mark false where none judged it.
  StoreCondition store_condition() const { return condition_; }
  // This error with `condition` noted: the driver's own judgement, given
  // where it makes the error.
  CoreError with_store_condition(StoreCondition condition) && {
    condition_ = condition;
    return std::move(*this);
  }

  // A write whose answer was lost after `sent` ("its call was sent"): the
  // text goes on "; {sent}, so the job ID may have been stored: look for
  // it before sending it again" (`noun` in place of the job where the write
  // carried more than one, "the batch"), and one job's id is carried too
  // (unsettled_job), so that its caller can look for it before sending it
  // again. Every store's lost answer says so through this one text.
  CoreError with_lost_answer(std::string_view sent, std::string_view noun,
                             std::optional<std::string_view> job_id) &&;
  // The same for a write of several jobs: the text goes on "; {sent}, so
  // {noun} may have been stored: look for its N jobs (ID, ID, ID and M
  // more) before sending it again", and every id is carried
  // (unsettled_jobs).
  CoreError with_lost_answer(std::string_view sent, std::string_view noun, std::vector<std::string> job_ids) &&;
  // The job id a lost answer of one job left unsettled (empty for any other
  // error).
  const std::string& unsettled_job() const { return unsettled_job_; }
  // The ids of the jobs a lost answer left unsettled, one or many (none for
  // any other error).
  const std::vector<std::string>& unsettled_jobs() const { return unsettled_jobs_; }

  // The display text.
  std::string message() const;

  bool operator==(const CoreError& o) const { return kind_ == o.kind_ && message() == o.message(); }

 private:
  static CoreError text_kind(Kind k, std::string text) {
    CoreError e;
    e.kind_ = k;
    e.text_ = std::move(text);
    return e;
  }

  Kind kind_ = Kind::Other;
  std::string text_;
  std::string text2_;
  std::string text3_;
  std::string text4_;
  int64_t n1_ = 0;
  int64_t n2_ = 0;
  StoreCondition condition_;
  std::shared_ptr<const StepSequenceChanged> seq_;
  std::string unsettled_job_;
  std::vector<std::string> unsettled_jobs_;
};

template <typename T>
using Result = std::expected<T, CoreError>;

// Shorthand for returning an error from a function returning Result<T>.
inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected<CoreError>(std::move(e)); }

}  // namespace tarvon
