#include "core/storage/sqlstore/claim_fence.h"

#include <random>
#include <utility>

#include "core/sql/catalog_claims.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/insert_rows.h"
#include "core/sql/insert_statements.h"
#include "core/storage/sqlstore/statements.h"

namespace tarvon {
namespace {

namespace road = sqlstore;

struct FenceJob {
  int64_t status = 0;
  int64_t retry_count = 0;
  std::optional<std::string> ns;
};

struct FenceClaim {
  std::string worker_id;
  std::optional<int64_t> epoch;
};

Result<std::optional<FenceJob>> read_fence_job(SqlSession& c, const std::string& id, bool lock_row) {
  std::optional<FenceJob> out;
  auto r = road::query(c, sql::jobs_fence_by_id_select(id, lock_row), [&out](const sql::RowView& row) -> Result<void> {
    FenceJob j;
    auto status = row.int64_at(0);
    auto retry = row.int64_at(1);
    if (!status) return fail(std::move(status.error()));
    if (!retry) return fail(std::move(retry.error()));
    j.status = *status;
    j.retry_count = *retry;
    if (!row.is_null(2)) {
      auto ns = row.text_at(2);
      if (!ns) return fail(std::move(ns.error()));
      j.ns = std::move(*ns);
    }
    out = std::move(j);
    return {};
  });
  if (!r) return fail(std::move(r.error()));
  return out;
}

Result<std::optional<FenceClaim>> read_fence_claim(SqlSession& c, const std::string& id) {
  std::optional<FenceClaim> out;
  auto r = road::query(c, sql::execution_claims_fence_select(id), [&out](const sql::RowView& row) -> Result<void> {
    FenceClaim claim;
    auto worker = row.text_at(0);
    if (!worker) return fail(std::move(worker.error()));
    claim.worker_id = std::move(*worker);
    if (!row.is_null(1)) {
      auto epoch = row.int64_at(1);
      if (!epoch) return fail(std::move(epoch.error()));
      claim.epoch = *epoch;
    }
    out = std::move(claim);
    return {};
  });
  if (!r) return fail(std::move(r.error()));
  return out;
}

}  // namespace

int64_t draw_epoch() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return static_cast<int64_t>(engine() >> 1);
}

Result<std::optional<std::string>> check_execution_fence(SqlSession& c, const std::string& job_id,
                                                         const std::string& owner, int32_t attempt,
                                                         std::optional<int64_t> epoch,
                                                         const std::optional<std::string>& ns, bool adopt,
                                                         int64_t now) {
  // A write that adopts the job also holds its row until it commits, so a
  // retry or result cannot move the job on between the check and the write.
  auto job = read_fence_job(c, job_id, adopt);
  if (!job) return fail(std::move(job.error()));
  if (!*job) return fail(CoreError::claim_lost(job_id));
  const FenceJob& j = **job;
  if (j.status != static_cast<int64_t>(JobStatus::Running) || j.retry_count != attempt) {
    return fail(CoreError::claim_lost(job_id));
  }
  if (ns && j.ns != ns) return fail(CoreError::claim_lost(job_id));
  auto claim = read_fence_claim(c, job_id);
  if (!claim) return fail(std::move(claim.error()));
  if (!*claim) {
    if (adopt) {
      sql::ExecutionClaimsInsertRow row{job_id, owner, now, epoch};
      if (auto r = road::exec(c, sql::execution_claims_insert(row)); !r) return fail(std::move(r.error()));
    }
    return j.ns;
  }
  const FenceClaim& held = **claim;
  if (held.worker_id != owner) return fail(CoreError::claim_lost(job_id));
  if (held.epoch && epoch && *held.epoch != *epoch) return fail(CoreError::claim_lost(job_id));
  return j.ns;
}

}  // namespace tarvon
