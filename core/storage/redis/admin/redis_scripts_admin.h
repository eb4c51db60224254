// The Lua scripts of managing jobs on Redis, one packer each: a running
// job's progress (progress_patch.lua) and cancel flag (cancel_flag.lua),
// both over patch_member.lua, and the release of the dependents of a purged
// job (release_forgotten.lua, over the placement of jobs/), and the hold a
// list cancellation puts first on the listed jobs ready to be claimed
// (hold_ready.lua), then the scripts that end its jobs (cancel_jobs.lua),
// and the script that ends a page of a purge, revoke or expiry pass
// (end_pending.lua).
// The Redis list cancellation (redis_cancel.cc) is this folder's: its
// scripts, their packers and its limits (redis_cancel_limits.h).
//
// Each script's KEYS and ARGV are named in its file's header, in the order
// its packer writes them (script_args.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/db/redis/redis_conn.h"
#include "core/storage/redis/script_args.h"
#include "core/storage/redis/store_script.h"

namespace tarvon {

struct ProgressPatchCall {
  [[no_unique_address]] NamedFields<ProgressPatchCall> by_name = {};
  static const StoreScript& script();
  std::string job;
  int64_t progress = 0;
  void pack(ScriptArgs& out) const;
};

struct CancelFlagCall {
  [[no_unique_address]] NamedFields<CancelFlagCall> by_name = {};
  static const StoreScript& script();
  std::string job, running, cancel_requested;
  std::string id;
  void pack(ScriptArgs& out) const;
};

// Run inside the purge's transaction (EVAL of its text).
struct ReleaseForgottenCall {
  [[no_unique_address]] NamedFields<ReleaseForgottenCall> by_name = {};
  static const StoreScript& script();
  std::string prefix, id;
  int64_t now = 0;
  std::span<const std::string> dependents;
  void pack(ScriptArgs& out) const;
};

struct HoldReadyCall {
  [[no_unique_address]] NamedFields<HoldReadyCall> by_name = {};
  static const StoreScript& script();
  std::string prefix;
  int64_t now = 0;
  int64_t hold_until = 0;
  std::optional<std::string> ns;
  std::span<const std::string> ids;
  void pack(ScriptArgs& out) const;
};

class RedisKeys;

// One job of a cancel_jobs.lua script: its error as JSON text ("" keeps
// the job's own), the jobs waiting on it that the same cancellation ends
// first, and its index moves (archive_index_commands), which run once its
// document is patched and renamed to its archive key.
struct CancelMove {
  [[no_unique_address]] NamedFields<CancelMove> by_name = {};
  std::string id;
  std::string error_json;
  std::vector<std::string> waiting;
  std::vector<RedisCommand> commands;
};

// One move of cancel_jobs.lua: its fields by name, packed in the order of
// the script's ELEMENT line (the script test holds the two equal): the
// jobs waiting on it follow their count, its commands come last.
struct CancelMoveElement {
  [[no_unique_address]] NamedFields<CancelMoveElement> by_name = {};
  std::string id, job, archived, error;
  std::span<const std::string> waiting;
  std::span<const RedisCommand> commands;
  void pack(ScriptArgs& out) const;
};

// cancel_jobs.lua: one script of a list cancellation (the script's header
// tells what it ends and its reply), each move a CancelMoveElement.
struct CancelJobsCall {
  [[no_unique_address]] NamedFields<CancelJobsCall> by_name = {};
  static const StoreScript& script();
  const RedisKeys* keys = nullptr;
  std::string pending;  // the pending status set
  int64_t now = 0;
  std::string held;  // the held index (RedisKeys::jobs_held)
  std::span<const CancelMove> moves;
  void pack(ScriptArgs& out) const;
};

// One job of an end_pending.lua script: its id, its group's position from
// 1 (EndPendingCall::groups), its document as read and as it ends (both
// empty where the script is to patch it), and the moves only it makes (an
// expiry or debounce index, an archive expiry, a subscription's backlog).
struct EndPendingJob {
  [[no_unique_address]] NamedFields<EndPendingJob> by_name = {};
  std::string id;
  int64_t group = 0;
  std::string expected;
  std::string ended;
  std::vector<RedisCommand> commands;
};

// The seven keys a group of a bulk end's jobs (one queue, task and
// namespace) shares, in the order of the script's GROUP line.
struct EndPendingGroup {
  [[no_unique_address]] NamedFields<EndPendingGroup> by_name = {};
  std::string by_queue, by_task, by_ns, archived_by_queue, archived_by_ns, claim_ready, claim_scheduled;
};

// One job of end_pending.lua as packed, in the order of its ELEMENT line
// (the script test holds the two equal).
struct EndPendingElement {
  [[no_unique_address]] NamedFields<EndPendingElement> by_name = {};
  std::string id;
  int64_t group = 0;
  std::string expected;
  std::string ended;
  std::span<const RedisCommand> commands;
  void pack(ScriptArgs& out) const;
};

// end_pending.lua: one page of a bulk end (the script's header tells what
// it ends and its reply); every job ends with the one error `error_text`
// (its JSON text).
struct EndPendingCall {
  [[no_unique_address]] NamedFields<EndPendingCall> by_name = {};
  static const StoreScript& script();
  const RedisKeys* keys = nullptr;
  int64_t now = 0;
  std::string error_text;
  std::span<const EndPendingGroup> groups;
  std::span<const EndPendingJob> jobs;
  void pack(ScriptArgs& out) const;
};

}  // namespace tarvon
