/*
 * Builds the reads over replay history, task logs, workers and the audit log, including the id
 * selects that choose rows to purge. Most go through FilteredSelect, which gathers the conditions
 * before statement() hands out the finished tree. The purge selects only name rows; deleting them
 * is left to the caller.
 */
#include "core/sql/catalog_records.h"
#include "core/sql/insert_rows.h"

#include "core/sql/catalog_claims.h"
#include "core/sql/filtered_select.h"
#include "core/sql/orderings.h"
#include "core/sql/predicates.h"

namespace tarvon::sql {

namespace {

namespace rh = col::replay_history;
namespace tl = col::task_logs;
namespace wk = col::workers;
namespace al = col::audit_log;

}  // namespace

std::vector<Expr> replay_history_select_columns() { return record_select_list(replay_history_columns); }

// The id settles ties between replays of the same millisecond, so their order is stable.
Ordering replay_history_newest_first() { return {{rh::replayed_at, Direction::Desc}, {rh::id, Direction::Desc}}; }

Select replay_history_by_original_select(std::string original_job_id) {
  Select s;
  s.from = Table::replay_history;
  s.columns = replay_history_select_columns();
  s.where = eq(rh::original_job_id, Bind::text(std::move(original_job_id)));
  s.order_by = replay_history_newest_first();
  return s;
}

std::vector<Expr> task_logs_select_columns() { return record_select_list(task_logs_columns); }

Select task_logs_by_job_select(std::string job_id, const std::optional<std::string>& ns) {
  FilteredSelect q(Table::task_logs, task_logs_select_columns());
  q.where(eq(tl::job_id, Bind::text(std::move(job_id))))
      .where_if(namespace_filter(tl::ns, ns))
      .order_by(task_logs_logged_at_id_asc_order());
  return q.statement();
}

Select task_logs_recent_select(const TaskLogQuery& query) {
  FilteredSelect q(Table::task_logs, task_logs_select_columns());
  q.where(ge(tl::logged_at, Bind::int64(query.since_ms)));
  if (query.task_name) q.where(eq(tl::task_name, Bind::text(*query.task_name)));
  if (query.level) q.where(eq(tl::level, Bind::text(*query.level)));
  // LIMIT cuts after ORDER BY, so it keeps the head of the ordered logs that pass the filters.
  q.where_if(namespace_filter(tl::ns, query.ns)).order_by(task_logs_logged_at_id_desc_order()).limit(query.limit);
  return q.statement();
}

// The bound is strict: with cutoff 1000 a log at 999 is chosen and one at 1000 stays. Without an
// order, which ids fill a short batch is up to the store.
Select task_logs_purge_ids_select(int64_t cutoff_ms, int64_t limit) {
  FilteredSelect q(Table::task_logs, {ref(tl::id)});
  q.where(lt(tl::logged_at, Bind::int64(cutoff_ms))).limit(limit);
  return q.statement();
}

// Uses the same strict bound as the id select, so both cover the same rows for one cutoff.
Select task_logs_count_before(int64_t cutoff_ms) {
  FilteredSelect q(Table::task_logs, {count_star()});
  q.where(lt(tl::logged_at, Bind::int64(cutoff_ms)));
  return q.statement();
}

Select workers_by_namespace_select(const std::optional<std::string>& ns) {
  FilteredSelect q(Table::workers, workers_select_columns());
  // An exact scope, not a filter: without a namespace only workers stored without one match.
  q.where(namespace_scope(wk::ns, ns));
  return q.statement();
}

Select audit_log_expired_ids_select(std::string ns, int64_t cutoff_ms, const std::optional<std::string>& access) {
  FilteredSelect q(Table::audit_log, {ref(al::id)});
  q.where(eq(al::ns, Bind::text(std::move(ns)))).where(lt(al::at_ms, Bind::int64(cutoff_ms)));
  if (access) q.where(eq(al::access, Bind::text(*access)));
  // One run yields at most this many ids, so a longer backlog takes repeated rounds of select and
  // delete.
  q.limit(kRecordPurgeBatch);
  return q.statement();
}

}  // namespace tarvon::sql
