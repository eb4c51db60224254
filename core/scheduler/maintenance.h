// The maintenance tick: what every run loop does besides claiming, so that
// the store stays healthy when workers die, time-outs pass and schedules
// come due.
//
// run_maintenance runs one tick. Each tick adds 1 to four counters; a group
// runs when its counter is a multiple of its interval (an interval of 0:
// only when the counter wraps to 0), the liveness look when its time came:
//
//   reap       (reap_interval)     expire pending jobs past their expiry,
//              drop expired locks and execution claims older than an hour,
//              fail jobs whose time-out passed ("job timed out after {}ms",
//              retried while retries remain) or whose push hand-over was
//              never settled (this worker's own runs by its wall clock,
//              which stamped their start; the others' once the judge saw
//              them running for their whole time-out), then take over the
//              running jobs whose claim belongs to no live worker (one not
//              registered, or whose heartbeat is older than the liveness
//              window, worker_liveness_window(), 30000 ms, on the store's
//              clock and that the judge saw stand still for two heartbeat
//              periods: liveness_judge.h; this worker always counts as
//              live) and fail them so they retry, unless the run's reap
//              gate holds (its own heartbeats lapsed, as in an outage of
//              the store: reap_gate.h);
//   liveness   (every heartbeat period, the first tick included, between
//              two reaps) judge the registry; when someone is dead or left
//              the registry since the last look, take over as above;
//   periodic   (every 60 ticks)    enqueue each due periodic task once per
//              scheduled run: its unique key holds the entry's next_run, so
//              two workers that see the same due run enqueue one job;
//   retention  (cleanup_interval)  ask the run's Upkeep thread for a pass
//              (upkeep.h), or run it here when the run has none: in the
//              holder of "tarvon:retention" only, publish the windows in
//              force, log the recommended defaults once per scheduler, run
//              the purges through RetentionPasses, then trim each namespace
//              whose stored quota caps its archived or dead-letter rows;
//   dead-letter auto-retry (every 60 ticks, dead_letter_retry_interval(),
//              only with dlq_auto_retry_delay)
//              re-enqueue the dead letters of this worker's queues that
//              failed at least that long ago and were retried automatically
//              fewer than dlq_auto_retry_max times, except work that load
//              shedding, a rate limit or a quota dropped.
//
// Several run loops, processes and machines tick on one store at once:
// every store operation is atomic on its own, a claim is taken over only
// from the owner it was found with, and retention runs in one elected
// process. The tick never fails; every error is logged and the tick goes
// on as documented in maintenance.cc.
//
// Runs on the worker thread of its run loop (hand_back_predecessor_claims
// before it starts); reaches the scheduler's shared state only through
// register_in_flight and the result handler. A retention pass reads only
// what RetentionContext holds, so that it can run on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/base/clock.h"
#include "core/base/core_error.h"
#include "core/records/retention.h"
#include "core/scheduler/liveness_judge.h"
#include "core/scheduler/reap_gate.h"
#include "core/scheduler/result_events.h"
#include "core/scheduler/result_handler.h"
#include "core/scheduler/scheduler_state.h"
#include "core/storage/storage.h"

