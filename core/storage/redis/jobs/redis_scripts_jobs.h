// The Lua scripts of the job road on Redis, one packer each: enqueue with
// a unique key, the unique-key lookup and release, the debounced enqueue's
// lookup, insert and slide, the claim of due jobs and of one deferred job,
// the guarded moves that the expiry archive, the outcomes and the claim's
// put-back run, and the placement step of the transactions.
//
// Each script's text is in the .lua file named beside its packer (this
// folder and enqueue/, claim/), its KEYS and ARGV listed by name in the
// file's header in the order pack() writes them (store_script.h,
// script_args.h). The shared Lua they rest on: run_packed_commands.lua,
// queue_placement.lua (the placement rule), placement_readers.lua, and for
// the scripts that store a new job enqueue/dependency_state.lua,
// dependency_test.lua, store_new_job.lua, unique_holder.lua and
// debounce_pick.lua.
//
// Every script reads and checks everything it needs before its first
// write: a Lua script is not rolled back, so an error while checking must
// leave nothing half-written. A PUBLISH inside a script is a protected call:
// a user refused PUBLISH still gets the write, the job is then found by
// the next poll.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/db/redis/redis_conn.h"
#include "core/records/job.h"
#include "core/storage/redis/keys/redis_keys.h"
#include "core/storage/redis/script_args.h"
#include "core/storage/redis/store_script.h"

