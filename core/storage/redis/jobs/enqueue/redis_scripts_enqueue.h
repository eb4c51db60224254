// The Lua scripts that store a new job on Redis, one packer each: enqueue
// with a unique key, the unique-key lookup and release, the debounced
// enqueue's lookup, insert and slide, and a batch's slices.
//
// Each script's text is in the .lua file of the same name in this folder,
// its KEYS and ARGV listed by name in the file's header in the order
// pack() writes them (store_script.h, script_args.h). The shared Lua they
// rest on: dependency_state.lua, dependency_test.lua, store_new_job.lua,
// unique_holder.lua and debounce_pick.lua here, and the job road's
// run_packed_commands.lua and queue_placement.lua (redis_scripts_jobs.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/redis/redis_conn.h"
#include "core/records/job.h"
#include "core/storage/redis/jobs/redis_scripts_jobs.h"
#include "core/storage/redis/keys/redis_keys.h"
#include "core/storage/redis/script_args.h"
#include "core/storage/redis/store_script.h"

namespace tarvon {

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

// unique/unique_lookup.lua: the holder's document, or nil.
struct UniqueLookupCall {
  [[no_unique_address]] NamedFields<UniqueLookupCall> by_name = {};
  static const StoreScript& script();
  std::string unique_entry;
  std::string job_prefix;
  void pack(ScriptArgs& out) const;
};

// unique/unique_release.lua: each entry deleted only while it names its
// job, ids[i] that of entries[i].
struct UniqueReleaseCall {
  [[no_unique_address]] NamedFields<UniqueReleaseCall> by_name = {};
  static const StoreScript& script();
  std::vector<std::string> entries;
  std::vector<std::string> ids;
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

// enqueue/debounce/debounce_lookup.lua: the scan alone.
struct DebounceLookupCall {
  [[no_unique_address]] NamedFields<DebounceLookupCall> by_name = {};
  static const StoreScript& script();
  std::string index;
  DebounceScan scan;
  void pack(ScriptArgs& out) const;
};

// enqueue/debounce/debounce_insert.lua: the scan, then the insert when no target was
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

// enqueue/debounce/debounce_slide.lua: the target takes its new place.
struct DebounceSlideCall {
  [[no_unique_address]] NamedFields<DebounceSlideCall> by_name = {};
  static const StoreScript& script();
  std::string job, exec_claim;
  std::string id, read_document, new_document, wake_channel;
  int64_t scheduled_at = 0, now = 0;
  std::string prefix;
  void pack(ScriptArgs& out) const;
};

// enqueue/store_batch.lua: one slice of a batch's new jobs, run inside the
// batch's transaction: its checks (`check`) or its writes. verdict: the key
// of this transaction alone where a refused check leaves its word; fresh:
// the ids the caller chose (refused when stored; sent only to a call that
// checks); staged: (staged key, job key) pairs of the documents written
// ahead; places: each new job's place and the dependencies it waits for,
// sent as the slice's distinct forms (namespace, queue, task, priority) and
// per job its id, its form's number, its time and its waits; id_sets: the
// sets every placed job enters (their ids added after the commands);
// links: members each added to many sets (after the commands); commands:
// the other writes, packed.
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
  // (entry, kind, value) triples: how the checks test the unique entries.
  std::vector<std::string> uniques;
  std::vector<std::string> staged;
  std::vector<StoreBatchPlace> places;
  // Sets every placed job of the slice enters: SADD of all their ids.
  std::vector<std::string> id_sets;
  // Per member added to many sets: the member, the count of sets and the
  // sets (SADD set member for each).
  std::vector<std::string> links;
  std::vector<RedisCommand> commands;
  void pack(ScriptArgs& out) const;
  // The EVALSHA of the slice's checks: each command only as far as the
  // checks read it (its name and key), so that the documents go to the
  // server once, with the writes.
  RedisCommand check_evalsha() const;
  // The EVALSHA of the slice's writes, their words moved out of this call
  // (its largest part): the command is built once, in place. `alone`: the
  // batch's only slice, whose one call checks and then writes (mode
  // "both"), with no check call before it.
  RedisCommand take_evalsha(bool alone = false) &&;

 private:
  // The arguments before the packed commands (the first the mode), and
  // their count; the ids the caller chose go only to a call that checks.
  void pack_head(ScriptArgs& out, std::string_view mode, size_t command_count) const;
  // How many arguments pack_head writes, at most (`checks`: with the ids).
  size_t head_words(bool checks) const;
};

}  // namespace tarvon
