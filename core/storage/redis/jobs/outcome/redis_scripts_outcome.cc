#include "core/storage/redis/jobs/outcome/redis_scripts_outcome.h"

#include "core/records/job.h"

namespace tarvon {

namespace redis_lua {
extern const LuaFile completion, job_errors_purge, dead_letter_move;
}  // namespace redis_lua

const StoreScript& CompletionCall::script() {
  return store_script<redis_lua::completion>();
}

void CompletionElementArgs::pack(ScriptArgs& out) const {
  out.arg("id", id);
  out.arg("job", job);
  out.arg("claim", claim);
  out.arg("read", read);
  out.arg("read_at", read_at ? std::to_string(*read_at) : std::string());
  out.flag("fenced", fenced);
  out.arg("owner", owner);
  out.arg("attempt", attempt);
  out.flag("ns_given", ns.has_value());
  out.arg("ns", ns.value_or(""));
  out.arg("epoch", epoch ? std::to_string(*epoch) : std::string());
  out.arg("unique_entry", unique_entry.value_or(""));
  out.arg("dependents", dependents);
  out.arg("staged", staged.value_or(""));
  out.arg("command_count", static_cast<int64_t>(commands.size()));
  out.commands("commands...", commands);
}

void CompletionCall::pack(ScriptArgs& out) const {
  out.arg("mode", all ? "all" : "each");
  out.arg("running_word", std::string(job_status_document_word(JobStatus::Running)));
  out.arg("element_count", element_count);
  out.arg("prefix", prefix);
  out.arg("now", now);
  out.arg("pending_word", std::string(job_status_document_word(JobStatus::Pending)));
  out.elements("elements...", [&] {
    for (const CompletionElementArgs& e : elements) e.pack(out);
  });
}

const StoreScript& JobErrorsPurgeCall::script() {
  return store_script<redis_lua::job_errors_purge>();
}

void JobErrorsPurgeCall::pack(ScriptArgs& out) const {
  out.key("job_errors", job_errors);
  out.key("jobs_with_errors", jobs_with_errors);
  out.arg("cutoff", cutoff);
  out.arg("id", id);
}

const StoreScript& DeadLetterMoveCall::script() {
  return store_script<redis_lua::dead_letter_move>();
}

void DeadLetterMoveCall::pack(ScriptArgs& out) const {
  out.key("job", job);
  out.arg("id", id);
  out.arg("prefix", prefix);
  out.arg("now", now);
  out.arg("reason", reason);
  out.arg("ns_given", ns ? "1" : "0");
  out.arg("ns", ns.value_or(""));
  out.arg("pending_word", std::string(job_status_document_word(JobStatus::Pending)));
  out.arg("cancelled_word", std::string(job_status_document_word(JobStatus::Cancelled)));
  out.arg("pending_set", pending_set);
  out.arg("archived_cancelled_set", archived_cancelled_set);
  out.arg("command_count", static_cast<int64_t>(commands.size()));
  out.commands("commands...", commands);
}

}  // namespace tarvon
