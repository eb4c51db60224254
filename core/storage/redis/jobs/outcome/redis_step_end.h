// A failed or recovered attempt of a workflow step whose run has ended, or
// one handed back unstarted, on Redis: the step is not retried,
// dead-lettered nor made pending again but ended, in a script guarded as the
// one that would have put it back to pending (RedisStorage::schedule_retry,
// end_step_if_run_ended, put_back_claimed).
//
// The step's run state is read with its job; the return to pending is then
// made only while the run's state is still the one read
// (guarded_pending_move.lua), and the end (step_end.lua) likewise, so a
// run's end written after the read makes the script answer "changed" and
// the job is read again: a run that has ended never gets a step pending
// again from here.
//
// The job's outcome owns this end, as it owns the return to pending it
// stands in for; of the workflow it reads and writes only the run's and the
// node's hashes, by their keys (keys/redis_workflow_keys.h), and the run's
// node counts (node_counts.lua).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/core_error.h"
#include "core/db/redis/redis_pool.h"
#include "core/records/job.h"
#include "core/storage/workflow_node_verdict.h"

namespace tarvon {

class RedisStorage;

// A step job's node and its run as read: the run hash's key and its state
// field ("" when it has none or the run is gone).
struct StepRunRead {
  NodeRef node;
  std::string run_key;
  std::string state;
};

// None when `job` is no workflow step (or names a run id no key can hold).
Result<std::optional<StepRunRead>> read_step_run(const RedisStorage& store, RedisLease& conn, const Job& job);

// Whether the run as read has ended (a gone run has not: its step retries).
bool step_run_ended(const StepRunRead& step);

// The live job `job`, read as `document`, archived cancelled at `now` with
// step_end_error(the run's state) and its node settled as the job's verdict
// says (workflow_node_verdict.h), in one script guarded on the job's status set, its document and
// the run's state; then its pending dependents cancelled ("dependency
// cancelled: <id>"; a failure there is logged). False when the job or its
// run changed since they were read.
Result<bool> end_step_of_ended_run(const RedisStorage& store, RedisLease& conn, Job job, const std::string& document,
                                   const StepRunRead& step, int64_t now);

}  // namespace tarvon
