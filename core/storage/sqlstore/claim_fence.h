// The execution fence of the SQL stores: does the attempt (owner, attempt
// number, epoch) still own the job?
//
// It passes only when the job is live and running, its retry_count is the
// attempt, its namespace is `ns` (when given), and its claim row, if any,
// belongs to `owner` with the same epoch (when both sides have one). A
// missing claim passes; with `adopt` the attempt then writes a claim for
// itself, and the job row stays locked (where the store locks rows) until
// the guarding transaction ends. Run it inside the transaction of the write
// it guards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/core_error.h"
#include "core/db/sql_session.h"

namespace tarvon {

// The job's namespace on pass; CoreError::ClaimLost for the job otherwise.
Result<std::optional<std::string>> check_execution_fence(SqlSession& c, const std::string& job_id,
                                                         const std::string& owner, int32_t attempt,
                                                         std::optional<int64_t> epoch,
                                                         const std::optional<std::string>& ns, bool adopt,
                                                         int64_t now);

// A fresh fencing epoch: 63 uniformly random bits, never negative.
int64_t draw_epoch();

}  // namespace tarvon
