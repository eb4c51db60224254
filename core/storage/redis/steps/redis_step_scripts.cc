/*
 * Packs the two step commits, run and sleep, into the KEYS and ARGV their Lua scripts read. Both
 * packers begin with the shared head keys and the shared head arguments, then add their own. Each
 * script names its KEYS and ARGV in order, so adding or moving a call here needs the same change
 * in the script's header.
 */
#include "core/storage/redis/steps/redis_step_scripts.h"

#include "core/base/text_forms.h"
#include "core/records/job.h"
#include "core/records/step_doc.h"

namespace tarvon {

namespace redis_lua {
extern const LuaFile run_step, sleep_step;
}  // namespace redis_lua

namespace {

void pack_keys(const StepCommitHead& h, ScriptArgs& out) {
  out.key("job", h.job);
  out.key("exec_claim", h.exec_claim);
  out.key("claims_by_time", h.claims_by_time);
  out.key("steps", h.steps);
}

void pack_args(const StepCommitHead& h, ScriptArgs& out) {
  out.arg("id", h.id);
  out.arg("owner", h.owner);
  out.arg("attempt", h.attempt);
  out.arg("now", h.now);
  out.arg("running_word", std::string(job_status_document_word(JobStatus::Running)));
  // An absent namespace and the empty one both pack as the empty text; "ns_given" further down
  // keeps them apart.
  out.arg("ns", h.ns.value_or(""));
  out.arg("seq", h.seq);
  out.arg("step_key", h.step_key);
}

// The slot of an optional key just written (0 when absent).
int64_t slot_of(const ScriptArgs& out, const std::optional<std::string>& key) {
  // Lua counts KEYS from 1, so the number of keys right after a push is that key's slot.
  return key ? static_cast<int64_t>(out.keys().size()) : 0;
}

}  // namespace

const StoreScript& RunStepCall::script() {
  return store_script<redis_lua::run_step>();
}

void RunStepCall::pack(ScriptArgs& out) const {
  pack_keys(head, out);
  pack_args(head, out);
  out.arg("step_doc", step_doc);
  out.arg("result_bytes", result_bytes);
  out.arg("count_cap", count_cap);
  out.arg("byte_cap", byte_cap);
  out.arg("kind", std::string(step_kind_word(StepKind::Run)));
  out.arg("created_at", created_at);
  // The empty text means no epoch, which keeps it distinct from an epoch of 0, sent as "0".
  out.arg("epoch", head.epoch ? format_i64_decimal(*head.epoch) : "");
  out.arg("ns_given", head.ns ? "1" : "0");
}

const StoreScript& SleepStepCall::script() {
  return store_script<redis_lua::sleep_step>();
}

void SleepStepCall::pack(ScriptArgs& out) const {
  pack_keys(head, out);
  out.key("running", running);
  out.key("pending", pending);
  out.key("schedule", schedule);
  out.key("due_index", due_index);
  out.key_if("debounce?", debounce);
  // Taken before the next key is written, because slot_of reads the current key count. On an empty
  // `out`, four head keys and four own keys put a present debounce key at slot 9.
  const int64_t debounce_slot = slot_of(out, debounce);
  out.key_if("pending_backlog?", pending_backlog);
  const int64_t pending_slot = slot_of(out, pending_backlog);
  out.key_if("running_backlog?", running_backlog);
  const int64_t running_slot = slot_of(out, running_backlog);
  pack_args(head, out);
  out.arg("step_doc", step_doc);
  out.arg("count_cap", count_cap);
  out.arg("created_at", created_at);
  out.arg("reapply", reapply ? "1" : "0");
  out.arg("pending_word", std::string(job_status_document_word(JobStatus::Pending)));
  out.arg("due_score", due_score);
  out.arg("deadline", deadline);
  out.arg("job_created_at", job_created_at);
  out.arg("debounce_slot", debounce_slot);
  out.arg("pending_backlog_slot", pending_slot);
  out.arg("running_backlog_slot", running_slot);
  out.arg("epoch", head.epoch ? format_i64_decimal(*head.epoch) : "");
  out.arg("ns_given", head.ns ? "1" : "0");
}

}  // namespace tarvon
