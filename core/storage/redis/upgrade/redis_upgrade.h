// The upgrade of a Redis key space written by an earlier layout, run once
// per database by the store's open, the upkeep that any process of this
// build makes beside it, and the placement of pending jobs it rests on.
//
// The marker moves only when an older build would misread the store. The
// layout this build writes is the one version 4 describes, so it marks the
// store 4, as the previous release reads it: a fleet may run both builds at
// once and go back to the previous release process by process. An earlier
// build of this series marked the same layout 5; a store so marked is
// marked back to 4 at open (docs/stores.md gives, per marker, which builds
// share a store).
//
// Upkeep (keep_up_keyspace), what an older build can live beside and may
// undo while it runs: the cancel flags and unique-key entries of jobs no
// longer pending or running are removed (drop_ended_marks.lua, a page at a
// time; the step that ends a job under this build removes its own,
// redis_job_writes.h), and the per-namespace run index is checked and,
// where it falls behind what an older build wrote or took back, filled in
// steps bounded in work (redis_run_index.h). Each step is idempotent.
// The run index is filled at open (by one opening process in ten minutes:
// a lease under "keyspace:upkeep") and at every retention pass; the ended
// marks at the retention pass only, so the marks an older process leaves
// during a roll go too, and the open answers without waiting for them: the
// unique-key entries, which only a scan of the key space finds, once in
// kUniqueSweepRestMs (a rest under "keyspace:unique_sweep").
//
// Version 4 names a worker by its namespace and its id: its
// hash is "worker:<namespace segment>:<id>" and the registry set
// "workers:registry" lists "<namespace segment>:<id>" of each (redis_keys.h).
// Versions up to 3 named it by its id alone ("worker:<id>" in
// "workers:all"), so the workers of two namespaces under one id shared one
// entry; the upgrade moves each to its new name (worker_rekey.lua), by the
// namespace segment its hash holds.
//
// Version 3 keeps a queue's pending jobs apart by namespace,
// by task and by what can run: under "claim:<namespace segment>:<queue
// length>:<queue>:" (RedisKeys::claim_scope), the due ones that wait for
// nothing in their task's "ready:<task>" index (dispatch order) with the
// task in "heads", the later ones in "scheduled" (due time), the ones that
// wait for a dependency in neither (their "job:<id>:blocked_by" set holds
// what they wait for); it indexes the live jobs with an expiry
// ("jobs:expiring"), the error histories ("jobs:with_errors") and the
// periodic schedules ("periodic:all"), so that no road of a worker scans
// the key space. Version 2 kept a queue's due jobs of every namespace and
// task in "queue:<q>:ready" and its later ones in "queue:<q>:scheduled";
// version 1 (no marker) kept every pending job of a queue in
// "queue:<q>:pending" and had none of the three indexes.
//
// The upgrade walks the live jobs once: each pending job not yet in a claim
// index of its own is placed (blocked by the dependencies whose document,
// live or archived, is not complete; a dependency the store no longer knows
// counts as complete), and every live job with an expiry enters
// jobs:expiring; from version 1, each error history then enters
// jobs:with_errors and each periodic schedule periodic:all (one SCAN of
// the key space each, this once); the old queue indexes are deleted. Then
// the workers are moved, and "keyspace:version" is set to 4. Every step may run again (a job already
// placed is left where it is), so a failed open leaves the marker unset
// and the next open walks again, and two processes opening at once place
// each job once. The placement runs only from a version below 3. A key
// space marked with a later version than 5 is refused: this build does not
// know its layout.
//
// Thread-safe as the store is.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/redis/redis_pool.h"
#include "core/storage/redis/script_args.h"
#include "core/storage/redis/store_script.h"

namespace tarvon {

class RedisStorage;

// The layout version this build writes.
inline constexpr int kRedisKeyspaceVersion = 4;
// The marker an earlier build of this series wrote over the same layout:
// read as version 4 and marked back.
inline constexpr int kRedisKeyspaceSameLayoutVersion = 5;
// The rest after a retention pass's sweep of the key space for the
// unique-key entries of ended jobs, before the next pass sweeps again.
inline constexpr int64_t kUniqueSweepRestMs = 600'000;

// Places the live pending jobs `ids` that sit in no claim index of their
// queue (as version 1 left them, or as a test stages them): blocked, ready
// or scheduled at `now` as above, in one script run; and enters each live
// job of `ids` with an expiry in jobs:expiring. Jobs of another status, or
// gone, are left alone.
Result<void> place_unindexed_jobs(const RedisStorage& store, RedisLease& conn, const std::vector<std::string>& ids,
                                  int64_t now);

// The marker's verdict: whether the upgrade must run (absent, below 4, or
// 5 to be marked back), or the refusal of a marker this build cannot read
// or of a later layout.
Result<bool> keyspace_needs_upgrade(const std::optional<std::string>& marker, std::string_view prefix);

// The packers of the upgrade's scripts (place_unindexed.lua,
// index_errors.lua, worker_rekey.lua, drop_ended_marks.lua).
struct PlaceUnindexedCall {
  [[no_unique_address]] NamedFields<PlaceUnindexedCall> by_name = {};
  static const StoreScript& script();
  std::string prefix;
  int64_t now = 0;
  std::span<const std::string> ids;
  void pack(ScriptArgs& out) const;
};
struct IndexErrorsCall {
  [[no_unique_address]] NamedFields<IndexErrorsCall> by_name = {};
  static const StoreScript& script();
  std::string job_errors, jobs_with_errors;
  std::string id;
  void pack(ScriptArgs& out) const;
};
// drop_ended_marks.lua: of a page of jobs:cancel_requested's members and
// of unique-key entries, those whose job is no longer pending or running
// removed.
struct DropEndedMarksCall {
  [[no_unique_address]] NamedFields<DropEndedMarksCall> by_name = {};
  static const StoreScript& script();
  std::string cancel_requested, job_prefix;
  std::span<const std::string> ids;
  std::span<const std::string> entries;
  void pack(ScriptArgs& out) const;
};
// worker_rekey.lua: one worker of version 3 moved to its version 4 name.
struct WorkerRekeyCall {
  [[no_unique_address]] NamedFields<WorkerRekeyCall> by_name = {};
  static const StoreScript& script();
  std::string old_worker, workers_all, registry;
  // The key of a worker hash before its namespace segment ("<prefix>worker:").
  std::string worker_prefix;
  std::string id;
  void pack(ScriptArgs& out) const;
};

}  // namespace tarvon
