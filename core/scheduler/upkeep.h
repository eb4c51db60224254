// Upkeep: the retention passes of one worker run, on a thread of their own
// ("tarvon-upkeep") beside dispatch, so that a pass of several seconds over
// a large backlog never holds up a claim.
//
// The run loop's maintenance tick asks for a pass (request()) when the
// retention group comes due, and goes on at once. The thread runs the pass
// then, or after the one under way (requests made meanwhile count as one).
//
// Pacing. Its purges are paced (purge_loop.h): after each batch of 500 rows
// they pause as long as the batch took. A pass that stopped at a purge's
// cap (rows past the windows are left) goes on with another pass after a
// rest as long as it worked (its time less its pauses), at least
// catch_up_pause (1 s), and so on until a pass ends under its caps; a pass
// that deleted rows under its caps is followed by another after a rest as
// long as it worked, at least follow_up_pause (10 s). Once a pass finds
// nothing to delete, the next comes with the retention tick again. So a
// purge that keeps up keeps the store busy at most about a third of the
// time, and a store short of capacity keeps the rest for the workers'
// claims.
//
// Keeping up. A pass that ends under its caps has caught up: every row past
// the windows as they stood at its start is gone, and the rows past them
// now are at most the ones that finished since that start. Once
// behind_after has gone by since the start of the last pass that caught up
// (the upkeep's own start before the first), the purge is behind: it works
// at full pace (its purges pause only for their yield, from the next batch
// on) and a pass is followed by the next after catch_up_pause alone, until
// a pass catches up. A worker run sets behind_after to half its shortest
// retention window, at least kRetentionBehindFloor (retention_behind_after):
// while its purge can delete faster than its workers finish jobs, a store
// keeps at most about its windows plus that much of finished jobs, however
// loaded the machine.
//
// What the store keeps. Passes that each end under their caps may still
// leave the store keeping more than that, when finished jobs pile up in the
// rests between them. So the upkeep also asks the store (`headroom`: how
// long until the finished jobs it keeps pass their window plus
// behind_after) after each elected pass and before the pass that follows
// one. Kept past that bound, the purge is behind whatever the time since a
// pass caught up: the pass runs at full pace and the next follows after
// catch_up_pause alone, until the store keeps no more than the bound. Within
// it, the next pass comes no later than when the store would keep its
// windows plus half of behind_after, however long the rest would have been.
//
// request_stop() ends the purge under way before its next batch, and the
// thread's store calls give up at the run's call deadline (which its stop
// sets); then, when a pass of the thread was elected (it held the
// retention lock), the thread calls `leave` once, its store calls bounded
// by kUpkeepLeaveBound, so that the next worker's purge need not wait for
// the lock to expire. join() waits for the thread. Thread-safe.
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
#include "core/records/retention.h"
#include "core/scheduler/maintenance.h"
#include "core/storage/purge_loop.h"

namespace tarvon {

inline constexpr std::chrono::milliseconds kRetentionCatchUpPause{1000};
inline constexpr std::chrono::milliseconds kRetentionFollowUpPause{10000};
inline constexpr std::chrono::milliseconds kRetentionBehindFloor{30000};
inline constexpr std::chrono::milliseconds kUpkeepLeaveBound{1000};

// Half the shortest window of `windows` (negative ones are not purged by
// age and do not count), at least kRetentionBehindFloor; none without a
// window.
std::optional<std::chrono::milliseconds> retention_behind_after(const RetentionWindows& windows);

struct UpkeepOptions {
  using TimePoint = std::chrono::steady_clock::time_point;
  // The least rest before a capped pass goes on.
  std::chrono::milliseconds catch_up_pause = kRetentionCatchUpPause;
  // The least rest before a pass that deleted rows under its caps is
  // followed by another.
  std::chrono::milliseconds follow_up_pause = kRetentionFollowUpPause;
  // How long the purge may go without catching up before it is behind;
  // none: never behind.
  std::optional<std::chrono::steady_clock::duration> behind_after;
  // How long until the finished jobs the store keeps pass its window plus
  // behind_after (zero or less: they have); none when there is nothing to
  // judge (no window, nothing kept, a store that did not answer). Null: the
  // purge is judged by time alone.
  std::function<std::optional<std::chrono::milliseconds>()> headroom;
  // When the purge last caught up, as far as the caller knows; none: the
  // upkeep's start.
  std::optional<TimePoint> caught_up_at;
  // The rest of its purges' options (batch cap, yield, a test's hold);
  // their pacing is the upkeep's own.
  PurgeOptions purge;
};

// The passes one upkeep ran so far: the ones a tick asked for, the ones
// that went on with a capped pass's backlog and the ones that followed a
// pass that deleted rows under its caps; of all of them, the ones that
// began behind; and the time their purges paused between batches.
struct UpkeepPassCounts {
  uint64_t requested = 0;
  uint64_t catch_up = 0;
  uint64_t follow_up = 0;
  uint64_t behind = 0;
  std::chrono::steady_clock::duration paused{};
};

class Upkeep {
 public:
  // One retention pass (its cap may also show in the thread's PurgeScope).
  using Pass = std::function<RetentionPassOutcome()>;
  // Gives up the election a pass of this thread won.
  using Leave = std::function<void()>;

  // Starts the thread; its store calls are bounded by `deadline`.
  Upkeep(Pass pass, std::shared_ptr<const CallDeadline> deadline, UpkeepOptions options = {}, Leave leave = {});
  ~Upkeep();
  Upkeep(const Upkeep&) = delete;
  Upkeep& operator=(const Upkeep&) = delete;

  void request();
  void request_stop();
  void join();
  UpkeepPassCounts counts() const;

 private:
  void run();
  enum class Why { Requested, CatchUp, FollowUp };
  // Waits for a request, the next pass's time or the stop; false on the stop.
  bool wait_for_work(Why& why);
  // Runs one pass and sets when the next one goes on, if it does.
  void run_pass(Why why);
  // The instant from which the purge is behind.
  UpkeepOptions::TimePoint behind_from() const;
  std::string when_resumed() const;

  Pass pass_;
  std::shared_ptr<const CallDeadline> deadline_;
  const UpkeepOptions options_;
  Leave leave_;
  // What `headroom` answers, none without it.
  std::optional<std::chrono::milliseconds> ask_headroom() const;

  // The thread's own: the start of the last pass that caught up, whether a
  // pass was elected, whether the last one was, and whether the store keeps
  // finished jobs past the bound (as last asked).
  UpkeepOptions::TimePoint caught_up_at_;
  bool elected_ = false;
  bool last_elected_ = false;
  bool kept_behind_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;
  // When the pass that goes on with the last one's work is due, and why.
  std::optional<std::chrono::steady_clock::time_point> next_at_;
  Why next_why_ = Why::CatchUp;
  UpkeepPassCounts counts_;
  std::atomic<bool> stop_{false};
  std::mutex join_mu_;
  std::thread thread_;
};

}  // namespace tarvon
