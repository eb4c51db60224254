// The Lua scripts of the job road on Redis that belong to no one step of
// it, one packer each: the guarded moves that the expiry archive and the
// outcomes run, the guarded return to pending, and the placement step of
// the transactions; and a pending job's place, which the placement rule
// reads wherever a job is placed. The packers of the enqueue's scripts are
// in enqueue/redis_scripts_enqueue.h, the claim's in
// claim/redis_scripts_claim.h, each beside its .lua.
//
// Each script's text is in the .lua file named beside its packer, its KEYS
// and ARGV listed by name in the file's header in the order pack() writes
// them (store_script.h, script_args.h). The shared Lua they rest on:
// run_packed_commands.lua, queue_placement.lua (the placement rule) and
// placement_readers.lua.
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

// A namespace as the scripts read it: whether one is given, then its name
// ("" for none).
void pack_ns(ScriptArgs& out, const std::optional<std::string>& ns);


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
  // A workflow step's retry: its run's hash, the move made only while its
  // state is still `run_state`; empty: no such check.
  std::string run;
  std::string run_state;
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

}  // namespace tarvon
