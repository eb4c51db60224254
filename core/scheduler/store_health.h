// StoreHealth: the one outage rule of a worker, the same for every store.
//
// The poller notes the result of each round. A failure is one of two kinds
// (classify_store_failure), as the driver that made the error judged it
// (CoreError::store_condition; no driver is seen from here):
//   - passing: the store cannot be reached or cannot take the work now (a
//     refused or reset connection, a server that is down, a pool that timed
//     out, a locked or full database, an I/O error). The worker goes on for
//     as long as it runs: the rounds back off (outage_pause(), 100 ms
//     doubling to 1 s, jittered) so that it does not hammer the store, a
//     WARNING is logged when the outage starts and every minute it lasts,
//     and an INFO when a round succeeds again;
//   - a conflict: the store answered, but undid the round to break a
//     deadlock or a failed serialization check with another writer
//     (StoreCondition::conflict). No outage begins or ends; the next round
//     comes after the first pause of a backoff, so that the two writers do
//     not meet again at once, and the round is logged as the conflict it was;
//   - lasting: the store will keep giving this error (a corrupt file, a
//     missing table or schema, a denied permission). After
//     kLastingFailurePasses such rounds in a row (each after its backoff
//     pause), note_failure() answers Stop once and gave_up() holds the
//     error from then on: the run stops and raises it.
// A round that succeeds clears both counts.
//
// One outage has one length, whichever threads met it: it counts from the
// first call that went unanswered among all the failures noted for it (not
// from the first failure noted: a call that waited longer may fail later),
// and never from before the previous outage ended. Every failure is noted
// with when its call began, on every thread alike: the caller gives it
// (unanswered_since reads it from a thread's call deadline, for the
// threads that bound their calls with one; a thread without a bound of its
// own, the heartbeat, knows it itself). A failure on a thread whose shared
// instant has passed (the worker's own stop cut its call) begins no
// outage.
//
// An outage the poll loop met ends with the loop's next round that
// succeeds, and only then: another thread's call that got through (a beat
// of a table no one locked) does not show that the loop can claim again.
// One that only other threads met ends with the next of their calls that
// reaches the store.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/base/log.h"

namespace tarvon {

// The log target of the scheduler's own lines: the outage's, the poll
// loop's errors, the maintenance tick's and the failure settling's.
inline constexpr std::string_view kSchedulerLogTarget = "tarvon_core::scheduler";

inline constexpr uint32_t kLastingFailurePasses = 5;
inline constexpr std::chrono::milliseconds kOutageReportEvery{60000};
// How long a poll round, or a maintenance tick of the poll loop, may wait
// for the store in all (statements' answers, replies, a pooled connection,
// the write lock, whatever it waits on) before it fails: a server that
// stops answering begins an outage like one that refuses. As long as the
// pool waits for a connection: a claim takes milliseconds on a server that
// answers.
inline constexpr std::chrono::milliseconds kStoreAnswerWait{10000};

// kStoreAnswerWait unless a test set another (a test of a frozen server
// need not wait so long per round). Process-wide; read at every round.
std::chrono::milliseconds store_answer_wait();
void set_store_answer_wait(std::chrono::milliseconds wait);

// When the failure the calling thread notes at `now_mono_ms` began, as its
// call deadline (core/base/call_deadline.h) saw it: the start of the
// earliest wait that the thread's own bound cut, else `now_mono_ms`.
int64_t unanswered_since(int64_t now_mono_ms);

enum class StoreFailure { Passing, Lasting };

StoreFailure classify_store_failure(const CoreError& error);

// Whether the outcome of a job whose write failed with `error` is kept and
// written again later (until the drain bound once a stop was asked for):
// every error of the store itself, the Redis store's connections that could
// not be opened included. A lasting one (a damaged file) is tried again too:
// nothing is lost by trying, and its jobs keep their claims when the drain
// bound passes. A job that is gone, an unreadable document or a refusal is
// not written again.
bool store_failure_passes(const CoreError& error);

// Whether `error` says that the store as a whole cannot take work now (it
// cannot be reached, it is restarting or loading, another process holds its
// write lock, its disk is full: a pool's timeout, or what the driver marked
// unavailable) rather than that it refused this piece of work: a batch that
// failed so would fail the same way taken apart, one call after another, so
// its outcomes all wait for the store instead.
bool store_unavailable(const CoreError& error);

class StoreHealth {
 public:
  // What the poller does about a failed round.
  enum class Verdict {
    OutageStarts,  // log the WARNING that an outage began
    OutageGoesOn,  // nothing to log
    OutageReport,  // log the WARNING that the outage still lasts
    Lasting,       // log the error; the run goes on for now
    Stop,          // stop the run; gave_up() holds the error
    Conflict,      // log the conflict; no outage: the store answered
  };

