#include "core/sql/catalog_jobs.h"

#include <algorithm>
#include <utility>

#include "core/records/job.h"
#include "core/sql/catalog_jobs_build.h"
#include "core/sql/filtered_select.h"
#include "core/sql/job_rows.h"
#include "core/sql/orderings.h"
#include "core/sql/predicates.h"

namespace tarvon::sql {

namespace {

namespace j = col::jobs;

Bind jobs_status_bind(JobStatus s) { return Bind::int32(static_cast<int32_t>(s)); }

// SELECT columns FROM jobs WHERE terms (nested to the left) [LIMIT n].
Select jobs_select(std::vector<Expr> columns, std::vector<Expr> terms, std::optional<int64_t> limit = {}) {
  return select_from(Table::jobs, std::move(columns), and_chain(std::move(terms)), limit);
}

Select single_row(std::vector<Expr> columns, const std::string& id) {
  return jobs_select(std::move(columns), {eq(j::id, Bind::text(id))}, 1);
}

// SELECT columns FROM jobs [WHERE terms] GROUP BY group.
Select jobs_grouped(std::vector<Expr> columns, std::vector<Expr> terms, std::vector<Expr> group) {
  Select s = select_from(Table::jobs, std::move(columns));
  if (!terms.empty()) s.where = and_chain(std::move(terms));
  s.group_by = std::move(group);
  return s;
}

}  // namespace

Select jobs_due_select(const std::string& queue, int64_t cutoff_ms, const std::optional<std::string>& ns,
                       bool newest_first, int64_t limit) {
  FilteredSelect q(Table::jobs, jobs_dispatch_select_columns());
  q.where(eq(j::queue, Bind::text(queue)))
      .where(jobs_claim_pending_predicate())
      .where(eq(j::blocked, Bind::boolean(false)))
      .where(le(j::scheduled_at, Bind::int64(cutoff_ms)))
      .where(jobs_claim_scope_predicate(ns));
  q.order_by(jobs_dispatch_order(newest_first)).limit(limit);
  Select s = q.statement();
  s.lock = RowLock::ForUpdateSkipLocked;
  return s;
}

Select jobs_ready_task_after_select(const std::string& queue, const std::optional<std::string>& ns,
                                    const std::optional<std::string>& after) {
  FilteredSelect q(Table::jobs, {ref(j::task_name)});
  q.where(eq(j::queue, Bind::text(queue)))
      .where(jobs_claim_pending_predicate())
      .where(eq(j::blocked, Bind::boolean(false)))
      .where(jobs_claim_scope_predicate(ns));
  if (after) q.where(gt(j::task_name, Bind::text(*after)));
  // Ordered as idx_jobs_task_ready is: the task, then the dispatch order.
  // Only the index leading with the task inside the queue gives that order
  // without a sort, so a planner never walks another index that leads with
  // the task alone, testing the queue on every entry of every task.
  Ordering order{{j::task_name, Direction::Asc}};
  for (const OrderTerm& t : jobs_dispatch_order(false)) order.push_back(t);
  q.order_by(std::move(order)).limit(1);
  return q.statement();
}

Select jobs_task_due_select(const std::string& queue, const std::string& task_name, int64_t cutoff_ms,
                            const std::optional<std::string>& ns, bool newest_first, int64_t limit) {
  FilteredSelect q(Table::jobs, {ref(j::id), ref(j::priority), ref(j::scheduled_at)});
  q.where(eq(j::queue, Bind::text(queue)))
      .where(jobs_claim_pending_predicate())
      .where(eq(j::blocked, Bind::boolean(false)))
      .where(jobs_claim_scope_predicate(ns))
      .where(per_dialect(eq(j::task_name, Bind::text(task_name)),
                         and_(ge(j::task_name, Bind::text(task_name)), le(j::task_name, Bind::text(task_name)))))
      .where(le(j::scheduled_at, Bind::int64(cutoff_ms)));
  // Ordered as idx_jobs_task_ready is, the task first. PostgreSQL drops an
  // order term its equalities fix, and idx_jobs_ready gives the rest of
  // this order too (testing the task of every entry of the queue, held
  // tasks' included): there the task is bounded from both sides instead,
  // the same rows as "task_name = ?", and only idx_jobs_task_ready gives the
  // order without a sort.
  Ordering order{{j::task_name, Direction::Asc}};
  for (const OrderTerm& t : jobs_dispatch_order(newest_first)) order.push_back(t);
  q.order_by(std::move(order)).limit(limit);
  return q.statement();
}

Select jobs_due_by_ids_select(IdList ids, int64_t cutoff_ms, bool newest_first) {
  FilteredSelect q(Table::jobs, jobs_dispatch_select_columns());
  q.where(jobs_id_in_list_predicate(std::move(ids)))
      .where(jobs_status_unindexed_predicate(static_cast<int32_t>(JobStatus::Pending)))
      .where(eq(j::blocked, Bind::boolean(false)))
      .where(le(j::scheduled_at, Bind::int64(cutoff_ms)))
      .order_by(jobs_dispatch_order(newest_first));
  Select s = q.statement();
  s.lock = RowLock::ForUpdateSkipLocked;
  return s;
}

Select jobs_debounce_target_select(const std::string& debounce_key, const std::optional<std::string>& ns) {
  FilteredSelect q(Table::jobs, jobs_dispatch_select_columns());
  q.where(eq(j::debounce_key, Bind::text(debounce_key)))
      .where(eq(j::status, jobs_status_bind(JobStatus::Pending)))
      .where(jobs_namespace_scope_predicate(ns))
      .order_by(jobs_created_at_id_asc_order())
      .limit(kDebounceCandidates);
  Select s = q.statement();
  s.lock = RowLock::ForUpdate;
  return s;
}

Select jobs_by_id_select(const std::string& id) { return single_row(jobs_select_columns(), id); }

Select jobs_dependency_by_id_select(const std::string& id) {
  Select s = jobs_by_id_select(id);
  s.lock = RowLock::ForKeyShare;
  return s;
}

Select jobs_by_ids_select(IdList ids) {
  return jobs_select(jobs_select_columns(), {jobs_id_in_list_predicate(std::move(ids))});
}

Select jobs_claimed_by_ids_select(IdList ids, int64_t started_at) {
  return jobs_select(jobs_select_columns(),
                     {jobs_id_in_list_predicate(std::move(ids)),
                      jobs_status_unindexed_predicate(static_cast<int32_t>(JobStatus::Running)),
                      eq(j::started_at, Bind::int64(started_at))});
}

Select jobs_expired_pending_select(int64_t now_ms) {
  // The status is compared as "status + 0", which no index serves: SQLite,
  // without statistics, took the plain equality to idx_jobs_status and
  // walked every pending job each maintenance pass (0.7 s, inside the write
  // lock, at a million pending), where the partial idx_jobs_expires_at holds
  // only the jobs that can expire.
  return jobs_select(jobs_select_columns(),
                     {jobs_status_unindexed_predicate(static_cast<int32_t>(JobStatus::Pending)),
                      is_not_null(j::expires_at), lt(j::expires_at, Bind::int64(now_ms))},
                     kJobBatchSize);
}

Select jobs_by_id_and_status_select(const std::string& id) {
  return jobs_select(jobs_select_columns(),
                     {eq(j::id, Bind::text(id)), jobs_status_unindexed_predicate(static_cast<int32_t>(JobStatus::Pending))},
                     1);
}

Select jobs_pending_ids_by_queue_select(const std::string& queue) {
  return jobs_select({ref(j::id)},
                     {eq(j::status, jobs_status_bind(JobStatus::Pending)), eq(j::queue, Bind::text(queue))}, kJobBatchSize);
}

Select jobs_pending_ids_by_task_select(const std::string& task_name) {
  return jobs_select({ref(j::id)},
                     {eq(j::status, jobs_status_bind(JobStatus::Pending)), eq(j::task_name, Bind::text(task_name))},
                     kJobBatchSize);
}

Select jobs_namespace_by_id_select(const std::string& id) { return single_row({ref(j::ns)}, id); }

Select jobs_cancel_requested_by_id_select(const std::string& id) {
  return single_row(jobs_cancel_requested_namespace_columns(), id);
}

Select jobs_fence_by_id_select(const std::string& id, bool lock_row) {
  Select s = single_row(jobs_status_retry_namespace_columns(), id);
  if (lock_row) s.lock = RowLock::ForUpdate;
  return s;
}

Select jobs_by_queue_and_status_count_select(const std::string& queue) {
  return jobs_select({count_star()}, {eq(j::queue, Bind::text(queue)), eq(j::status, jobs_status_bind(JobStatus::Pending))});
}

Select jobs_pending_locked_select(IdList ids) {
  Select s = jobs_select(
      {ref(j::id), ref(j::blocked)},
      {jobs_id_in_list_predicate(std::move(ids)),
       jobs_status_unindexed_predicate(static_cast<int32_t>(JobStatus::Pending))});
  s.order_by = {{j::id, Direction::Asc}};
  s.lock = RowLock::ForUpdate;
  return s;
}

std::vector<Expr> jobs_subscription_oldest_columns() {
  return {ref(j::topic), ref(j::subscription_name), jobs_min_created_at()};
}

Select jobs_subscription_oldest_select() {
  return jobs_grouped(jobs_subscription_oldest_columns(),
                 {is_not_null(j::subscription_name), eq(j::status, jobs_status_bind(JobStatus::Pending))},
                 jobs_topic_subscription_group_by());
}

std::vector<Expr> jobs_subscription_status_counts_columns() {
  return {ref(j::topic), ref(j::subscription_name), ref(j::status), jobs_count_id()};
}

Select jobs_subscription_status_counts_select() {
  return jobs_grouped(jobs_subscription_status_counts_columns(),
                 {is_not_null(j::subscription_name),
                  jobs_status_in_list_predicate({static_cast<int32_t>(JobStatus::Pending),
                                                 static_cast<int32_t>(JobStatus::Running)})},
                 jobs_topic_subscription_status_group_by());
}

Select jobs_queue_status_counts_select(const std::optional<std::string>& ns) {
  std::vector<Expr> terms;
  if (auto f = namespace_filter(j::ns, ns)) terms.push_back(std::move(*f));
  return jobs_grouped(jobs_queue_status_count_columns(), std::move(terms), jobs_queue_status_group_by());
}

Select jobs_status_counts_select(const std::optional<std::string>& queue, const std::optional<std::string>& ns) {
  std::vector<Expr> terms;
  if (queue) terms.push_back(eq(j::queue, Bind::text(*queue)));
  if (auto f = namespace_filter(j::ns, ns)) terms.push_back(std::move(*f));
  return jobs_grouped(jobs_status_count_columns(), std::move(terms), {ref(j::status)});
}

}  // namespace tarvon::sql
