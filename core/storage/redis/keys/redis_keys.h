// The Redis key space: every key and channel of the store is its prefix
// followed by parts joined by ":", and every part that carries a namespace
// carries its segment: the namespace's byte length in decimal, ":", and the
// namespace ("7:billing"), or "-" for the default namespace. The length keeps
// a namespace holding ":" from running into the parts after it.
//
// Parts are copied as given, without escaping or checks: an empty part gives
// "::" or a trailing ":". An id part could therefore address another key
// family ("<id>:dependents" in "job:<id>:dependents", "all" in
// "archived:all"): the store writes only ids in their 36-character form,
// and its operations answer an id that addresses_another_key as an unknown
// one before any key is built from it.
//
// Lua scripts that build keys on the server from prefixes passed as
// arguments must produce the same bytes as these builders.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/job.h"

namespace tarvon {

// "<bytes>:<namespace>", or "-" for the default namespace.
std::string namespace_segment(const std::optional<std::string>& ns);

// A worker as the registry set lists it: its namespace segment, ":", its id.
std::string worker_member(const std::optional<std::string>& ns, std::string_view id);
// A registry member read back (namespace, id); none for a text that is not
// one.
struct WorkerMember {
  std::optional<std::string> ns;
  std::string id;
};
std::optional<WorkerMember> parse_worker_member(std::string_view member);

// The pending-queue score: (1000 - priority clamped to 0..999) * 10^13 +
// scheduled_at, in saturating 64-bit arithmetic (a far-future scheduled_at
// pins at the top instead of wrapping), then as a double. Lowest is claimed
// first.
double queue_score(int32_t priority, int64_t scheduled_at);

class RedisKeys {
 public:
  explicit RedisKeys(std::string prefix) : prefix_(std::move(prefix)) {}

  const std::string& prefix() const { return prefix_; }

  // The prefix, then the parts joined by ":"; the prefix alone for none.
  std::string make_key(std::initializer_list<std::string_view> parts) const;

  // Whether `id`, put where an id part stands (job, archived, dlq,
  // job_errors, job_steps, exec_claim, claim_settle), could give a key of
  // another family: an empty text, a text holding ":", or a word that some
  // family puts right after one of those prefixes ("all", "expiry"). A key
  // family added under one of those prefixes adds its word here.
  static bool addresses_another_key(std::string_view id);

  // ---- Live jobs. ----
  std::string job(std::string_view id) const { return make_key({"job", id}); }
  std::string job_depends_on(std::string_view id) const { return make_key({"job", id, "depends_on"}); }
  std::string job_dependents(std::string_view id) const { return make_key({"job", id, "dependents"}); }
  std::string job_errors(std::string_view id) const { return make_key({"job_errors", id}); }
  std::string job_steps(std::string_view id) const { return make_key({"job_steps", id}); }
  std::string status_set(JobStatus s) const;
  // The claim indexes of one scope: a namespace's (or the default
  // namespace's) jobs on one queue, under "claim:<namespace segment>:<queue
  // byte length>:<queue>:". "scheduled" holds the scope's pending jobs not
  // yet due that wait for nothing, by scheduled_at; "ready:<task>" a task's
  // due pending jobs that wait for nothing, by queue score (dispatch order);
  // "heads" each task with ready jobs, scored at most its best ready job's
  // score (never above it; a head above none, or a little low after a
  // removal, is mended by the next claim that meets it). A claim reads the
  // heads of the tasks it may run and merges their ready indexes, so the
  // jobs of other scopes and of held tasks cost it nothing. A job waiting
  // for a dependency is in none: its "blocked_by" set holds the
  // dependencies not yet complete, and exists only while it waits.
  std::string claim_scope(const std::optional<std::string>& ns, std::string_view queue) const;
  std::string claim_scheduled(const std::optional<std::string>& ns, std::string_view queue) const {
    return claim_scope(ns, queue) + "scheduled";
  }
  std::string claim_heads(const std::optional<std::string>& ns, std::string_view queue) const {
    return claim_scope(ns, queue) + "heads";
  }
  std::string claim_ready(const std::optional<std::string>& ns, std::string_view queue, std::string_view task) const {
    std::string key = claim_scope(ns, queue);
    key += "ready:";
    key += task;
    return key;
  }
  std::string job_blocked_by(std::string_view id) const { return make_key({"job", id, "blocked_by"}); }
  // The indexes of a queue in the key space's earlier versions, read only by
  // the upgrade: version 1's one pending index (due, future and blocked jobs
  // of every namespace together), version 2's ready index and schedule (of
  // every namespace and task together).
  std::string queue_pending_v1(std::string_view queue) const { return make_key({"queue", queue, "pending"}); }
  std::string queue_ready_v2(std::string_view queue) const { return make_key({"queue", queue, "ready"}); }
  std::string queue_scheduled_v2(std::string_view queue) const { return make_key({"queue", queue, "scheduled"}); }
  // Jobs a list cancellation holds while they wait on a dependency, by the
  // time the hold ends: released before then, such a job goes to its
  // scope's schedule at that time, not to its ready index
  // (queue_placement.lua).
  std::string jobs_held() const { return make_key({"jobs", "held"}); }
  // Live jobs with an expiry, by expires_at.
  std::string jobs_expiring() const { return make_key({"jobs", "expiring"}); }
  // Jobs with an error history, by the failed_at of its oldest entry.
  std::string jobs_with_errors() const { return make_key({"jobs", "with_errors"}); }
  std::string jobs_by_queue(std::string_view queue) const { return make_key({"jobs", "by_queue", queue}); }
  std::string jobs_by_task(std::string_view task) const { return make_key({"jobs", "by_task", task}); }
  std::string namespace_index_key(const std::optional<std::string>& ns) const;
  std::string namespace_backfill_marker() const { return make_key({"jobs", "by_ns", "backfilled"}); }
  std::string jobs_all() const { return make_key({"jobs", "all"}); }
  std::string unique_key(const std::optional<std::string>& ns, std::string_view key) const;
  std::string debounce_key(const std::optional<std::string>& ns, std::string_view key) const;
  // The debounce key of the job's group; none without a debounce key.
  std::optional<std::string> job_debounce_key(const Job& job) const;
  std::string cancel_requested() const { return make_key({"jobs", "cancel_requested"}); }
  // The layout version of the key space, set once the store's open has
  // brought the stored keys to it ("keyspace:version").
  std::string keyspace_version() const { return make_key({"keyspace", "version"}); }
  // The lease of the open's upkeep: held ten minutes by the process that
  // made it (redis_upgrade.h).
  std::string keyspace_upkeep() const { return make_key({"keyspace", "upkeep"}); }
  // The rest between two sweeps of the key space for the unique-key
  // entries of ended jobs, held by the retention pass that made the last
  // (redis_upgrade.h).
  std::string unique_sweep() const { return make_key({"keyspace", "unique_sweep"}); }