  // Notes a failed round at `now_mono_ms` whose first unanswered call
  // began at `began_mono_ms`; `random` jitters the pause before the next
  // round may run.
  Verdict note_failure(const CoreError& error, int64_t now_mono_ms, uint64_t random, int64_t began_mono_ms);
  // Notes a successful round; the length of the outage it ends, if any. A
  // round that met no failure of its own loop (a round or its maintenance
  // tick) while another thread's failures keep an outage open ends
  // nothing: it may not have reached the store.
  std::optional<int64_t> note_success(int64_t now_mono_ms);
  // Notes a store call of another thread that reached the store (a beat):
  // it ends an outage the poll loop did not meet; its length, if any.
  std::optional<int64_t> note_outside_success(int64_t now_mono_ms);
  // A store call of another thread than the poller's (the heartbeat, the
  // upkeep) that failed with `error`; `began_mono_ms` is when the failed
  // call began. One that says the store is
  // away (store_unavailable) is the outage's: it is reported through the
  // same lines as the poller's failures (an outage the poller has not met
  // yet starts here, its WARNING logged), without moving the poll's backoff
  // or counting towards a stop; true, and the caller logs its own line at
  // DEBUG only. Any other failure is the caller's to report: false.
  bool note_outside_failure(const CoreError& error, int64_t now_mono_ms, int64_t began_mono_ms);
  // The same for a store call of the poll loop's own thread outside a poll
  // round (its maintenance tick): the loop met the outage, and its next
  // round that succeeds ends it as after a failed round.
  bool note_loop_failure(const CoreError& error, int64_t now_mono_ms, int64_t began_mono_ms);
  // False while the pause after a failure runs: the round should not go to
  // the store yet.
  bool may_try(int64_t now_mono_ms) const;
  // Milliseconds since the outage began.
  int64_t outage_ms(int64_t now_mono_ms) const;
  // Stops the run for `error` found outside a poll (the store's file was
  // replaced); the first such error or lasting one is kept.
  void stop(const CoreError& error);
  // The error that stopped the run, and whether it was a poll's.
  std::optional<CoreError> gave_up() const;
  bool gave_up_polling() const;

 private:
  // Clears the outage under the lock; its length when one was reported.
  std::optional<int64_t> end_outage(int64_t now_mono_ms);
  bool note_away(const CoreError& error, int64_t now_mono_ms, int64_t since, bool by_loop);
  // Moves the outage's start to `since` when that is earlier, but not to
  // before the previous outage ended; under the lock.
  void count_from(int64_t since);

  mutable std::mutex mu_;
  uint32_t failures_ = 0;
  uint32_t lasting_ = 0;
  std::optional<int64_t> failing_since_mono_ms_;
  // When the last outage ended: a call that began before then and fails
  // after belongs to the next one, which counts from no earlier.
  std::optional<int64_t> ended_mono_ms_;
  int64_t next_try_mono_ms_ = 0;
  int64_t next_report_mono_ms_ = 0;
  bool reported_ = false;
  // Another thread met the outage (note_outside_failure) and nothing has
  // reached the store since.
  bool failing_outside_ = false;
  // The poll loop's own thread met the outage outside a round.
  bool loop_met_ = false;
  std::optional<CoreError> last_error_;
  bool gave_up_ = false;
  bool gave_up_polling_ = false;
};

// The outage's lines, the one voice of every thread that meets it (target
// kSchedulerLogTarget): the WARNING when it starts (OutageStarts) and
// once a minute while it lasts (OutageReport), nothing for the other
// verdicts; the INFO when it ends.
void log_outage(StoreHealth::Verdict verdict, const CoreError& error, int64_t outage_ms);
// The WARNING of a round a conflict with another writer undid.
void log_conflict(const CoreError& error);
void log_outage_end(int64_t outage_ms);

}  // namespace tarvon