namespace tarvon {

inline constexpr uint32_t kDefaultReapIntervalTicks = 100;
inline constexpr uint32_t kPeriodicIntervalTicks = 60;
inline constexpr uint32_t kDefaultCleanupIntervalTicks = 1200;
inline constexpr uint32_t kDeadLetterRetryIntervalTicks = 60;
// The most dead letters one auto-retry pass re-enqueues; the rest wait for
// the next pass.
inline constexpr int64_t kDeadLetterRetryBatch = 100;
inline constexpr int64_t kExecutionClaimPurgeAgeMs = 3'600'000;
inline constexpr std::string_view kRetentionLockName = "tarvon:retention";
inline constexpr int64_t kRetentionLockTtlMs = 300'000;
inline constexpr const char* kMaintenanceTarget = "tarvon_core::scheduler::maintenance";

// How long a worker may go without a heartbeat before the maintenance of
// the others takes its running jobs over: kWorkerDeadAfterMs unless a test
// set another (the tests of killed workers cannot wait 30 s per kill).
// Process-wide; read at every reap.
std::chrono::milliseconds worker_liveness_window();
void set_worker_liveness_window(std::chrono::milliseconds window);

// Ticks between two dead-letter auto-retry passes: kDeadLetterRetryIntervalTicks
// unless a test set another (a test of the pass cannot wait 60 ticks of up to
// 200 ms each). Process-wide; read at every tick.
uint32_t dead_letter_retry_interval();
void set_dead_letter_retry_interval(uint32_t ticks);

// Kept by each run loop between ticks; a new loop starts from 0.
struct MaintenanceCounters {
  uint32_t reap = 0;
  uint32_t periodic = 0;
  uint32_t retention = 0;
  uint32_t dead_letter_retry = 0;
  // When the next look at the registry between two reaps is due
  // (monotonic), and the workers registered at the last look.
  int64_t next_liveness_look_mono = INT64_MIN;
  std::set<WorkerName> registered;
};

struct MaintenanceSettings {
  uint32_t reap_interval = kDefaultReapIntervalTicks;
  uint32_t cleanup_interval = kDefaultCleanupIntervalTicks;
  // Ticks between two looks for due periodic schedules; only tests change it.
  uint32_t periodic_interval = kPeriodicIntervalTicks;
  // The queue's result_ttl (ms); used for the windows when there is no
  // retention configuration.
  std::optional<int64_t> result_ttl_ms;
  std::optional<RetentionConfig> retention;
  // Age (ms) a dead letter must reach before it is retried automatically;
  // none: no automatic retries.
  std::optional<int64_t> dlq_auto_retry_delay_ms;
  // Automatic retries per dead-letter lineage.
  int32_t dlq_auto_retry_max = 1;
};

// The windows in force for `settings` and whether they are the recommended
// defaults (no retention configuration and no result_ttl).
EffectiveRetention effective_retention(const MaintenanceSettings& settings, const std::optional<std::string>& ns,
                                       int64_t now_ms);

// The retention work the elected cleaner does. Each purge answers the rows
// it removed or its failure, which the pass reports (run_retention_pass).
class RetentionPasses {
 public:
  virtual ~RetentionPasses() = default;
  // Stores the document under "retention:effective:" + namespace.
  virtual Result<void> publish(const EffectiveRetention& document, const std::optional<std::string>& ns) = 0;
  // Tells the operator that the recommended windows are in force.
  virtual void log_defaults(const std::string& ns_label, const RetentionWindows& windows, int64_t now_ms) = 0;
  // No cutoff: only rows carrying their own lifetime go.
  virtual Result<uint64_t> purge_completed(std::optional<int64_t> cutoff_ms) = 0;
  virtual Result<uint64_t> purge_dead(std::optional<int64_t> cutoff_ms) = 0;
  virtual Result<uint64_t> purge_job_errors(int64_t cutoff_ms) = 0;
  virtual Result<uint64_t> purge_metrics(int64_t cutoff_ms) = 0;
  virtual Result<uint64_t> purge_task_logs(int64_t cutoff_ms) = 0;
  virtual Result<uint64_t> purge_topic_messages(int64_t now_ms) = 0;
  // Row caps of one namespace (none: the jobs without one): the oldest rows
  // beyond `max_rows` go.
  virtual Result<uint64_t> trim_archived_over(const std::optional<std::string>& ns, int64_t max_rows) = 0;
  virtual Result<uint64_t> trim_dead_over(const std::optional<std::string>& ns, int64_t max_rows) = 0;
};

// A quota setting's key: "quota:default" (the jobs without a namespace) or
// "quota:ns:<byte length>:<namespace>", the length a decimal number
// (optionally after '+') that must match the rest exactly, so a namespace
// may itself hold ':'. Nothing for any other key.
struct QuotaKey {
  std::optional<std::string> ns;
  bool operator==(const QuotaKey&) const = default;
};
std::optional<QuotaKey> parse_quota_key(std::string_view key);

// Per scheduler: the one-time notice of the retention defaults.
struct MaintenanceLatch {
  std::atomic<bool> defaults_logged{false};
};

class Upkeep;

// What one retention pass uses.
struct RetentionContext {
  const Storage& store;
  // The scheduler's identity (the lock's owner) and namespace.
  const std::string& identity;
  const std::optional<std::string>& ns;
  Clock& clock;
  const MaintenanceSettings& settings;
  RetentionPasses& passes;
  MaintenanceLatch& latch;
  // The worker's store health, which tells an outage once: a step or call
  // of the pass that meets the store away is logged at DEBUG beside it
  // (null: each failure is the pass's own to report).
  StoreHealth* health = nullptr;
};

// What one retention pass did: the rows it deleted, whether a step
// stopped at its cap with rows left (the topic purge at its 10000 messages;
// the purge loops report theirs through PurgeScope), and whether it held
// the retention lock.
struct RetentionPassOutcome {
  uint64_t deleted = 0;
  bool capped = false;
  bool elected = false;
};

// One pass of the retention group (election, windows, purges, row quotas);
// nothing deleted when this process is not elected.
RetentionPassOutcome run_retention_pass(const RetentionContext& ctx);

// Gives the retention lock up when `identity` holds it, as a stopping run
// does, so that another worker's next pass is elected without waiting for
// the lock to expire; a failure is logged at debug level (the lock then
// expires as it would have).
void leave_retention_election(const Storage& store, const std::string& identity);

struct MaintenanceContext {
  SchedulerState& state;
  const Storage& store;
  // The result handler that fails overdue jobs and orphans.
  ResultContext& results;
  Clock& clock;
  const MaintenanceSettings& settings;
  // Null: this run does no retention work (the group is skipped).
  RetentionPasses* retention = nullptr;
  MaintenanceLatch& latch;
  // Null without an events hub.
  ResultEvents* events = nullptr;
  // Null: the run takes other workers for dead whenever the judge does (no
  // heartbeats of its own to judge by).
  const ReapGate* reap_gate = nullptr;
  // Who is dead and which other worker's run is overdue, on this process's
  // own clock (liveness_judge.h); kept between ticks.
  LivenessJudge& judge;
  // Null: the retention group runs its pass on the tick's thread.
  Upkeep* upkeep;
};

// One tick. True exactly when the periodic group ran and listed its due
// tasks (whether or not one was due).
bool run_maintenance(MaintenanceContext& ctx, MaintenanceCounters& counters);

// Before a run's first claim, when the earlier process under its worker id
// is gone (predecessor_watch.h): takes over and fails every running job
// still claimed under that id, as the jobs of a dead worker ("worker <id>
// died; recovering in-flight job", counted as an attempt), along with the
// claims of owners no longer registered. The number taken over, and per
// owner id in `by_owner` (when given); failures are logged.
size_t hand_back_predecessor_claims(MaintenanceContext& ctx, std::map<std::string, size_t>* by_owner = nullptr);

}  // namespace tarvon
