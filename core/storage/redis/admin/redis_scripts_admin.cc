/*
 * Packs the arguments of the Redis Lua scripts that manage jobs. For each call type, `script()`
 * picks the script through a Lua file given as template argument, and `pack()` writes the call's
 * fields into a `ScriptArgs`. The scripts read by position, so the order of writes is a contract
 * with each script's header. Sections of varying length come last or follow a count, and the two
 * bulk calls delegate each job to an element type with its own `pack()`.
 */
#include "core/storage/redis/admin/redis_scripts_admin.h"

#include "core/records/job.h"
#include "core/storage/redis/keys/redis_keys.h"

namespace tarvon {

namespace redis_lua {
// A namespace-scope const is local to its file by default; `extern` makes these names refer to
// definitions shared with other files.
extern const LuaFile progress_patch, cancel_flag, release_forgotten, hold_ready, cancel_jobs, end_pending;
}  // namespace redis_lua

const StoreScript& ProgressPatchCall::script() {
  return store_script<redis_lua::progress_patch>();
}

void ProgressPatchCall::pack(ScriptArgs& out) const {
  out.key("job", job);
  out.arg("progress", progress);
}

const StoreScript& CancelFlagCall::script() {
  return store_script<redis_lua::cancel_flag>();
}

void CancelFlagCall::pack(ScriptArgs& out) const {
  out.key("job", job);
  out.key("running", running);
  out.key("cancel_requested", cancel_requested);
  out.arg("id", id);
}

const StoreScript& ReleaseForgottenCall::script() {
  return store_script<redis_lua::release_forgotten>();
}

void ReleaseForgottenCall::pack(ScriptArgs& out) const {
  out.arg("prefix", prefix);
  out.arg("id", id);
  out.arg("now", now);
  out.arg("pending_word", std::string(job_status_document_word(JobStatus::Pending)));
  // Last because its length varies and no count is written for it here.
  out.list("dependents...", dependents);
}

const StoreScript& HoldReadyCall::script() {
  return store_script<redis_lua::hold_ready>();
}

void HoldReadyCall::pack(ScriptArgs& out) const {
  out.arg("prefix", prefix);
  out.arg("pending_word", std::string(job_status_document_word(JobStatus::Pending)));
  out.arg("now", now);
  out.arg("hold_until", hold_until);
  // The flag keeps an absent namespace apart from an empty one: both pack "" as `ns`, but only the
  // absent one packs a false flag.
  out.flag("ns_given", ns.has_value());
  out.arg("ns", ns.value_or(""));
  out.list("ids...", ids);
}

const StoreScript& CancelJobsCall::script() {
  return store_script<redis_lua::cancel_jobs>();
}

void CancelJobsCall::pack(ScriptArgs& out) const {
  out.arg("pending", pending);
  out.arg("pending_word", std::string(job_status_document_word(JobStatus::Pending)));
  out.arg("cancelled_word", std::string(job_status_document_word(JobStatus::Cancelled)));
  out.arg("now", now);
  out.arg("held", held);
  out.arg("move_count", static_cast<int64_t>(moves.size()));
  out.elements("moves...", [&] {
    for (const CancelMove& m : moves) {
      // `keys` is dereferenced for each move with no fallback, so it must be set whenever `moves`
      // has entries.
      CancelMoveElement{.id = m.id,
                        .job = keys->job(m.id),
                        .archived = keys->archived(m.id),
                        .error = m.error_json,
                        .waiting = m.waiting,
                        .commands = m.commands}
          .pack(out);
    }
  });
}

// Two lists of varying length sit in one element, so each follows its count. With two waiting ids
// and one command, the order is the four fields, 2, the two ids, 1, then the command.
void CancelMoveElement::pack(ScriptArgs& out) const {
  out.arg("id", id);
  out.arg("job", job);
  out.arg("archived", archived);
  out.arg("error", error);
  out.arg("waiting_count", static_cast<int64_t>(waiting.size()));
  out.list("waiting...", waiting);
  out.arg("command_count", static_cast<int64_t>(commands.size()));
  out.commands("commands...", commands);
}

const StoreScript& EndPendingCall::script() {
  return store_script<redis_lua::end_pending>();
}

void EndPendingCall::pack(ScriptArgs& out) const {
  // A packer recorded for its names has no store: its keys are of no prefix.
  static const RedisKeys unprefixed("");
  const RedisKeys* keys = this->keys ? this->keys : &unprefixed;
  // An empty id yields the part of the key that precedes the id, so one argument serves every job
  // on the page.
  const std::string job_at = keys->job("");
  out.arg("job_at", job_at);
  out.arg("archived_at", keys->archived(""));
  // The blocked_by set's key is the document's with this after it.
  out.arg("blocked_by_after", keys->job_blocked_by("").substr(job_at.size()));
  out.arg("steps_at", keys->job_steps(""));
  out.arg("exec_claim_at", keys->exec_claim(""));
  out.arg("pending", keys->status_set(JobStatus::Pending));
  out.arg("pending_word", std::string(job_status_document_word(JobStatus::Pending)));
  out.arg("cancelled_word", std::string(job_status_document_word(JobStatus::Cancelled)));
  out.arg("now", now);
  out.arg("error_text", error_text);
  out.arg("held", keys->jobs_held());
  out.arg("cancelled", keys->archived_status_set(JobStatus::Cancelled));
  out.arg("jobs_all", keys->jobs_all());
  out.arg("archived_all", keys->archived_all());
  out.arg("exec_claims_by_time", keys->exec_claims_by_time());
  out.arg("cancel_requested", keys->cancel_requested());
  out.arg("group_count", static_cast<int64_t>(groups.size()));
  out.arg("job_count", static_cast<int64_t>(jobs.size()));
  std::vector<std::string> group_keys;
  // Seven keys per group, flattened: group 1 fills indexes 0 to 6 and group 2 starts at 7. A key
  // added to the list below changes this stride, and the script's reading must change with it.
  group_keys.reserve(7 * groups.size());
  for (const EndPendingGroup& g : groups) {
    for (const std::string* k : {&g.by_queue, &g.by_task, &g.by_ns, &g.archived_by_queue, &g.archived_by_ns,
                                 &g.claim_ready, &g.claim_scheduled}) {
      group_keys.push_back(*k);
    }
  }
  out.list("groups...", std::move(group_keys));
  out.elements("jobs...", [&] {
    for (const EndPendingJob& j : jobs) {
      // The element's `commands` is a span over the job's own vector, so the commands are not
      // copied into it.
      EndPendingElement{.id = j.id, .group = j.group, .expected = j.expected, .ended = j.ended, .commands = j.commands}
          .pack(out);
    }
  });
}

void EndPendingElement::pack(ScriptArgs& out) const {
  out.arg("id", id);
  out.arg("group", group);
  // Written even when empty, so that the fields after them keep their positions.
  out.arg("expected", expected);
  out.arg("ended", ended);
  out.arg("command_count", static_cast<int64_t>(commands.size()));
  out.commands("commands...", commands);
}

}  // namespace tarvon
