// Claiming due jobs on a SQL store, over the session seam. Each store passes
// its write transaction; what differs between stores (SQLite's write gate
// and BEGIN IMMEDIATE, PostgreSQL's FOR UPDATE SKIP LOCKED) lives in that
// transaction and in the dialect the due-job select is rendered for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/sql_session.h"
#include "core/storage/job_road.h"

namespace tarvon::sqlstore {

// Runs a body inside one write transaction of the store and returns its result.
using ClaimTransaction =
    std::function<Result<ClaimedJobs>(const std::function<Result<ClaimedJobs>(SqlSession&)>&)>;

Result<ClaimedJobs> claim_due_jobs(const ClaimTransaction& transaction, std::string_view log_target,
                                   const std::vector<std::string>& queues, int64_t now,
                                   const std::optional<std::string>& ns, uint32_t batch,
                                   const std::unordered_set<std::string>& lifo_queues,
                                   const std::optional<std::string>& owner);

Result<ClaimedJob> claim_due_jobs_singly(const ClaimTransaction& transaction,
                                         const std::vector<std::string>& queues, int64_t now,
                                         const std::optional<std::string>& ns,
                                         const std::unordered_set<std::string>& lifo_queues,
                                         const std::optional<std::string>& owner);

}  // namespace tarvon::sqlstore
