/*
 * Both paths here end in dead_letter_shed, which moves the job in the store and then emits events.
 * For overload, the CoDel filter picks the jobs and calls back through StoreCodelSink for each one
 * it sheds. For rate limits the caller has already chosen the job, so shed_job goes to the move
 * directly, after dropping a held claim.
 */
#include "core/scheduler/shedding.h"

#include <utility>

#include "core/scheduler/codel.h"
#include "core/base/log.h"

namespace tarvon {
namespace {

constexpr const char* kSheddingLogTarget = "tarvon_core::scheduler::poller";

// Dead-letters the job with the shed flag and publishes its events.
Result<void> dead_letter_shed(PollContext& ctx, const Job& job, const std::string& reason, const char* note) {
  auto dependents = ctx.store.move_to_dead_letter(job, reason, std::string(note), true);
  // Returning before the emits keeps a failed move from being announced as a dead job.
  if (!dependents) return fail(dependents.error());
  if (ctx.events != nullptr) {
    ctx.events->emit_dead(job, reason);
    ctx.events->emit_cancelled(std::move(*dependents), kDependencyFailedReason);
  }
  return {};
}

class StoreCodelSink final : public CodelShedSink {
 public:
  StoreCodelSink(PollContext& ctx, std::unordered_set<std::string>* shed_ids) : ctx_(ctx), shed_ids_(shed_ids) {}
  Result<void> shed(const Job& job, const std::string& reason) override {
    auto r = dead_letter_shed(ctx_, job, reason, kCodelNote);
    // The id goes in only after the move succeeded, so the set does not list a job whose
    // dead-lettering failed.
    if (r && shed_ids_ != nullptr) shed_ids_->insert(job.id);
    return r;
  }

 private:
  // Borrowed, like the set below: the sink lives on the stack of shed_overloaded_job and must not
  // outlive that call.
  PollContext& ctx_;
  std::unordered_set<std::string>* shed_ids_;
};

}  // namespace

Result<std::vector<Job>> shed_overloaded_job(PollContext& ctx, std::vector<Job> jobs, int64_t now_ms,
                                             std::unordered_set<std::string>* shed_ids) {
  StoreCodelSink sink(ctx, shed_ids);
  return ctx.state.codel().filter(std::move(jobs), now_ms, sink);
}

Result<void> shed_job(PollContext& ctx, const Job& job, const std::string& reason, bool holds_claim) {
  if (holds_claim) {
    if (auto cleared = ctx.store.clear_execution_claim(job.id, ctx.state.ns()); !cleared) {
      log_warn(kSheddingLogTarget, "failed to clear execution claim while shedding job " + job.id + ": " +
                                  cleared.error().message());
    }
  }
  // On failure this returns before the warning below, so the log reports only sheds that took
  // effect.
  if (auto shed = dead_letter_shed(ctx, job, reason, kRateLimitShedNote); !shed) return shed;
  log_warn(kSheddingLogTarget,
           "rate-limit shed " + job.id + " on queue '" + job.queue + "' (task '" + job.task_name + "')");
  return {};
}

}  // namespace tarvon
