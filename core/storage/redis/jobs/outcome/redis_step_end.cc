/*
 * Ends a workflow step's job whose run is already over, through three functions that build on each
 * other. read_step_run finds the run from the job's metadata and reads its state, step_run_ended
 * judges that state, and end_step_of_ended_run archives the job as cancelled. The state text
 * travels along in StepRunRead and becomes part of the script's guard, so the decision and the
 * write rest on the same value.
 */
#include "core/storage/redis/jobs/outcome/redis_step_end.h"

#include <utility>
#include <vector>

#include "core/base/log.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/outcome/redis_scripts_outcome.h"
#include "core/storage/redis/jobs/redis_job_ends.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/keys/redis_workflow_keys.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_write_step.h"

namespace tarvon {

Result<std::optional<StepRunRead>> read_step_run(const RedisStorage& store, RedisLease& conn, const Job& job) {
  using Out = std::optional<StepRunRead>;
  auto node = node_of_job_metadata(job.metadata);
  if (!node || !is_workflow_run_id(node->run_id)) return Out{};
  const RedisWorkflowKeys keys(store.keys().prefix());
  // The key is built before the node is moved into the result, since the move may leave run_id
  // empty.
  std::string run_key = keys.run(node->run_id);
  StepRunRead out{std::move(*node), std::move(run_key), {}};
  auto state = conn.command({"HGET", out.run_key, "state"});
  if (!state) return fail(redis_core_error(state.error()));
  if (auto refused = state->check(); !refused) return fail(redis_core_error(refused.error()));
  // A nil reply leaves the state empty, which step_run_ended takes as not ended.
  if (!state->is_nil()) out.state = state->text();
  return Out{std::move(out)};
}

bool step_run_ended(const StepRunRead& step) {
  return !step.state.empty() && run_state_ended(stored_run_state(step.state));
}

Result<bool> end_step_of_ended_run(const RedisStorage& store, RedisLease& conn, Job job, const std::string& document,
                                   const StepRunRead& step, int64_t now) {
  const RedisKeys& k = store.keys();
  // Kept before the status is overwritten: the archive commands and the guard both need the status
  // the job is leaving.
  const JobStatus previous = job.status;
  job.status = JobStatus::Cancelled;
  job.completed_at = now;
  job.error = step_end_error(stored_run_state(step.state));
  const NodeVerdict verdict = node_verdict(job, job.id, now, false);
  std::vector<RedisCommand> cmds = archive_commands(k, job, previous, write_job_fields(job));
  const RedisWorkflowKeys keys(k.prefix());
  const WorkflowStepEndCall call{.job = k.job(job.id),
                                 .guard = k.status_set(previous),
                                 .run = step.run_key,
                                 .node = keys.node(step.node.run_id, step.node.node_name),
                                 .id = job.id,
                                 .read_document = document,
                                 .run_state = step.state,
                                 .node_end = verdict.kind == NodeVerdict::Kind::Skip ? "skipped" : "failed",
                                 .node_error = verdict.error,
                                 .commands = cmds};
  auto moved = eval_write_int(store, conn, call);
  if (!moved) return fail(std::move(moved.error()));
  // Any answer but 1 means this call did not end the job, so the cascade must not run.
  if (*moved != 1) return false;
  auto cascaded = cancel_dependents(store, conn, job.id, std::string(kDependencyCancelledReason), job.ns, now);
  // The job is already archived at this point, so a failed cascade is logged and the call still
  // answers true.
  if (!cascaded) {
    log_warn(kRedisStoreLogTarget, "job " + job.id + " ended with its workflow run, but cancelling the jobs " +
                                       "waiting on it failed: " + cascaded.error().message());
  }
  return true;
}

}  // namespace tarvon