  // ---- Archive. ----
  std::string archived(std::string_view id) const { return make_key({"archived", id}); }
  std::string archived_all() const { return make_key({"archived", "all"}); }
  std::string archived_namespace_key(const std::optional<std::string>& ns) const;
  std::string archived_status_set(JobStatus s) const;
  std::string archived_by_queue(std::string_view queue) const { return make_key({"archived", "by_queue", queue}); }
  std::string archived_expiry() const { return make_key({"archived", "expiry"}); }

  // ---- Claims, coordination, records. ----
  std::string exec_claim(std::string_view id) const { return make_key({"exec_claim", id}); }
  std::string exec_claims_by_time() const { return make_key({"exec_claims", "by_time"}); }
  std::string claim_settle(std::string_view id) const { return make_key({"claim_settle", id}); }
  std::string settings() const { return make_key({"dashboard", "settings"}); }
  std::string paused_queues_key(const std::optional<std::string>& ns) const;
  std::string notify_channel(const std::optional<std::string>& ns, std::string_view queue) const;
  std::string dead_letter(std::string_view id) const { return make_key({"dlq", id}); }
  std::string dead_letters_all() const { return make_key({"dlq", "all"}); }
  std::string dead_letter_namespace_key(const std::optional<std::string>& ns) const;

  // ---- The worker registry (redis_workers.cc). ----
  // A worker is named by its namespace and its id: its hash is
  // "worker:<namespace segment>:<id>", and the registry set holds
  // "<namespace segment>:<id>" of each (worker_member), the hash's key
  // after "worker:".
  std::string worker(const std::optional<std::string>& ns, std::string_view id) const {
    return make_key({"worker", namespace_segment(ns), id});
  }
  std::string workers_registry() const { return make_key({"workers", "registry"}); }
  // Layout version 3 named a worker by its id alone: "worker:<id>", listed
  // in "workers:all" (the upgrade moves them).
  std::string worker_v3(std::string_view id) const { return make_key({"worker", id}); }
  std::string workers_all_v3() const { return make_key({"workers", "all"}); }

  // ---- Lists of keys, in the order of their inputs. ----
  std::vector<std::string> job_keys(const std::vector<std::string>& ids) const;
  std::vector<std::string> claim_settle_keys(const std::vector<std::string>& ids) const;
  std::vector<std::string> dead_letter_keys(const std::vector<std::string>& ids) const;
  std::vector<std::string> metric_keys(const std::vector<std::string>& ids) const;
  std::vector<std::string> task_log_keys(const std::vector<std::string>& ids) const;
  std::vector<std::string> notify_channels(const std::optional<std::string>& ns,
                                           const std::vector<std::string>& queues) const;

 private:
  std::string prefix_;
};

}  // namespace tarvon
