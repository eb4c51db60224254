// Failed attempts of one result batch, settled in one transaction.
//
// Settled one by one, a failure took five transactions of its own (the
// fence, the error record, the metric, the read of the job, the retry or the
// dead-letter move); a batch now takes one, its fence read by id list as a
// batch completion reads it. Each element then goes through the same steps
// as the one-job operations, in order, so every row says afterwards what it
// said when the failures were settled singly.
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/uuid7.h"
#include "core/sql/delete_statements.h"
#include "core/sql/insert_rows.h"
#include "core/sql/insert_statements.h"
#include "core/sql/update_statements.h"
#include "core/storage/sqlstore/claim_fence.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/storage/sqlstore/statements.h"

namespace tarvon {
namespace {

namespace failure_road = sqlstore;

// The batch's fence, and the jobs an earlier element already moved on: a
// later element for one of those is fenced against the rows as they are
// now, not as the batch found them.
class FailureFence {
 public:
  static Result<FailureFence> read(SqlSession& c, const std::vector<FailedAttempt>& batch) {
    std::vector<std::string> ids;
    std::unordered_set<std::string> listed;
    bool fenced = false;
    for (const FailedAttempt& f : batch) {
      if (!f.fence) continue;
      fenced = true;
      if (listed.insert(f.job_id).second) ids.push_back(f.job_id);
    }
    FailureFence out;
    if (!fenced) return out;
    auto read = BatchFence::read(c, ids, true);
    if (!read) return fail(std::move(read.error()));
    out.batch_ = std::move(*read);
    return out;
  }

  // Whether the attempt still owns its job.
  Result<bool> holds(SqlSession& c, const FailedAttempt& f, const std::optional<std::string>& ns, int64_t now) const {
    const ResultFence& fence = *f.fence;
    if (!moved_.contains(f.job_id)) return batch_.holds(f.job_id, fence.owner, fence.attempt, fence.epoch, ns);
    auto pass = check_execution_fence(c, f.job_id, fence.owner, fence.attempt, fence.epoch, ns, false, now);
    if (pass) return true;
    if (pass.error().kind() == CoreError::Kind::ClaimLost) return false;
    return fail(std::move(pass.error()));
  }

  void moved(const std::string& job_id) { moved_.insert(job_id); }

 private:
  BatchFence batch_;
  std::unordered_set<std::string> moved_;
};

Result<void> record_failed_attempt(SqlSession& c, const FailedAttempt& f, bool job_in_scope,
                                   const std::optional<std::string>& ns, int64_t now) {
  // As record_job_error: with a namespace, only for a job found in it.
  if (!ns || job_in_scope) {
    sql::JobErrorsInsertRow error;
    error.id = new_uuid7();
    error.job_id = f.job_id;
    error.attempt = f.attempt;
    error.error = f.error;
    error.failed_at = now;
    if (auto r = failure_road::exec(c, sql::job_errors_insert(error)); !r) return fail(std::move(r.error()));
  }
  const sql::TaskMetricsInsertRow metric{new_uuid7(), f.task_name, f.job_id, f.wall_time_ns, 0, false, now, ns};
  if (auto r = failure_road::exec(c, sql::task_metrics_insert(metric)); !r) return fail(std::move(r.error()));
  return {};
}

Result<SettledFailure> settle_failed_attempt(SqlSession& c, const FailedAttempt& f, const std::optional<std::string>& ns,
                                             int64_t now) {
  auto job = SqlStore::read_job(c, f.job_id, ns);
  if (!job) return fail(std::move(job.error()));
  if (auto r = record_failed_attempt(c, f, job->has_value(), ns, now); !r) return fail(std::move(r.error()));
  SettledFailure out;
  out.queue = *job ? (*job)->queue : std::string();
  if (f.retry_at) {
    auto changed = failure_road::exec(c, sql::jobs_retry_update(f.job_id, *f.retry_at, ns));
    if (!changed) return fail(std::move(changed.error()));
    if (*changed == 0) {
      out.verdict = FailureVerdict::NotFound;
      return out;
    }
    if (auto r = failure_road::exec(c, sql::execution_claims_by_job_delete(f.job_id)); !r) {
      return fail(std::move(r.error()));
    }
    out.verdict = FailureVerdict::Retrying;
    return out;
  }
  if (!*job) {
    // As clear_execution_claim: with a namespace, only a job found in it
    // has its claim cleared, and there is none.
    if (!ns) {
      if (auto r = failure_road::exec(c, sql::execution_claims_by_job_delete(f.job_id)); !r) {
        return fail(std::move(r.error()));
      }
    }
    out.verdict = FailureVerdict::Vanished;
    return out;
  }
  auto dependents = SqlStore::move_to_dead_letter_tx(c, **job, f.error, f.note, false, now);
  if (!dependents) return fail(std::move(dependents.error()));
  out.verdict = FailureVerdict::DeadLettered;
  out.dependents = std::move(*dependents);
  return out;
}

}  // namespace

Result<std::vector<SettledFailure>> SqlStore::settle_failures(const std::vector<FailedAttempt>& batch,
                                                              const std::optional<std::string>& ns) const {
  using Out = std::vector<SettledFailure>;
  if (batch.empty()) return Out{};
  const int64_t now = now_unix_ms();
  return with_immediate_transaction([&](SqlSession& c) -> Result<Out> {
    auto fence = FailureFence::read(c, batch);
    if (!fence) return fail(std::move(fence.error()));
    Out out;
    out.reserve(batch.size());
    for (const FailedAttempt& f : batch) {
      if (f.fence) {
        auto holds = fence->holds(c, f, ns, now);
        if (!holds) return fail(std::move(holds.error()));
        if (!*holds) {
          out.push_back(SettledFailure{FailureVerdict::ClaimLost, {}, {}, std::nullopt});
          continue;
        }
      }
      auto settled = settle_failed_attempt(c, f, ns, now);
      if (!settled) return fail(std::move(settled.error()));
      fence->moved(f.job_id);
      out.push_back(std::move(*settled));
    }
    return out;
  });
}

}  // namespace tarvon
