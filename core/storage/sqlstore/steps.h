// The durable-step journal of the SQL stores: loading a job's recorded
// steps, and committing a run or a sleep step in one immediate transaction
// fenced on the committing attempt's execution claim.
//
// A commit is replay-safe: the position already holding the very same step
// answers "already" and writes nothing; a position holding something else,
// a key already recorded elsewhere or a position past the next free one is a
// CoreError::StepDivergence. The step count and total result size are held
// to the effective StepLimits (CoreError::StepLimitExceeded). A commit from
// an attempt that no longer owns the job (job gone, not running, another
// retry count or namespace, a claim of another owner or epoch) fails with
// CoreError::ClaimLost and leaves nothing behind; a job without a claim row
// gets one for the committing owner. A sleep commit also deletes the claim
// and parks the job as pending until the effective deadline.
//
// Thread-safe: each call takes its own pooled connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/core_error.h"
#include "core/records/step_record.h"
#include "core/storage/sqlstore/sql_store.h"

namespace tarvon {

// The job's steps in position order; with `ns`, only rows recorded in it.
Result<std::vector<RecordedStep>> sql_load_job_steps(const SqlStore& store, const std::string& job_id,
                                                        const std::optional<std::string>& ns);
// True when the position already held this run step with the same result.
Result<bool> sql_commit_run_step(const SqlStore& store, const StepWrite& step, const StepFence& fence,
                                    const StepLimits& limits);
Result<SleepCommitResult> sql_commit_sleep_step(const SqlStore& store, const StepWrite& step,
                                                   const StepFence& fence, int64_t wake_at, const StepLimits& limits);

// The transaction bodies, on a connection inside an immediate transaction;
// `limits` already effective.
Result<bool> commit_run_step_tx(SqlSession& c, const StepWrite& step, const StepFence& fence,
                                const StepLimits& limits, int64_t now);
Result<SleepCommitResult> commit_sleep_step_tx(SqlSession& c, const StepWrite& step, const StepFence& fence,
                                               int64_t wake_at, const StepLimits& limits, int64_t now);

}  // namespace tarvon
