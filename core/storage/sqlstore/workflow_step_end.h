// A failed or recovered attempt of a workflow step whose run has ended, or
// one handed back unstarted, on the SQL stores: the step is not retried,
// dead-lettered nor made pending again but ended, in the transaction that
// would have done so (schedule_retry, settle_failures,
// end_step_if_run_ended, put_back_claimed).
//
// The run's state is read with its row held (FOR UPDATE on PostgreSQL;
// SQLite's write transactions run one at a time), so a retry decided on an
// open run commits before the run's end is written, or waits for it and
// reads it: a run that has ended never gets a step pending again from here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/sql_session.h"
#include "core/records/job.h"
#include "core/records/workflow.h"
#include "core/storage/workflow_node_verdict.h"

namespace tarvon::sqlstore {

// A step job's node and the state its run ended in.
struct StepOfEndedRun {
  NodeRef node;
  WorkflowRunState run_state = WorkflowRunState::Cancelled;
};

// Inside an open write transaction on PostgreSQL, which takes row locks
// statement by statement: the rows of the runs `run_ids`, in id order, held
// to the transaction's end (SQLite's write transactions run one at a time:
// nothing). Every transaction that writes a run's nodes or its row takes
// its runs so, before any of their nodes (the workflow store's writes, a
// batch of failures that may end steps of several runs), so that two of
// them never each hold a row the other waits for.
Result<void> hold_runs(SqlSession& c, std::vector<std::string> run_ids);

// Inside an open write transaction: none when `job` is no workflow step,
// its run is not found, or its run is open (pending, running, paused,
// compensating); otherwise its node and its run's state, the run's row
// held to the transaction's end.
Result<std::optional<StepOfEndedRun>> step_of_ended_run(SqlSession& c, const Job& job);

// Inside an open write transaction: the live job `job` archived cancelled
// at `now` with step_end_error(the run's state), its pending dependents
// cancelled ("dependency cancelled: <id>"), and its node settled as the
// job's verdict says (workflow_node_verdict.h), the run's counts moved; the
// run itself is left as it ended.
Result<void> end_step_of_ended_run(SqlSession& c, Job job, const StepOfEndedRun& step, int64_t now);

// Inside an open write transaction: the job read live as `job` (none: not
// found) ended as end_step_of_ended_run ends it when it is a workflow step
// of an ended run; whether it was. An archived job is left as it is.
Result<bool> end_if_step_of_ended_run(SqlSession& c, const std::optional<Job>& job, int64_t now);

}  // namespace tarvon::sqlstore
