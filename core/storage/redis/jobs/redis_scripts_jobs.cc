/*
 * Turns typed calls into the arguments of four Lua scripts that move jobs between states on Redis.
 * For each call, script() names the Lua text and pack() writes its keys and arguments by position,
 * so a line moved here without the same change in the .lua shifts what every later argument means.
 * The calls share two building blocks, the namespace pair and the pending place.
 */
#include "core/storage/redis/jobs/redis_scripts_jobs.h"

namespace tarvon {

namespace redis_lua {
extern const LuaFile guarded_move, guarded_moves, guarded_pending_move, place_pending;
}  // namespace redis_lua

namespace {

// The moves of guarded_moves.lua: their count, then each move
// (GuardedMoveElement).
void pack_guarded_moves(ScriptArgs& out, const RedisKeys* keys, std::span<const GuardedMove> moves) {
  out.arg("move_count", static_cast<int64_t>(moves.size()));
  out.elements("moves...", [&] {
    for (const GuardedMove& m : moves) {
      // keys is dereferenced only here, so it may be null only when there are no moves; the job
      // key is derived from the id.
      GuardedMoveElement{
          .id = m.id, .job = keys->job(m.id), .guard = m.guard, .read = m.read_document, .commands = m.commands}
          .pack(out);
    }
  });
}

}  // namespace

void pack_ns(ScriptArgs& out, const std::optional<std::string>& ns) {
  // The flag tells no namespace from one named "", which would otherwise pack alike.
  out.flag("ns_given", ns.has_value());
  out.arg("ns", ns.value_or(""));
}


void PendingPlace::pack(ScriptArgs& out) const {
  pack_ns(out, ns);
  out.arg("queue", queue);
  out.arg("task", task);
  out.arg("priority", int64_t{priority});
  out.arg("scheduled_at", scheduled_at);
}

PendingPlace pending_place(const Job& job) {
  return {.ns = job.ns,
          .queue = job.queue,
          .task = job.task_name,
          .priority = job.priority,
          .scheduled_at = job.scheduled_at};
}

const StoreScript& GuardedMoveCall::script() {
  return store_script<redis_lua::guarded_move>();
}

void GuardedMoveCall::pack(ScriptArgs& out) const {
  out.key("job", job);
  out.key("guard", guard);
  out.arg("id", id);
  // No document and an empty one pack alike, so an empty document cannot be demanded as a match.
  out.arg("read_document", read_document.value_or(""));
  out.arg("command_count", static_cast<int64_t>(commands.size()));
  out.commands("commands...", commands);
}

const StoreScript& GuardedMovesCall::script() {
  return store_script<redis_lua::guarded_moves>();
}

void GuardedMoveElement::pack(ScriptArgs& out) const {
  out.arg("id", id);
  out.arg("job", job);
  out.arg("guard", guard);
  out.arg("read", read);
  // Moves vary in length: with 2 and then 3 commands, the count marks where the second move's id
  // begins.
  out.arg("command_count", static_cast<int64_t>(commands.size()));
  out.commands("commands...", commands);
}

void GuardedMovesCall::pack(ScriptArgs& out) const { pack_guarded_moves(out, keys, moves); }

const StoreScript& GuardedPendingMoveCall::script() {
  return store_script<redis_lua::guarded_pending_move>();
}

void GuardedPendingMoveCall::pack(ScriptArgs& out) const {
  out.key("job", job);
  out.key("guard", guard);
  out.arg("id", id);
  out.arg("read_document", read_document.value_or(""));
  // Packed even when empty, so the later arguments keep their positions.
  out.arg("run", run);
  out.arg("run_state", run_state);
  out.arg("prefix", prefix);
  out.arg("now", now);
  place.pack(out);
  out.arg("command_count", static_cast<int64_t>(commands.size()));
  out.commands("commands...", commands);
}

const StoreScript& PlacePendingCall::script() {
  return store_script<redis_lua::place_pending>();
}

void PlacePendingCall::pack(ScriptArgs& out) const {
  out.arg("prefix", prefix);
  out.arg("now", now);
  out.arg("id", id);
  // Another field in PendingPlace::pack would shift the waits here and the command count in
  // GuardedPendingMoveCall.
  place.pack(out);
  out.list("waits...", waits);
}

}  // namespace tarvon
