// The Lua scripts of a run's outcome on Redis, one packer each: the
// completion (completion.lua), the error-history purge
// (job_errors_purge.lua) and the dead-letter move (dead_letter_move.lua),
// which moves a job into the dead-letter queue and cancels its pending
// dependents in one script, and the end of a workflow step with its run
// (step_end.lua, redis_step_end.h). job_text.lua reads and patches a job
// document without decoding its payload, for them and for the claim.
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

// One element of completion.lua: its fields by name, packed in the order of
// the script's ELEMENT line (the script test holds the two equal), then its
// commands (the archive move and what goes with it).
struct CompletionElementArgs {
  [[no_unique_address]] NamedFields<CompletionElementArgs> by_name = {};
  std::string id, job, claim;
  std::string read;                  // the document as read, from read_at on
  std::optional<int64_t> read_at;    // none: the whole document
  bool fenced = false;
  std::string owner;
  int64_t attempt = 0;
  std::optional<std::string> ns;     // the namespace the caller named
  std::optional<int64_t> epoch;
  std::string dependents;
  std::optional<std::string> staged;
  std::vector<RedisCommand> commands;
  void pack(ScriptArgs& out) const;
};

// completion.lua: element_count elements, packed as the script's shapes
// (what the elements share once, the rest per element).
struct CompletionCall {
  [[no_unique_address]] NamedFields<CompletionCall> by_name = {};
  static const StoreScript& script();
  bool all = false;
  int64_t element_count = 0;
  std::string prefix;
  int64_t now = 0;
  std::vector<CompletionElementArgs> elements;
  void pack(ScriptArgs& out) const;
};

// job_errors_purge.lua.
struct JobErrorsPurgeCall {
  [[no_unique_address]] NamedFields<JobErrorsPurgeCall> by_name = {};
  static const StoreScript& script();
  std::string job_errors, jobs_with_errors;
  int64_t cutoff = 0;
  std::string id;
  void pack(ScriptArgs& out) const;
};

// dead_letter_move.lua. reason: the dependents' error as a JSON string;
// commands: the move (the entry, its indexes, the archive move).
struct DeadLetterMoveCall {
  [[no_unique_address]] NamedFields<DeadLetterMoveCall> by_name = {};
  static const StoreScript& script();
  std::string job;
  std::string id, prefix;
  int64_t now = 0;
  std::string reason;
  std::optional<std::string> ns;
  std::string pending_set, archived_cancelled_set;
  std::span<const RedisCommand> commands;
  void pack(ScriptArgs& out) const;
};

// step_end.lua: a step of an ended run archived cancelled by `commands`
// (while it is in `guard`, its document is still `read_document` and its
// run's state is still `run_state`), its node settled as `node_end` says
// ("failed" with `node_error` while open, "skipped" while pending).
struct WorkflowStepEndCall {
  [[no_unique_address]] NamedFields<WorkflowStepEndCall> by_name = {};
  static const StoreScript& script();
  std::string job, guard, run, node;
  std::string id;
  std::string read_document;
  std::string run_state;
  std::string node_end;
  std::string node_error;
  std::span<const RedisCommand> commands;
  void pack(ScriptArgs& out) const;
};

}  // namespace tarvon
