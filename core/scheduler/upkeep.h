// Upkeep: the retention passes of one worker run, on a thread of their own
// ("tarvon-upkeep") beside dispatch, so that a pass of several seconds over
// a large backlog never holds up a claim.
//
// The run loop's maintenance tick asks for a pass (request()) when the
// retention group comes due, and goes on at once. The thread runs the pass
// then, or after the one under way (requests made meanwhile count as one).
// Its purges are paced (purge_loop.h): after each batch of 500 rows they
// pause as long as the batch took. A pass that stopped at a purge's cap
// (rows past the windows are left) goes on with another pass after a rest
// as long as it worked (its time less its pauses), at least
// catch_up_pause() (1 s), and so on until a pass ends under its caps: a
// backlog of any size goes in passes of at most 100,000 rows per kind,
// without waiting for the next retention tick, and keeps the store busy at
// most about a third of the time, so that a store short of capacity keeps
// the rest for the workers' claims; the cap warning of such a pass says
// when the next one comes. A pass that deleted rows under its caps is
// followed by another after a rest as long as it worked, at least
// follow_up_pause() (10 s): while jobs keep finishing, a store keeps about
// 10 s of them past its windows, whatever the tick rate of the store. Once
// a pass finds nothing to delete, the next comes with the retention tick
// again.
//
// request_stop() ends the purge under way before its next batch, and the
// thread's store calls give up at the run's call deadline (which its stop
// sets); join() waits for the thread. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/base/call_deadline.h"
#include "core/scheduler/maintenance.h"

namespace tarvon {

inline constexpr std::chrono::milliseconds kRetentionCatchUpPause{1000};
inline constexpr std::chrono::milliseconds kRetentionFollowUpPause{10000};

// The least rest before a capped pass goes on: kRetentionCatchUpPause
// unless a test set another. Process-wide; read after every capped pass.
std::chrono::milliseconds catch_up_pause();
void set_catch_up_pause(std::chrono::milliseconds pause);
// The least rest before a pass that deleted rows under its caps is
// followed by another: kRetentionFollowUpPause unless a test set another.
std::chrono::milliseconds follow_up_pause();
void set_follow_up_pause(std::chrono::milliseconds pause);

// Passes this process ran so far, for tests: the ones a tick asked for, the
// ones that went on with a capped pass's backlog and the ones that followed
// a pass that deleted rows under its caps.
struct UpkeepPassCounts {
  uint64_t requested = 0;
  uint64_t catch_up = 0;
  uint64_t follow_up = 0;
};
UpkeepPassCounts upkeep_pass_counts();

class Upkeep {
 public:
  // One retention pass (its cap may also show in the thread's PurgeScope).
  using Pass = std::function<RetentionPassOutcome()>;

  // Starts the thread; its store calls are bounded by `deadline`.
  Upkeep(Pass pass, std::shared_ptr<const CallDeadline> deadline);
  ~Upkeep();
  Upkeep(const Upkeep&) = delete;
  Upkeep& operator=(const Upkeep&) = delete;

  void request();
  void request_stop();
  void join();

 private:
  void run();
  enum class Why { Requested, CatchUp, FollowUp };
  // Waits for a request, the next pass's time or the stop; false on the stop.
  bool wait_for_work(Why& why);
  // Runs one pass and sets when the next one goes on, if it does.
  void run_pass(Why why);

  Pass pass_;
  std::shared_ptr<const CallDeadline> deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;
  // When the pass that goes on with the last one's work is due, and why.
  std::optional<std::chrono::steady_clock::time_point> next_at_;
  Why next_why_ = Why::CatchUp;
  std::atomic<bool> stop_{false};
  std::mutex join_mu_;
  std::thread thread_;
};

}  // namespace tarvon
