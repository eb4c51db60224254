// Claiming due jobs on PostgreSQL: one transaction per queue whose due-job
// select locks its candidates FOR UPDATE SKIP LOCKED, so claimers in other
// sessions pass over the rows this one is looking at instead of waiting for
// them or claiming them twice. The walk itself (expire, skip the not-ready,
// claim with its execution claim) is the shared one (sqlstore/claim.h).
#include "core/storage/sqlstore/claim.h"
#include "core/storage/postgres/postgres_storage.h"

namespace tarvon {
namespace {

constexpr std::string_view kLogTarget = "tarvon_core::storage::postgres";

}  // namespace

sqlstore::ClaimTransaction PostgresStorage::claim_transaction() const {
  return [this](const std::function<Result<ClaimedJobs>(SqlSession&)>& body) {
    return with_immediate_transaction([&](SqlSession& c) { return body(c); });
  };
}

Result<ClaimedJobs> PostgresStorage::claim_due_jobs(const std::vector<std::string>& queues, int64_t now,
                                                  const std::optional<std::string>& ns, uint32_t batch,
                                                  const std::unordered_set<std::string>& lifo_queues,
                                                  const std::optional<std::string>& owner) const {
  return sqlstore::claim_due_jobs(claim_transaction(), kLogTarget, queues, now, ns, batch, lifo_queues, owner);
}

Result<ClaimedJob> PostgresStorage::claim_due_jobs_singly(const std::vector<std::string>& queues, int64_t now,
                                                        const std::optional<std::string>& ns,
                                                        const std::unordered_set<std::string>& lifo_queues,
                                                        const std::optional<std::string>& owner) const {
  return sqlstore::claim_due_jobs_singly(claim_transaction(), queues, now, ns, lifo_queues, owner);
}

}  // namespace tarvon