namespace tarvon {

// A pending job's place as the placement rule reads it (place_pending in
// queue_placement.lua): its claim scope, task, priority and due time.
// pack() writes the six arguments placement_of_args reads.
struct PendingPlace {
  [[no_unique_address]] NamedFields<PendingPlace> by_name = {};
  std::optional<std::string> ns;
  std::string queue;
  std::string task;
  int32_t priority = 0;
  int64_t scheduled_at = 0;
  void pack(ScriptArgs& out) const;
};
PendingPlace pending_place(const Job& job);

// The keys a script that stores a new pending job takes after its first
// one (the unique entry or debounce index it checks): the document, the
// pending status set, the queue, task, all and namespace indexes, and the
// subscription backlog when the job has one.
struct NewJobKeys {
  [[no_unique_address]] NamedFields<NewJobKeys> by_name = {};
  std::string job, pending, by_queue, by_task, all, by_ns;
  std::optional<std::string> backlog;
  void pack(ScriptArgs& out) const;
};
NewJobKeys new_job_keys(const RedisKeys& k, const Job& job);

// The arguments store_new_job and the dependency test read, shared by the
// scripts that store a new job: the wake, the archive prefix and namespace
// of the dependency test, the running backlog the job leaves, the clock,
// its expiry, the key prefix, and the linking mark of a job whose
// dependencies were linked ahead of the script (redis_dependency_links.h;
// "" otherwise).
struct NewJobArgs {
  [[no_unique_address]] NamedFields<NewJobArgs> by_name = {};
  std::string wake_channel;
  int64_t wake_payload = 0;
  std::string archived_prefix;
  std::optional<std::string> ns;
  std::string running_backlog;
  int64_t now = 0;
  std::optional<int64_t> expires_at;
  std::string prefix;
  std::string linking_mark;
  void pack(ScriptArgs& out) const;
};

// The dependency triples of `job` on `deps` (its depends_on key, the
// dependency's id, the dependency's dependents key), as deps... of the
// scripts that store a new job.
std::vector<std::string> dependency_triples(const RedisKeys& k, const Job& job, const std::vector<std::string>& deps);

// enqueue/enqueue.lua: a job with a unique key stored in one step, an
// expired holder ended in it.
struct EnqueueCall {
  [[no_unique_address]] NamedFields<EnqueueCall> by_name = {};
  static const StoreScript& script();
  std::string unique_entry;
  NewJobKeys job_keys;
  std::optional<std::string> debounce;
  std::string id, document;
  int64_t created_at = 0;
  std::string job_prefix;
  NewJobArgs new_job;
  std::string holder_doc;
  std::vector<std::string> deps;
  std::vector<RedisCommand> holder_commands;
  void pack(ScriptArgs& out) const;
};

// enqueue/unique_lookup.lua: the holder's document, or nil.
struct UniqueLookupCall {
  [[no_unique_address]] NamedFields<UniqueLookupCall> by_name = {};
  static const StoreScript& script();
  std::string unique_entry;
  std::string job_prefix;
  void pack(ScriptArgs& out) const;
};

// enqueue/unique_release.lua: the entry deleted only while it names `id`.
struct UniqueReleaseCall {
  [[no_unique_address]] NamedFields<UniqueReleaseCall> by_name = {};
  static const StoreScript& script();
  std::string unique_entry;
  std::string id;
  void pack(ScriptArgs& out) const;
};

// The slide-target scan's arguments (debounce_pick.lua): how many live
// members of a debounce index it looks at.
struct DebounceScan {
  [[no_unique_address]] NamedFields<DebounceScan> by_name = {};
  std::string job_prefix, claim_prefix;
  int64_t width = 8;
  void pack(ScriptArgs& out) const;
};
DebounceScan debounce_scan(const RedisKeys& k);

// enqueue/debounce_lookup.lua: the scan alone.
struct DebounceLookupCall {
  [[no_unique_address]] NamedFields<DebounceLookupCall> by_name = {};
  static const StoreScript& script();
  std::string index;
  DebounceScan scan;
  void pack(ScriptArgs& out) const;
};

// enqueue/debounce_insert.lua: the scan, then the insert when no target was
// found. max_pending: none for no cap.
struct DebounceInsertCall {
  [[no_unique_address]] NamedFields<DebounceInsertCall> by_name = {};
  static const StoreScript& script();
  std::string index;
  NewJobKeys job_keys;
  DebounceScan scan;
  std::string id, document;
  int64_t created_at = 0;
  std::optional<int64_t> max_pending;
  NewJobArgs new_job;
  std::vector<std::string> deps;
  void pack(ScriptArgs& out) const;
};

// enqueue/debounce_slide.lua: the target takes its new place.
struct DebounceSlideCall {
  [[no_unique_address]] NamedFields<DebounceSlideCall> by_name = {};
  static const StoreScript& script();
  std::string job, exec_claim;
  std::string id, read_document, new_document, wake_channel;
  int64_t scheduled_at = 0, now = 0;
  std::string prefix;
  void pack(ScriptArgs& out) const;
};

// claim/claim_due.lua: the claim of one scope (a namespace and a queue).
// epochs: one per claim it may write (none without an owner).
struct ClaimDueCall {
  [[no_unique_address]] NamedFields<ClaimDueCall> by_name = {};
  static const StoreScript& script();
  std::string pending, running;
  std::string job_prefix, debounce_prefix;
  int64_t now = 0;
  std::optional<std::string> ns;
  int64_t budget = 0, scan = 0;
  bool lifo = false;
  std::optional<std::string> owner;
  std::string claim_prefix, claims_by_time;
  int64_t promote_cap = 0, expire_cap = 0;
  std::string prefix, queue;
  std::vector<std::string> excluded, epochs;
  void pack(ScriptArgs& out) const;
};

// claim/job_claim.lua: one deferred job claimed by its new document.
struct JobClaimCall {
  [[no_unique_address]] NamedFields<JobClaimCall> by_name = {};
  static const StoreScript& script();
  std::string job, pending, running, ready;
  std::optional<std::string> debounce;
  std::string id, new_document;
  std::optional<std::string> owner;
  std::string exec_claim, claims_by_time;
  int64_t now = 0;
  std::string epoch;
  void pack(ScriptArgs& out) const;
};

// guarded_move.lua: `commands` run only while the job is in `guard` (and
// its document is still read_document, when given).
struct GuardedMoveCall {
  [[no_unique_address]] NamedFields<GuardedMoveCall> by_name = {};
  static const StoreScript& script();
  std::string job, guard;
  std::string id;
  std::optional<std::string> read_document;
  std::span<const RedisCommand> commands;
  void pack(ScriptArgs& out) const;
};

// One element of guarded_moves: `commands` run only while job `id` is in
// the status set `guard` and its document is still exactly `read_document`.
struct GuardedMove {
  [[no_unique_address]] NamedFields<GuardedMove> by_name = {};
  std::string id;
  std::string guard;
  std::string read_document;
  std::vector<RedisCommand> commands;
};

// One move of guarded_moves.lua: its fields by name, packed in the order of
// the script's ELEMENT line (the script test holds the two equal), then its
// commands.
struct GuardedMoveElement {
  [[no_unique_address]] NamedFields<GuardedMoveElement> by_name = {};
  std::string id, job, guard, read;
  std::vector<RedisCommand> commands;
  void pack(ScriptArgs& out) const;
};

// guarded_moves.lua: several guarded moves in one run, each a
// GuardedMoveElement.
struct GuardedMovesCall {
  [[no_unique_address]] NamedFields<GuardedMovesCall> by_name = {};
  static const StoreScript& script();
  const RedisKeys* keys = nullptr;
  std::span<const GuardedMove> moves;
  void pack(ScriptArgs& out) const;
};

// guarded_pending_move.lua: the guarded move of a return to pending, then
// the job's place.
struct GuardedPendingMoveCall {
  [[no_unique_address]] NamedFields<GuardedPendingMoveCall> by_name = {};
  static const StoreScript& script();
  std::string job, guard;
  std::string id;
  std::optional<std::string> read_document;
  std::string prefix;
  int64_t now = 0;
  PendingPlace place;
  std::span<const RedisCommand> commands;
  void pack(ScriptArgs& out) const;
};

// claim/put_back_claimed.lua: a claimed job back to pending with its claim
// released, only while the attempt (owner, attempt, epoch) holds it and its
// document is still read_document; `scope` is the caller's namespace.
struct PutBackClaimedCall {
  [[no_unique_address]] NamedFields<PutBackClaimedCall> by_name = {};
  static const StoreScript& script();
  std::string job, exec_claim;
  std::string id, read_document;
  std::string owner;
  int32_t attempt = 0;
  std::optional<int64_t> epoch;
  std::optional<std::string> scope;
  std::string prefix;
  int64_t now = 0;
  PendingPlace place;
  std::span<const RedisCommand> commands;
  void pack(ScriptArgs& out) const;
};

// place_pending.lua: one job's place as a transaction step; waits: the
// dependencies it waits for.
struct PlacePendingCall {
  [[no_unique_address]] NamedFields<PlacePendingCall> by_name = {};
  static const StoreScript& script();
  std::string prefix;
  int64_t now = 0;
  std::string id;
  PendingPlace place;
  std::vector<std::string> waits;
  void pack(ScriptArgs& out) const;
};

// enqueue/store_batch.lua: one slice of a batch's new jobs, run inside the
// batch's transaction: its checks (`check`) or its writes. verdict: the key
// of this transaction alone where a refused check leaves its word; fresh:
// the ids the caller chose (refused when stored); staged: (staged key, job
// key) pairs of the documents written ahead; places: each new job's place
// and the dependencies it waits for; commands: the other writes, packed.
struct StoreBatchPlace {
  std::string id;
  PendingPlace place;
  std::vector<std::string> waits;
};
struct StoreBatchCall {
  [[no_unique_address]] NamedFields<StoreBatchCall> by_name = {};
  static const StoreScript& script();
  bool check = false;
  std::string verdict;
  std::string prefix;
  int64_t now = 0;
  std::string job_prefix, archived_prefix;
  std::vector<std::string> fresh;
  std::vector<std::string> staged;
  std::vector<StoreBatchPlace> places;
  std::vector<RedisCommand> commands;
  void pack(ScriptArgs& out) const;
  // The EVALSHA of the slice's checks: each command only as far as the
  // checks read it (its name and key), so that the documents go to the
  // server once, with the writes.
  RedisCommand check_evalsha() const;
  // The EVALSHA of the slice's writes, their words moved out of this call
  // (its largest part): the command is built once, in place.
  RedisCommand take_evalsha() &&;

 private:
  // The arguments before the packed commands, and their count.
  void pack_head(ScriptArgs& out, bool checks, size_t command_count) const;
};

}  // namespace tarvon
