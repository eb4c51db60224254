#include "core/scheduler/maintenance.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/log.h"
#include "core/base/text_forms.h"
#include "core/cron/cron.h"
#include "core/quota/quota_gate.h"
#include "core/records/quota.h"
#include "core/storage/coord_records.h"
#include "core/scheduler/store_health.h"
#include "core/storage/periodic_enqueue.h"
#include "core/storage/retention_steps.h"
#include "core/scheduler/upkeep.h"

namespace tarvon {
namespace {

// The level of a line about a store call that failed with `error`: an
// outage's failure is reported by the store's health, once for the whole
// outage, so that its line here is DEBUG only; any other keeps `level`.
// The tick runs on the poll loop's thread: the loop met the outage.
LogLevel beside_outage(MaintenanceContext& ctx, const CoreError& error, LogLevel level) {
  const int64_t now = ctx.clock.monotonic_ms();
  return ctx.state.store_health().note_loop_failure(error, now, unanswered_since(now)) ? LogLevel::Debug : level;
}

// The same for a retention pass, which may run on the upkeep thread.
LogLevel beside_outage(const RetentionContext& ctx, const CoreError& error, LogLevel level) {
  if (ctx.health == nullptr) return level;
  const int64_t now = ctx.clock.monotonic_ms();
  return ctx.health->note_outside_failure(error, now, unanswered_since(now)) ? LogLevel::Debug : level;
}

// The rows a retention step deleted; its failure logged under the step's
// `label` (beside the outage), as 0: the pass carries on.
uint64_t counted(const RetentionContext& ctx, std::string_view label, Result<uint64_t> outcome) {
  if (outcome) return *outcome;
  log(beside_outage(ctx, outcome.error(), LogLevel::Warn), kMaintenanceTarget,
      std::string(label) + " failed: " + outcome.error().message());
  return 0;
}

std::atomic<int64_t> liveness_window_ms{kWorkerDeadAfterMs};
std::atomic<uint32_t> dead_letter_retry_ticks{kDeadLetterRetryIntervalTicks};

constexpr const char* kPushNotSettledCode = "push.accepted_not_settled";

// Adds 1 (wrapping) and answers whether the group is due: a multiple of
// `interval`, or the wrap to 0 when the interval is 0.
bool tick(uint32_t& counter, uint32_t interval) {
  counter += 1;
  return interval == 0 ? counter == 0 : counter % interval == 0;
}

std::string ns_label(const std::optional<std::string>& ns) { return ns.value_or("default"); }

// A made-up failure result of a job the tick takes over: handled and, for
// a job of this scheduler's namespace, published like a runner's result.
// `attempt` is the claim the tick took the job over under; a time-out names
// none and fails the job's newest dispatch here, if any.
Result<void> recover_orphaned_job(MaintenanceContext& ctx, const Job& job, std::string error, bool timed_out,
                                  std::optional<AttemptIdentity> attempt = std::nullopt) {
  TaskFailure failure{job.id, std::move(error), job.task_name, 0, job.retry_count, job.max_retries, true, timed_out,
                      std::move(attempt)};
  auto handled = handle_result(ctx.results, std::move(failure));
  if (!handled) return fail(std::move(handled.error()));
  if (ctx.events != nullptr && job.ns == ctx.state.ns()) {
    ctx.events->emit_job_event(handled->outcome, handled->entry, true, job.retry_count);
    ctx.events->emit_cancelled(std::move(handled->dependents), kDependencyFailedReason);
  }
  return {};
}

void expire_pending(MaintenanceContext& ctx, int64_t now) {
  Result<uint64_t> r = ctx.events == nullptr
                           ? ctx.store.expire_pending_jobs(now)
                           : ctx.store.expire_pending_jobs_with_callback(now, [&](const std::vector<Job>& jobs) {
                               ctx.events->emit_cancelled(jobs, "expired");
                             });
  if (!r) log(beside_outage(ctx, r.error(), LogLevel::Warn), kMaintenanceTarget,
              "expire_pending_jobs error: " + r.error().message());
}

// The runs listed as past their time-out by this worker's wall clock that
// are overdue indeed: its own (dispatched here under the job's current
// attempt), whose start its own clock stamped, and the others' that the
// judge has seen running for their whole time-out on its monotonic clock
// (their starts were stamped by other clocks).
std::vector<const OverdueJob*> judged_overdue(MaintenanceContext& ctx, const std::vector<OverdueJob>& listed) {
  std::vector<const OverdueJob*> out;
  if (listed.empty()) return out;
  std::unordered_map<std::string, std::vector<uint32_t>> own;
  for (auto& [id, entry] : ctx.state.in_flight().entries()) {
    if (entry.owner == ctx.state.identity()) own[id].push_back(entry.attempt);
  }
  std::vector<RunSighting> others;
  std::unordered_map<std::string, const OverdueJob*> by_id;
  for (const OverdueJob& o : listed) {
    auto mine = own.find(o.job.id);
    if (mine != own.end() && std::ranges::find(mine->second, static_cast<uint32_t>(o.job.retry_count)) !=
                                 mine->second.end()) {
      out.push_back(&o);
      continue;
    }
    others.push_back({o.job.id, o.job.started_at.value_or(0), o.job.retry_count, o.job.timeout_ms});
    by_id.emplace(o.job.id, &o);
  }
  for (const std::string& id : ctx.judge.judge_runs(others, ctx.clock.monotonic_ms())) out.push_back(by_id.at(id));
  return out;
}

// Fails every overdue job; false when the rest of the reap group must be
// skipped.
bool fail_overdue_jobs(MaintenanceContext& ctx, int64_t now) {
  auto listed = ctx.store.list_overdue_jobs(now, ctx.state.ns());
  if (!listed) {
    log(beside_outage(ctx, listed.error(), LogLevel::Error), kSchedulerLogTarget,
        "reap error: " + listed.error().message());
    return false;
  }
  for (const OverdueJob* overdue : judged_overdue(ctx, *listed)) {
    const OverdueJob& o = *overdue;
    std::string error = "job timed out after " + std::to_string(o.job.timeout_ms) + "ms";
    if (o.settle_due) {
      SettleGuard guard{SettleGuard::Kind::DeadlinePassed, now};
      auto settled = ctx.store.settle_claim(o.job.id, guard, ctx.state.ns());
      if (!settled) {
        log(beside_outage(ctx, settled.error(), LogLevel::Warn), kMaintenanceTarget,
            "claim_settle for " + o.job.id + " error: " + settled.error().message());
        continue;
      }
      if (*settled) continue;
      error = std::string(kPushNotSettledCode) + ": the target accepted this job and never settled it within " +
              std::to_string(o.job.timeout_ms) + "ms";
    }
    if (auto r = recover_orphaned_job(ctx, o.job, std::move(error), true); !r) {
      log(beside_outage(ctx, r.error(), LogLevel::Error), kSchedulerLogTarget, "reap error: " + r.error().message());
      return false;
    }
  }
  return true;
}

// Takes over and fails, one attempt like a dead worker's job, each running
// job of `listed` that has no execution claim at all (an empty owner) and
// that the judge has seen so, unchanged, for a whole liveness window: its
// claim was released while it stayed running (a put-back cut short), and
// no one runs it or would ever find it by its claim. Taking the claim
// first makes one worker its judge; the number taken over.
size_t take_over_claimless(MaintenanceContext& ctx, const std::vector<OrphanedJob>& listed) {
  std::vector<RunSighting> sightings;
  std::unordered_map<std::string, const Job*> by_id;
  for (const OrphanedJob& o : listed) {
    if (!o.worker_id.empty()) continue;
    sightings.push_back({o.job.id, o.job.started_at.value_or(0), o.job.retry_count, 0});
    by_id.emplace(o.job.id, &o.job);
  }
  const int64_t window = worker_liveness_window().count();
  size_t taken = 0;
  for (const std::string& id : ctx.judge.judge_claimless(sightings, ctx.clock.monotonic_ms(), window)) {
    const Job& job = *by_id.at(id);
    auto epoch = ctx.store.claim_execution(id, ctx.state.identity());
    if (!epoch) {
      log(beside_outage(ctx, epoch.error(), LogLevel::Warn), kMaintenanceTarget,
          "claim_execution failed for " + id + ": " + epoch.error().message());
      continue;
    }
    if (!*epoch) continue;  // someone holds it now
    ++taken;
    AttemptIdentity attempt = ctx.state.register_in_flight(id, job.task_name, job.queue,
                                                           static_cast<uint32_t>(job.retry_count), **epoch,
                                                           job.metadata);
    auto r = recover_orphaned_job(ctx, job, "job was left running without an owner; recovering it", false,
                                  std::move(attempt));
    if (!r) {
      log(beside_outage(ctx, r.error(), LogLevel::Warn), kMaintenanceTarget,
          "recover_orphaned_jobs: handle_result failed for " + id + ": " + r.error().message());
      // This worker's claim now: it goes back to pending with it released.
      ctx.state.note_unreturned(id, ResultFence{ctx.state.identity(), job.retry_count, **epoch});
    }
  }
  return taken;
}

// Takes over and fails the running jobs of this run's scope whose claim's
// owner is none of `live`; the number taken over. A job's owner is a worker
// of the job's namespace: the same id in another namespace is another
// worker. A run of a namespace reads its own jobs only, so the store is
// asked with the ids live in it. A run of the default scope reads the jobs
// of every namespace (its reads carry no namespace term): the store is
// asked with the ids live in the default namespace, and a job it answers
// whose owner is live in the job's own namespace is left to that owner.
size_t take_over_orphans(MaintenanceContext& ctx, const std::set<WorkerName>& live,
                         std::map<std::string, size_t>* by_owner = nullptr) {
  const std::string& self = ctx.state.identity();
  std::vector<std::string> scope_live;
  for (const auto& [ns, id] : live) {
    if (ns == ctx.state.ns()) scope_live.push_back(id);
  }
  // No claim has an empty owner (a scheduler refuses an empty worker id),
  // and it keeps the list from being empty, which the store reads as no one
  // to judge.
  if (scope_live.empty()) scope_live.emplace_back();
  auto orphans = ctx.store.recover_orphaned_jobs(scope_live, ctx.state.ns());
  if (!orphans) {
    log(beside_outage(ctx, orphans.error(), LogLevel::Warn), kMaintenanceTarget,
        "recover_orphaned_jobs error: " + orphans.error().message());
    return 0;
  }
  size_t taken = take_over_claimless(ctx, *orphans);
  for (const OrphanedJob& o : *orphans) {
    if (o.worker_id.empty()) continue;  // claimless: judged above
    if (live.contains(WorkerName{o.job.ns, o.worker_id})) continue;
    auto epoch = ctx.store.reclaim_execution(o.job.id, o.worker_id, self);
    if (!epoch) {
      log(beside_outage(ctx, epoch.error(), LogLevel::Warn), kMaintenanceTarget,
          "reclaim_execution failed for " + o.job.id + ": " + epoch.error().message());
      continue;
    }
    // Another worker took it over first.
    if (!*epoch) continue;
    ++taken;
    if (by_owner != nullptr) ++(*by_owner)[o.worker_id];
    AttemptIdentity attempt = ctx.state.register_in_flight(
        o.job.id, o.job.task_name, o.job.queue, static_cast<uint32_t>(o.job.retry_count), *epoch, o.job.metadata);
    auto r = recover_orphaned_job(ctx, o.job, "worker " + o.worker_id + " died; recovering in-flight job", false,
                                  std::move(attempt));
    if (!r) {
      log(beside_outage(ctx, r.error(), LogLevel::Warn), kMaintenanceTarget,
          "recover_orphaned_jobs: handle_result failed for " + o.job.id + ": " + r.error().message());
      // The claim is this worker's now, and this worker's claims are never
      // orphans: the job would stay running until it stops. Handed back to
      // the dead owner, it is an orphan again for the next tick; if even
      // that fails, the supervisor puts it back to pending. (A claim taken
      // from this worker's own predecessor stays with this id either way.)
      auto back = ctx.store.reclaim_execution(o.job.id, self, o.worker_id);
      if (!back || o.worker_id == self) {
        ctx.state.note_unreturned(o.job.id, ResultFence{self, o.job.retry_count, std::nullopt});
      }
    }
  }
  return taken;
}

// Judges the registry and takes over the running jobs of workers that
// stopped beating. With `only_on_news`, the store's claims are read only
// when the judge found someone dead or a worker left the registry since
// the last look (the cheap look between two reaps); else always, which
// also takes over the claims of owners that were never registered.
void recover_orphans(MaintenanceContext& ctx, MaintenanceCounters& counters, bool only_on_news) {
  const std::string& self = ctx.state.identity();
  auto beats = ctx.store.list_worker_beats();
  if (!beats) {
    log(beside_outage(ctx, beats.error(), LogLevel::Warn), kMaintenanceTarget,
        "recover_orphaned_jobs error: " + beats.error().message());
    return;
  }
  // Registered and not judged dead: live. A claim of an owner that is not
  // registered at all is an orphan at once.
  const int64_t mono = ctx.clock.monotonic_ms();
  const int64_t window = worker_liveness_window().count();
  const std::vector<WorkerBeat> dead = ctx.judge.judge_workers(*beats, mono, window);
  std::set<WorkerName> registered;
  for (const WorkerBeat& b : *beats) registered.insert(worker_name(b));
  bool someone_left = false;
  for (const WorkerName& w : counters.registered) someone_left = someone_left || !registered.contains(w);
  counters.registered = std::move(registered);
  if (only_on_news && dead.empty() && !someone_left) return;
  // After its own heartbeats lapsed, the others' may have too: no one is
  // taken for dead until they have had a liveness window to beat again.
  // (The judge watched meanwhile: what it saw change stays live.)
  if (ctx.reap_gate != nullptr && !ctx.reap_gate->may_reap(mono, window)) {
    log_debug(kMaintenanceTarget, "orphan recovery held: this worker's own heartbeats lapsed lately");
    return;
  }
  std::set<WorkerName> live = counters.registered;
  for (const WorkerBeat& d : dead) live.erase(worker_name(d));
  // This worker may not have beaten yet (or its heartbeat thread lags), but
  // it is running this tick: its own claims are never orphans. Unless its
  // beats found its entry recorded by another process: that process took
  // the id over (and this one's claims with it), and the id is judged by
  // its entry as any other.
  if (ctx.reap_gate == nullptr || !ctx.reap_gate->entry_lost()) live.insert(WorkerName{ctx.state.ns(), self});
  take_over_orphans(ctx, live);
}

void run_reap_group(MaintenanceContext& ctx, MaintenanceCounters& counters) {
  const int64_t now = ctx.clock.now_ms();
  expire_pending(ctx, now);
  // Judged on the store's clock, not this worker's: a worker whose clock
  // runs ahead takes no live lock from its holder.
  if (auto r = ctx.store.reap_expired_locks(); !r) {
    log(beside_outage(ctx, r.error(), LogLevel::Warn), kMaintenanceTarget,
        "reap_expired_locks error: " + r.error().message());
  }
  if (auto r = ctx.store.purge_execution_claims(sat_sub(now, kExecutionClaimPurgeAgeMs)); !r) {
    log(beside_outage(ctx, r.error(), LogLevel::Warn), kMaintenanceTarget,
        "purge_execution_claims error: " + r.error().message());
  }
  if (!fail_overdue_jobs(ctx, now)) return;
  recover_orphans(ctx, counters, false);
}

Result<int64_t> next_run_of(const PeriodicEntry& entry, int64_t now) {
  return entry.timezone ? next_cron_run_in_timezone(entry.cron_expr, now, *entry.timezone)
                        : next_cron_run(entry.cron_expr, now);
}

// A schedule whose every fire time now lies behind (a year field whose last
// year has passed) has just fired its last run. Left due, it would fire
// again on every periodic tick once that run's job had finished: the run is
// recorded and the schedule disabled, which its listing shows.
void finish_periodic(MaintenanceContext& ctx, const PeriodicEntry& entry, int64_t now, const CoreError& why) {
  if (auto r = ctx.store.update_periodic_schedule(entry.name, entry.next_run, now, entry.next_run, entry.ns); !r) {
    log(beside_outage(ctx, r.error(), LogLevel::Error), kMaintenanceTarget,
        "failed to update schedule for '" + entry.name + "': " + r.error().message());
    return;
  }
  if (auto r = ctx.store.set_periodic_enabled(entry.name, false, entry.ns); !r) {
    log(beside_outage(ctx, r.error(), LogLevel::Error), kMaintenanceTarget,
        "failed to disable periodic task '" + entry.name + "': " + r.error().message());
    return;
  }
  log_warn(kMaintenanceTarget, "periodic task '" + entry.name + "' has run for the last time (" + why.message() +
                                   "): disabled");
}

void fire_periodic(MaintenanceContext& ctx, const PeriodicEntry& entry, int64_t now) {
  // The key names the scheduled run, not this tick: every worker that sees
  // the same due run makes the same key, and the unique enqueue keeps one.
  EnqueueRequest request = build_periodic_enqueue(entry, now, periodic_unique_key(entry, entry.next_run));
  auto enqueued = gate_enqueue_unique(ctx.store, request);
  if (!enqueued) {
    log(beside_outage(ctx, enqueued.error(), LogLevel::Error), kMaintenanceTarget,
        "failed to enqueue periodic task '" + entry.name + "': " + enqueued.error().message());
    return;
  }
  // A run whose key a live job still holds made nothing new to announce,
  // nor did one the quota gate shed: its job went straight to the dead
  // letters.
  const bool shed = enqueued->job.status == JobStatus::Dead;
  if (ctx.events != nullptr && !enqueued->already_existed && !shed && enqueued->job.ns == ctx.state.ns()) {
    const Job& job = enqueued->job;
    ctx.events->emit_enqueued(job.id, job.queue, job.task_name, job.payload);
  }
  auto next = next_run_of(entry, now);
  if (!next && is_no_next_run(next.error(), entry.cron_expr)) {
    finish_periodic(ctx, entry, now, next.error());
    return;
  }
  if (!next) {
    // The schedule stays as it is, so the entry keeps firing (and logging)
    // rather than falling silent.
    log(beside_outage(ctx, next.error(), LogLevel::Error), kMaintenanceTarget,
        "failed to compute next run for '" + entry.name + "': " + next.error().message());
    return;
  }
  if (auto r = ctx.store.update_periodic_schedule(entry.name, entry.next_run, now, *next, entry.ns); !r) {
    log(beside_outage(ctx, r.error(), LogLevel::Error), kMaintenanceTarget,
        "failed to update schedule for '" + entry.name + "': " + r.error().message());
  }
}

bool run_periodic_group(MaintenanceContext& ctx) {
  const int64_t now = ctx.clock.now_ms();
  auto due = ctx.store.list_due_periodic(now, ctx.state.ns());
  if (!due) {
    log(beside_outage(ctx, due.error(), LogLevel::Error), kSchedulerLogTarget,
        "periodic check error: " + due.error().message());
    return false;
  }
  for (const PeriodicEntry& entry : *due) fire_periodic(ctx, entry, now);
  return true;
}

std::optional<int64_t> cutoff_of(std::optional<int64_t> window, int64_t now) {
  if (!window) return std::nullopt;
  return sat_sub(now, *window);
}

// Trims every namespace whose stored quota caps its archived or dead-letter
// rows; the rows removed.
uint64_t trim_over_row_quotas(const RetentionContext& ctx) {
  auto settings = ctx.store.list_settings();
  if (!settings) {
    log(beside_outage(ctx, settings.error(), LogLevel::Warn), kMaintenanceTarget,
        "listing namespace quotas failed: " + settings.error().message());
    return 0;
  }
  uint64_t trimmed = 0;
  for (const auto& [key, value] : *settings) {
    const auto quota_key = parse_quota_key(key);
    if (!quota_key) continue;
    auto quota = parse_namespace_quota(value);
    if (!quota) {
      log(beside_outage(ctx, quota.error(), LogLevel::Warn), kMaintenanceTarget,
          "namespace " + ns_label(quota_key->ns) + ": skipping row quotas, " + quota.error().message());
      continue;
    }
    RetentionPasses& p = ctx.passes;
    if (quota->max_archived_rows) {
      trimmed += counted(ctx, "trim_archived_over", p.trim_archived_over(quota_key->ns, *quota->max_archived_rows));
    }
    if (quota->max_dead_rows) {
      trimmed += counted(ctx, "trim_dead_over", p.trim_dead_over(quota_key->ns, *quota->max_dead_rows));
    }
  }
  return trimmed;
}

void run_retention_group(MaintenanceContext& ctx) {
  if (ctx.retention == nullptr) return;
  if (ctx.upkeep != nullptr) {
    ctx.upkeep->request();
    return;
  }
  run_retention_pass(RetentionContext{ctx.store, ctx.state.identity(), ctx.state.ns(), ctx.clock, ctx.settings,
                                      *ctx.retention, ctx.latch, &ctx.state.store_health()});
}

// Work that load shedding, a rate limit or a quota dropped stays dropped:
// retrying it would only bring back the overload it was dropped for.
bool dropped_by_admission(const std::optional<std::string>& error) {
  if (!error) return false;
  for (std::string_view prefix : {"codel:", "rate_limit:", "quota:"}) {
    if (error->starts_with(prefix)) return true;
  }
  return false;
}

void run_dead_letter_retry_group(MaintenanceContext& ctx) {
  const MaintenanceSettings& m = ctx.settings;
  const int64_t now = ctx.clock.now_ms();
  const int64_t cutoff = sat_sub(now, *m.dlq_auto_retry_delay_ms);
  auto entries = ctx.store.list_dead_for_auto_retry(cutoff, m.dlq_auto_retry_max, ctx.state.ns(),
                                                    ctx.state.queues(), kDeadLetterRetryBatch);
  if (!entries) {
    log(beside_outage(ctx, entries.error(), LogLevel::Error), kSchedulerLogTarget,
        "dlq auto-retry error: " + entries.error().message());
    return;
  }
  uint64_t retried = 0;
  for (const DeadJobSummary& entry : *entries) {
    if (dropped_by_admission(entry.error)) continue;
    auto job_id = ctx.store.retry_dead(entry.id, ctx.state.ns());
    if (!job_id) {
      log(beside_outage(ctx, job_id.error(), LogLevel::Warn), kMaintenanceTarget,
          "dlq auto-retry failed for " + entry.id + ": " + job_id.error().message());
      continue;
    }
    log_info(kMaintenanceTarget, "dlq auto-retry: " + entry.id + " -> " + *job_id + " (attempt " +
                                     std::to_string(int64_t{entry.dlq_retry_count} + 1) + "/" +
                                     std::to_string(m.dlq_auto_retry_max) + ")");
    if (ctx.events != nullptr && entry.ns == ctx.state.ns()) {
      ctx.events->emit_enqueued(*job_id, entry.queue, entry.task_name, entry.payload);
    }
    ++retried;
  }
  if (retried > 0) log_info(kMaintenanceTarget, "dlq auto-retry: retried " + std::to_string(retried) + " entries");
}

}  // namespace

std::chrono::milliseconds worker_liveness_window() { return std::chrono::milliseconds(liveness_window_ms.load()); }

void set_worker_liveness_window(std::chrono::milliseconds window) { liveness_window_ms.store(window.count()); }

uint32_t dead_letter_retry_interval() { return dead_letter_retry_ticks.load(); }

void set_dead_letter_retry_interval(uint32_t ticks) { dead_letter_retry_ticks.store(ticks); }

EffectiveRetention effective_retention(const MaintenanceSettings& settings, const std::optional<std::string>& ns,
                                       int64_t now_ms) {
  EffectiveRetention doc;
  doc.windows = effective_retention_windows(settings.retention, settings.result_ttl_ms);
  doc.enabled = doc.windows.any_present();
  doc.defaulted = !settings.retention && !settings.result_ttl_ms;
  doc.ns = ns_label(ns);
  doc.reported_at = now_ms;
  return doc;
}

RetentionPassOutcome run_retention_pass(const RetentionContext& ctx) {
  auto held = ctx.store.hold_lock(kRetentionLockName, ctx.identity, kRetentionLockTtlMs);
  if (!held) {
    log(beside_outage(ctx, held.error(), LogLevel::Warn), kMaintenanceTarget,
        "retention election failed: " + held.error().message());
    return {};
  }
  if (!*held) return {};
  const int64_t now = ctx.clock.now_ms();
  const EffectiveRetention doc = effective_retention(ctx.settings, ctx.ns, now);
  const RetentionWindows& w = doc.windows;
  RetentionPasses& p = ctx.passes;
  if (doc.defaulted && !ctx.latch.defaults_logged.exchange(true)) p.log_defaults(doc.ns, w, now);
  if (auto r = p.publish(doc, ctx.ns); !r) {
    log(beside_outage(ctx, r.error(), LogLevel::Warn), kMaintenanceTarget,
        "publishing the retention windows failed: " + r.error().message());
  }
  const uint64_t completed =
      counted(ctx, "purge_completed_with_ttl", p.purge_completed(cutoff_of(w.archived_jobs_ttl_ms, now)));
  const uint64_t dead = counted(ctx, "purge_dead_with_ttl", p.purge_dead(cutoff_of(w.dead_letter_ttl_ms, now)));
  const uint64_t errors =
      w.job_errors_ttl_ms ? counted(ctx, "purge_job_errors", p.purge_job_errors(sat_sub(now, *w.job_errors_ttl_ms)))
                          : 0;
  const uint64_t metrics =
      w.task_metrics_ttl_ms ? counted(ctx, "purge_metrics", p.purge_metrics(sat_sub(now, *w.task_metrics_ttl_ms)))
                            : 0;
  const uint64_t logs =
      w.task_logs_ttl_ms ? counted(ctx, "purge_task_logs", p.purge_task_logs(sat_sub(now, *w.task_logs_ttl_ms))) : 0;
  const uint64_t topics = counted(ctx, "purge_topic_messages", p.purge_topic_messages(now));
  const uint64_t over_quota = trim_over_row_quotas(ctx);
  const uint64_t deleted = completed + dead + errors + metrics + logs + topics + over_quota;
  if (deleted != 0) {
    log_info(kMaintenanceTarget, "auto-cleanup: purged " + std::to_string(completed) + " completed, " +
                                     std::to_string(dead) + " dead, " + std::to_string(errors) + " errors, " +
                                     std::to_string(metrics) + " metrics, " + std::to_string(logs) + " logs, " +
                                     std::to_string(topics) + " topic messages, " + std::to_string(over_quota) +
                                     " over namespace row quotas");
  }
  return RetentionPassOutcome{deleted, topics >= static_cast<uint64_t>(kTopicPurgePassLimit), true};
}

void leave_retention_election(const Storage& store, const std::string& identity) {
  if (auto left = store.release_lock(kRetentionLockName, identity); !left) {
    log_debug(kMaintenanceTarget, "giving up the retention lock failed: " + left.error().message());
  }
}

std::optional<QuotaKey> parse_quota_key(std::string_view key) {
  if (key == "quota:default") return QuotaKey{};
  constexpr std::string_view kPrefix = "quota:ns:";
  if (!key.starts_with(kPrefix)) return std::nullopt;
  key.remove_prefix(kPrefix.size());
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto length = parse_unsigned_decimal(key.substr(0, colon), SIZE_MAX);
  const std::string_view ns = key.substr(colon + 1);
  if (!length || *length != ns.size()) return std::nullopt;
  return QuotaKey{std::string(ns)};
}

size_t hand_back_predecessor_claims(MaintenanceContext& ctx, std::map<std::string, size_t>* by_owner) {
  auto beats = ctx.store.list_worker_beats();
  if (!beats) {
    log(beside_outage(ctx, beats.error(), LogLevel::Warn), kMaintenanceTarget,
        "handing back the claims of an earlier run failed: " + beats.error().message());
    return 0;
  }
  // Every other worker, the same id of another namespace among them.
  std::set<WorkerName> live;
  for (const WorkerBeat& b : *beats) live.insert(worker_name(b));
  live.erase(WorkerName{ctx.state.ns(), ctx.state.identity()});
  return take_over_orphans(ctx, live, by_owner);
}

bool run_maintenance(MaintenanceContext& ctx, MaintenanceCounters& counters) {
  const bool reap = tick(counters.reap, ctx.settings.reap_interval);
  // Between two reaps, a look at the registry every heartbeat period, the
  // first at once: a judge that has just started decides within two
  // periods, and a dead worker's jobs need not wait for the next reap.
  const int64_t mono = ctx.clock.monotonic_ms();
  const bool look = !reap && mono >= counters.next_liveness_look_mono;
  if (reap || look) {
    counters.next_liveness_look_mono = sat_add(mono, heartbeat_interval_ms(worker_liveness_window().count()));
  }
  const bool periodic = tick(counters.periodic, ctx.settings.periodic_interval);
  const bool retention = tick(counters.retention, ctx.settings.cleanup_interval);
  const bool dead_letter_retry = tick(counters.dead_letter_retry, dead_letter_retry_interval());
  if (reap) run_reap_group(ctx, counters);
  if (look) recover_orphans(ctx, counters, true);
  bool listed = false;
  if (periodic) listed = run_periodic_group(ctx);
  if (retention) run_retention_group(ctx);
  if (dead_letter_retry && ctx.settings.dlq_auto_retry_delay_ms) run_dead_letter_retry_group(ctx);
  return listed;
}

}  // namespace tarvon
