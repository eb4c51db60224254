// Failed attempts of one result batch, settled in one transaction.
//
// Settled one by one, a failure took five transactions of its own (the
// fence, the error record, the metric, the read of the job, the retry or the
// dead-letter move); a batch now takes one, its fence and its jobs read by
// id list as a batch completion reads them, its metrics written together,
// the live rows of its dead-lettered jobs and the claims of its retried ones
// deleted by id list at the end. Each element's own rows (error record,
// retry, dead-letter entry and archive row, cascade) are written in order
// with the steps of the one-job operations, so every row says afterwards
// what it said when the failures were settled singly. A batch naming one job
// twice is settled element by element instead, each element reading the
// rows as the one before it left them.
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/uuid7.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/delete_statements.h"
#include "core/sql/catalog_jobs_limits.h"
#include "core/sql/insert_rows.h"
#include "core/sql/insert_statements.h"
#include "core/sql/update_statements.h"
#include "core/storage/retry_once.h"
#include "core/storage/sqlstore/claim_fence.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/storage/sqlstore/statements.h"
#include "core/storage/sqlstore/workflow_step_end.h"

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

  // Whether a fenced attempt lost its job (an attempt without a fence never does).
  Result<bool> lost(SqlSession& c, const FailedAttempt& f, const std::optional<std::string>& ns, int64_t now) const {
    if (!f.fence) return false;
    auto held = holds(c, f, ns, now);
    if (!held) return fail(std::move(held.error()));
    return !*held;
  }

  void moved(const std::string& job_id) { moved_.insert(job_id); }

 private:
  BatchFence batch_;
  std::unordered_set<std::string> moved_;
};

// The attempt's error record and its metric.
JobError error_row(const FailedAttempt& f, int64_t now) {
  return JobError{new_uuid7(), f.job_id, f.attempt, f.error, now};
}
MetricEntry metric_row(const FailedAttempt& f, const std::optional<std::string>& ns, int64_t now) {
  return MetricEntry{new_uuid7(), f.task_name, f.job_id, f.wall_time_ns, 0, false, now, ns};
}

// Settles the batch's elements in order with `settle_one`; a fenced attempt
// that lost its job is ClaimLost and settles nothing. A job an element
// settled counts as moved for the fence of any later element naming it.
template <class SettleOne>
Result<std::vector<SettledFailure>> settle_each(SqlSession& c, FailureFence& fence,
                                                const std::vector<FailedAttempt>& batch,
                                                const std::optional<std::string>& ns, int64_t now,
                                                SettleOne settle_one) {
  std::vector<SettledFailure> out;
  out.reserve(batch.size());
  for (const FailedAttempt& f : batch) {
    auto lost = fence.lost(c, f, ns, now);
    if (!lost) return fail(std::move(lost.error()));
    if (*lost) {
      out.push_back(SettledFailure{FailureVerdict::ClaimLost, {}, {}, std::nullopt});
      continue;
    }
    auto settled = settle_one(f);
    if (!settled) return fail(std::move(settled.error()));
    fence.moved(f.job_id);
    out.push_back(std::move(*settled));
  }
  return out;
}

Result<void> record_failed_attempt(SqlSession& c, const FailedAttempt& f, bool job_in_scope,
                                   const std::optional<std::string>& ns, int64_t now) {
  // As record_job_error: with a namespace, only for a job found in it.
  if (!ns || job_in_scope) {
    if (auto r = failure_road::exec(c, sql::job_errors_insert(error_row(f, now))); !r) {
      return fail(std::move(r.error()));
    }
  }
  if (auto r = failure_road::exec(c, sql::task_metrics_insert(metric_row(f, ns, now))); !r) {
    return fail(std::move(r.error()));
  }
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
    if (auto ended = failure_road::end_if_step_of_ended_run(c, *job, now); !ended || *ended) {
      if (!ended) return fail(std::move(ended.error()));
      out.verdict = FailureVerdict::RunEnded;
      return out;
    }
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
  if (auto ended = failure_road::end_if_step_of_ended_run(c, *job, now); !ended || *ended) {
    if (!ended) return fail(std::move(ended.error()));
    out.verdict = FailureVerdict::RunEnded;
    return out;
  }
  auto dependents = SqlStore::move_to_dead_letter_tx(c, **job, f.error, f.note, false, now);
  if (!dependents) return fail(std::move(dependents.error()));
  out.verdict = FailureVerdict::DeadLettered;
  out.dependents = std::move(*dependents);
  return out;
}

// The set-based settling of a batch whose elements name distinct jobs.
class DistinctFailures {
 public:
  DistinctFailures(SqlSession& c, const std::optional<std::string>& ns, int64_t now) : c_(c), ns_(ns), now_(now) {}

  Result<std::vector<SettledFailure>> settle(const std::vector<FailedAttempt>& batch) {
    auto fence = FailureFence::read(c_, batch);
    if (!fence) return fail(std::move(fence.error()));
    if (auto r = read_live(batch); !r) return fail(std::move(r.error()));
    // The runs of the steps among them, in id order, before any is ended
    // (a step of an ended run ends with its node), so that two batches with
    // steps of the same runs never each hold a run the other waits for.
    std::vector<std::string> runs;
    for (const auto& [id, job] : live_) {
      if (auto node = node_of_job_metadata(job.metadata)) runs.push_back(std::move(node->run_id));
    }
    if (auto r = failure_road::hold_runs(c_, std::move(runs)); !r) return fail(std::move(r.error()));
    auto out = settle_each(c_, *fence, batch, ns_, now_, [this](const FailedAttempt& f) { return settle_one(f); });
    if (!out) return fail(std::move(out.error()));
    if (auto r = SqlStore::insert_metric_rows(c_, std::move(metrics_)); !r) return fail(std::move(r.error()));
    for (const auto& chunk : sql::id_chunks(unclaimed_)) {
      if (auto r = failure_road::exec(c_, sql::execution_claims_by_job_ids_delete(chunk)); !r) {
        return fail(std::move(r.error()));
      }
    }
    if (auto r = SqlStore::delete_live_rows(c_, dead_); !r) return fail(std::move(r.error()));
    return out;
  }

