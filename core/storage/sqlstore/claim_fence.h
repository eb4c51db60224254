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
#include <unordered_map>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/sql_session.h"

namespace tarvon {

// The job's namespace on pass; CoreError::ClaimLost for the job otherwise.
Result<std::optional<std::string>> check_execution_fence(SqlSession& c, const std::string& job_id,
                                                         const std::string& owner, int32_t attempt,
                                                         std::optional<int64_t> epoch,
                                                         const std::optional<std::string>& ns, bool adopt,
                                                         int64_t now);

// The same test for a step that moves the job on itself: the job row stays
// locked (where the store locks rows) until the guarding transaction ends,
// and no claim is written.
Result<std::optional<std::string>> lock_execution_fence(SqlSession& c, const std::string& job_id,
                                                        const std::string& owner, int32_t attempt,
                                                        std::optional<int64_t> epoch,
                                                        const std::optional<std::string>& ns);

// The fence state of a batch of jobs, read with one statement per table
// (per id chunk) inside the guarding transaction, without row locks.
class BatchFence {
 public:
  static Result<BatchFence> read(SqlSession& c, const std::vector<std::string>& job_ids, bool with_claims);

  // Whether the attempt still owns the job: the same rule as
  // check_execution_fence without adoption.
  bool holds(const std::string& job_id, const std::string& owner, int32_t attempt, std::optional<int64_t> epoch,
             const std::optional<std::string>& ns) const;

  // Whether the job is live and running (in `ns`, when given); its
  // namespace then, for the rows written about it.
  std::optional<std::optional<std::string>> running(const std::string& job_id,
                                                    const std::optional<std::string>& ns) const;

  struct Job {
    int64_t status = 0;
    int64_t retry_count = 0;
    std::optional<std::string> ns;
  };
  struct Claim {
    std::string worker_id;
    std::optional<int64_t> epoch;
  };

 private:
  std::unordered_map<std::string, Job> jobs_;
  std::unordered_map<std::string, Claim> claims_;
};

// A fresh fencing epoch: 63 uniformly random bits, never negative.
int64_t draw_epoch();

}  // namespace tarvon
