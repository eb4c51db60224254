// The step-journal statements over job_steps: loading a job's journal, the
// step budget (count and total result size), the lookups by key and by
// position that a commit compares against, and dropping a job's journal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/core_error.h"
#include "core/sql/insert_rows.h"
#include "core/sql/row_view.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

// One journal row: a run or sleep step a job has committed, read back as it
// was inserted.
using JobStepRow = JobStepsInsertRow;

// id, job_id, namespace, step_key, seq, kind, result, result_len, wake_at,
// created_at: the JobStepRow fields in order.
std::vector<Expr> job_steps_select_columns();
// A row of job_steps_select_columns.
Result<JobStepRow> job_step_row_from_row(const RowView& row);
// step_key, kind, result: the recorded identity and result of a run step.
std::vector<Expr> job_steps_run_step_columns();
// step_key, kind, wake_at: the recorded identity and deadline of a sleep step.
std::vector<Expr> job_steps_sleep_step_columns();

// A job's journal in position order, of the store's namespace when it has
// one. Binds: job id, [namespace].
Select job_steps_load_select(const std::string& job_id, const std::optional<std::string>& ns);
// COUNT(*) of a job's steps. Binds: job id.
Select job_steps_count_select(const std::string& job_id);
// sum(result_len) of a job's steps; NULL for a job without steps, which the
// caller reads as 0. Binds: job id, 1.
Select job_steps_result_len_sum_select(const std::string& job_id);
// The position a key was recorded at. Binds: job id, key, 1.
Select job_steps_seq_by_key_select(const std::string& job_id, const std::string& step_key);
// The step recorded at a position. Binds: job id, seq, 1.
Select job_steps_run_step_select(const std::string& job_id, int32_t seq);
Select job_steps_sleep_step_select(const std::string& job_id, int32_t seq);
// Drops a job's journal when the job leaves the jobs table or finishes
// (job_steps_by_job_delete of delete_statements.h under this name).
Statement job_steps_delete_by_job(const std::string& job_id);

}  // namespace tarvon::sql