 private:
  Result<void> read_live(const std::vector<FailedAttempt>& batch) {
    std::vector<std::string> ids;
    ids.reserve(batch.size());
    for (const FailedAttempt& f : batch) ids.push_back(f.job_id);
    for (const auto& chunk : sql::id_chunks(ids)) {
      auto jobs = failure_road::query_jobs(c_, sql::jobs_by_ids_select(chunk));
      if (!jobs) return fail(std::move(jobs.error()));
      for (Job& job : *jobs) {
        std::string id = job.id;
        live_.insert_or_assign(std::move(id), std::move(job));
      }
    }
    return {};
  }

  // The job as get_job reads it: the live row, else the archived one; in the
  // namespace when one is given (a live job elsewhere hides the archive).
  Result<std::optional<Job>> job_of(const std::string& id, bool& live) {
    auto found = live_.find(id);
    live = found != live_.end();
    if (live) {
      if (ns_ && found->second.ns != ns_) return std::optional<Job>();
      return std::optional<Job>(found->second);
    }
    return SqlStore::read_job(c_, id, ns_);
  }

  Result<SettledFailure> settle_one(const FailedAttempt& f) {
    bool live = false;
    auto job = job_of(f.job_id, live);
    if (!job) return fail(std::move(job.error()));
    if (!ns_ || *job) {
      if (auto r = failure_road::exec(c_, sql::job_errors_insert(error_row(f, now_))); !r) {
        return fail(std::move(r.error()));
      }
    }
    metrics_.push_back(metric_row(f, ns_, now_));
    SettledFailure out;
    out.queue = *job ? (*job)->queue : std::string();
    // A step of an ended run is neither retried nor dead-lettered: it ends
    // with its run (workflow_step_end.h).
    if (live && *job) {
      auto ended = failure_road::end_if_step_of_ended_run(c_, *job, now_);
      if (!ended) return fail(std::move(ended.error()));
      if (*ended) {
        // Archived: its live rows are gone, and a later element reads it again.
        live_.erase(f.job_id);
        out.verdict = FailureVerdict::RunEnded;
        return out;
      }
    }
    if (f.retry_at) {
      auto changed = failure_road::exec(c_, sql::jobs_retry_update(f.job_id, *f.retry_at, ns_));
      if (!changed) return fail(std::move(changed.error()));
      out.verdict = *changed == 0 ? FailureVerdict::NotFound : FailureVerdict::Retrying;
      if (*changed > 0) unclaimed_.push_back(f.job_id);
      return out;
    }
    if (!*job) {
      // As clear_execution_claim: with a namespace, only a job found in it
      // has its claim cleared, and there is none.
      if (!ns_) unclaimed_.push_back(f.job_id);
      out.verdict = FailureVerdict::Vanished;
      return out;
    }
    auto dependents = SqlStore::dead_letter_read_job_tx(c_, **job, live, f.error, f.note, now_);
    if (!dependents) return fail(std::move(dependents.error()));
    if (live) dead_.push_back(f.job_id);
    // A dependent the cascade archived is read from the store again, should
    // a later element name it.
    for (const Job& cancelled : *dependents) live_.erase(cancelled.id);
    out.verdict = FailureVerdict::DeadLettered;
    out.dependents = std::move(*dependents);
    return out;
  }

  SqlSession& c_;
  const std::optional<std::string>& ns_;
  const int64_t now_;
  std::unordered_map<std::string, Job> live_;
  std::vector<MetricEntry> metrics_;
  std::vector<std::string> unclaimed_;  // claims to delete: retried jobs, vanished ones without a namespace
  std::vector<std::string> dead_;       // live rows to delete: dead-lettered jobs
};

bool names_a_job_twice(const std::vector<FailedAttempt>& batch) {
  std::unordered_set<std::string> seen;
  for (const FailedAttempt& f : batch) {
    if (!seen.insert(f.job_id).second) return true;
  }
  return false;
}

// Element by element, each reading the rows as the elements before it left
// them: for a batch that names one job twice.
Result<std::vector<SettledFailure>> settle_in_order(SqlSession& c, const std::vector<FailedAttempt>& batch,
                                                    const std::optional<std::string>& ns, int64_t now) {
  auto fence = FailureFence::read(c, batch);
  if (!fence) return fail(std::move(fence.error()));
  return settle_each(c, *fence, batch, ns, now,
                     [&](const FailedAttempt& f) { return settle_failed_attempt(c, f, ns, now); });
}

}  // namespace

Result<std::vector<SettledFailure>> SqlStore::settle_failures(const std::vector<FailedAttempt>& batch,
                                                              const std::optional<std::string>& ns) const {
  using Out = std::vector<SettledFailure>;
  if (batch.empty()) return Out{};
  const int64_t now = now_unix_ms();
  const bool in_order = names_a_job_twice(batch);
  // Made again when the database undid it for a deadlock (retry_on_conflict):
  // each run reads the rows afresh and writes only inside its transaction.
  return retry_on_conflict([&] {
    return with_immediate_transaction([&](SqlSession& c) -> Result<Out> {
      if (in_order) return settle_in_order(c, batch, ns, now);
      return DistinctFailures(c, ns, now).settle(batch);
    });
  });
}

}  // namespace tarvon
