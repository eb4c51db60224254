#include "core/storage/redis/admin/redis_scripts_admin.h"

#include "core/records/job.h"
#include "core/storage/redis/keys/redis_keys.h"

namespace tarvon {

namespace redis_lua {
extern const LuaFile progress_patch, cancel_flag, release_forgotten, hold_ready, cancel_jobs;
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

}  // namespace tarvon
