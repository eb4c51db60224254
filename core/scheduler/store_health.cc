/*
 * Follows a run of store failures from its first failed call to the answer that ends it, and tells
 * callers what to log and when to try again. note_failure drives the backoff and the decision to
 * give up, while note_away records unavailability met elsewhere and leaves the backoff alone. Both
 * share the outage start and the report timer, so one outage is not announced twice. count_from
 * and end_outage touch that state without locking and rely on their callers holding mu_. Once
 * giving up is recorded, nothing here undoes it.
 */
#include "core/scheduler/store_health.h"

#include "core/base/backoff.h"
#include "core/base/call_deadline.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>

namespace tarvon {
namespace {

// Shared by the whole process and atomic, so it can be changed while other threads read it.
std::atomic<int64_t> answer_wait_ms{kStoreAnswerWait.count()};

}  // namespace

// Carries the time of the cut over to the caller's clock by subtracting its age: with now at 10000
// and a cut 3000 ms ago, the result is 7000. Without a cut it is now itself.
int64_t unanswered_since(int64_t now_mono_ms) {
  const auto cut = call_deadline::cut_since();
  if (!cut) return now_mono_ms;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(CallDeadline::Clock::now() - *cut);
  // The floor of 0 keeps the result from lying after now.
  return now_mono_ms - std::max<int64_t>(waited.count(), 0);
}

std::chrono::milliseconds store_answer_wait() { return std::chrono::milliseconds(answer_wait_ms.load()); }

void set_store_answer_wait(std::chrono::milliseconds wait) { answer_wait_ms.store(wait.count()); }

// The drivers judge their own errors where they make them (StoreCondition);
// what is left to say here is what the error kinds mean.

StoreFailure classify_store_failure(const CoreError& error) {
  return error.store_condition().lasting ? StoreFailure::Lasting : StoreFailure::Passing;
}

// These four kinds pass whatever their condition says; other kinds pass only when marked
// unavailable.
bool store_failure_passes(const CoreError& error) {
  switch (error.kind()) {
    case CoreError::Kind::Storage:
    case CoreError::Kind::Pool:
    case CoreError::Kind::Redis:
    case CoreError::Kind::Timeout:
      return true;
    default:
      // The Redis store's connections that could not be opened.
      return error.store_condition().unavailable;
  }
}

// Narrower than store_failure_passes: a Storage, Redis or Timeout error counts only when its
// condition says unavailable.
bool store_unavailable(const CoreError& error) {
  return error.kind() == CoreError::Kind::Pool || error.store_condition().unavailable;
}

StoreHealth::Verdict StoreHealth::note_failure(const CoreError& error, int64_t now_mono_ms, uint64_t random,
                                               int64_t began_mono_ms) {
  // A round the worker's own stop cut tells nothing of the store.
  if (call_deadline::stopped()) return Verdict::OutageGoesOn;
  std::lock_guard<std::mutex> lock(mu_);
  // A conflict shows that the store did answer, so it sets a first-step pause but adds to no
  // counter and starts no outage.
  if (!gave_up_ && error.store_condition().conflict) {
    next_try_mono_ms_ = now_mono_ms + outage_pause(1, random).count();
    return Verdict::Conflict;
  }
  // Frozen after giving up, so that gave_up() keeps returning the error that caused it.
  if (!gave_up_) last_error_ = error;
  ++failures_;
  next_try_mono_ms_ = now_mono_ms + outage_pause(failures_, random).count();
  if (gave_up_) return Verdict::OutageGoesOn;
  if (classify_store_failure(error) == StoreFailure::Lasting) {
    // Counts lasting failures without a passing one between them. If the limit were 3, the first
    // two would return Lasting and the third Stop.
    if (++lasting_ < kLastingFailurePasses) return Verdict::Lasting;
    gave_up_ = true;
    gave_up_polling_ = true;
    return Verdict::Stop;
  }
  lasting_ = 0;
  // The outage is dated from the start of the failed call, so time spent waiting for an answer
  // counts.
  count_from(began_mono_ms);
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

bool StoreHealth::note_outside_failure(const CoreError& error, int64_t now_mono_ms, int64_t began_mono_ms) {
  return note_away(error, now_mono_ms, began_mono_ms, false);
}

bool StoreHealth::note_loop_failure(const CoreError& error, int64_t now_mono_ms, int64_t began_mono_ms) {
  return note_away(error, now_mono_ms, began_mono_ms, true);
}

// Keeps the earliest start seen, but none before the end of the last outage. If that ended at
// 5000, a late failure of a call begun at 4000 counts from 5000, so the two outages do not
// overlap.
void StoreHealth::count_from(int64_t since) {
  if (ended_mono_ms_) since = std::max(since, *ended_mono_ms_);
  if (!failing_since_mono_ms_ || since < *failing_since_mono_ms_) failing_since_mono_ms_ = since;
}

// Returns false when the error is not about availability, and true when it has been dealt with
// here, even if nothing was logged.
bool StoreHealth::note_away(const CoreError& error, int64_t now_mono_ms, int64_t since, bool by_loop) {
  if (!store_unavailable(error)) return false;
  // A call the worker's own stop cut: its line is DEBUG, and no outage begins.
  if (call_deadline::stopped()) return true;
  Verdict verdict = Verdict::OutageGoesOn;
  int64_t outage = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (gave_up_) return true;
    failing_outside_ = true;
    // Remembers who met the outage: note_outside_success may not end one that the loop has seen.
    if (by_loop) loop_met_ = true;
    count_from(since);
    if (!reported_) {
      reported_ = true;
      next_report_mono_ms_ = now_mono_ms + kOutageReportEvery.count();
      verdict = Verdict::OutageStarts;
    } else if (now_mono_ms >= next_report_mono_ms_) {
      next_report_mono_ms_ = now_mono_ms + kOutageReportEvery.count();
      verdict = Verdict::OutageReport;
    }
    // The start is set by count_from above, so the dereference is valid. The length is taken under
    // the lock and logged after its release, so logging does not hold up other threads.
    outage = now_mono_ms - *failing_since_mono_ms_;
  }
  log_outage(verdict, error, outage);
  return true;
}

std::optional<int64_t> StoreHealth::note_success(int64_t now_mono_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  // An outage met only outside the loop is not ended by a success reported here;
  // note_outside_success must end it.
  if (gave_up_ || (failures_ == 0 && failing_outside_ && !loop_met_)) return std::nullopt;
  return end_outage(now_mono_ms);
}

std::optional<int64_t> StoreHealth::note_outside_success(int64_t now_mono_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  if (gave_up_ || failures_ > 0 || loop_met_) return std::nullopt;
  return end_outage(now_mono_ms);
}

// Returns a length only for an outage that was reported, so no recovery is logged for failures
// that were never announced. The counters are reset either way.
std::optional<int64_t> StoreHealth::end_outage(int64_t now_mono_ms) {
  std::optional<int64_t> ended;
  if (reported_ && failing_since_mono_ms_) {
    ended = now_mono_ms - *failing_since_mono_ms_;
    // Outlives the reset below, because count_from needs it to bound the next outage.
    ended_mono_ms_ = now_mono_ms;
  }
  failures_ = 0;
  lasting_ = 0;
  failing_since_mono_ms_.reset();
  next_try_mono_ms_ = 0;
  reported_ = false;
  failing_outside_ = false;
  loop_met_ = false;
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

// Gives up without setting gave_up_polling_, which separates this from note_failure's own
// decision. The first cause wins; later calls change nothing.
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
  // Holds an error by now, since both places that set gave_up_ also store one.
  return last_error_;
}

// Verdicts other than these two log nothing, so callers may pass any verdict. Seconds are cut off,
// not rounded: 59999 ms reads as 59 s.
void log_outage(StoreHealth::Verdict verdict, const CoreError& error, int64_t outage_ms) {
  if (verdict == StoreHealth::Verdict::OutageStarts) {
    log_warn(kSchedulerLogTarget, "[tarvon] the store is unavailable; retrying with backoff while the worker runs: " +
                          error.message());
  } else if (verdict == StoreHealth::Verdict::OutageReport) {
    log_warn(kSchedulerLogTarget, "[tarvon] the store is still unavailable after " + std::to_string(outage_ms / 1000) +
                          " s: " + error.message());
  }
}

void log_conflict(const CoreError& error) {
  log_warn(kSchedulerLogTarget,
           "[tarvon] the store undid a claim that conflicted with another writer (a deadlock or a failed "
           "serialization check); claiming again: " + error.message());
}

// The length to the nearest second.
void log_outage_end(int64_t outage_ms) {
  // Adding 500 before the division rounds: 1499 ms gives 1 s and 1500 ms gives 2 s.
  log_info(kSchedulerLogTarget,
           "[tarvon] the store answers again after an outage of " + std::to_string((outage_ms + 500) / 1000) + " s");
}

}  // namespace tarvon
