// Claiming due jobs on SQLite: the shared claim walk run in one immediate
// transaction per queue behind the store's write gate.
#include "core/storage/sqlstore/claim.h"
#include "core/storage/sqlite/sqlite_storage.h"

namespace tarvon {
namespace {

constexpr std::string_view kLogTarget = "tarvon_core::storage::sqlite";

}  // namespace

// The returned function captures this store by pointer, so it must not outlive the store. Nothing
// is opened here: each call of the function runs its body in one immediate transaction.
sqlstore::ClaimTransaction SqliteStorage::claim_transaction() const {
  return [this](const std::function<Result<ClaimedJobs>(SqlSession&)>& body) {
    // The body takes the pooled connection as a plain SqlSession, so the shared walk needs no
    // SQLite types.
    return with_immediate_transaction([&](PooledConn& c) { return body(c); });
  };
}

// The walk gets the transaction as a callback and decides itself when to begin one; a batch of
// zero claims nothing without waiting for the write lock.
Result<ClaimedJobs> SqliteStorage::claim_due_jobs(const std::vector<std::string>& queues, int64_t now,
                                                  const std::optional<std::string>& ns, uint32_t batch,
                                                  const std::unordered_set<std::string>& lifo_queues,
                                                  const std::optional<std::string>& owner) const {
  return sqlstore::claim_due_jobs(claim_transaction(), kLogTarget, queues, now, ns, batch, lifo_queues, owner);
}

Result<ClaimedJob> SqliteStorage::claim_due_jobs_singly(const std::vector<std::string>& queues, int64_t now,
                                                        const std::optional<std::string>& ns,
                                                        const std::unordered_set<std::string>& lifo_queues,
                                                        const std::optional<std::string>& owner) const {
  return sqlstore::claim_due_jobs_singly(claim_transaction(), queues, now, ns, lifo_queues, owner);
}

}  // namespace tarvon
