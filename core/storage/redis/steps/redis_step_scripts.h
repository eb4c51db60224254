// The Lua scripts of the durable-step commits on Redis, one packer each:
// run_step.lua and sleep_step.lua, over the claim guard
// (jobs/claim/claim_guard.lua) and step_rows.lua. Each script's KEYS and
// ARGV are named in its file's header, in the order its packer writes them
// (script_args.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/redis/script_args.h"
#include "core/storage/redis/store_script.h"

namespace tarvon {

// The keys and arguments both commits start with: the job's guard.
struct StepCommitHead {
  [[no_unique_address]] NamedFields<StepCommitHead> by_name = {};
  std::string job, exec_claim, claims_by_time, steps;
  std::string id, owner;
  int64_t attempt = 0, now = 0;
  std::optional<std::string> ns;
  int64_t seq = 0;
  std::string step_key;
  std::optional<int64_t> epoch;
};

struct RunStepCall {
  [[no_unique_address]] NamedFields<RunStepCall> by_name = {};
  static const StoreScript& script();
  StepCommitHead head;
  std::string step_doc;
  int64_t result_bytes = 0, count_cap = 0, byte_cap = 0;
  int64_t created_at = 0;
  void pack(ScriptArgs& out) const;
};

// The sleeping job's optional keys; due_index: where a due job goes.
struct SleepStepCall {
  [[no_unique_address]] NamedFields<SleepStepCall> by_name = {};
  static const StoreScript& script();
  StepCommitHead head;
  std::string running, pending, schedule, due_index;
  std::optional<std::string> debounce, pending_backlog, running_backlog;
  std::string step_doc;
  int64_t count_cap = 0, created_at = 0;
  bool reapply = false;
  int64_t due_score = 0, deadline = 0, job_created_at = 0;
  void pack(ScriptArgs& out) const;
};

}  // namespace tarvon
