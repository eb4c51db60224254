/*
 * Builds SELECT statements as plain values; nothing is run here. Each builder starts from a table
 * and its columns, then adds the filter, order, grouping or limit it needs, with callers' values
 * carried as binds. The purge and count selects share one age condition, so a count covers the
 * same rows that a purge would pick. The subscription selects group rows by topic and
 * subscription, and their column lists must agree with that grouping.
 */
#include "core/storage/sql/catalog_coord_shared.h"

#include "core/records/job.h"
#include "core/storage/sql/list_tests.h"
#include "core/storage/sql/orderings.h"

namespace tarvon::sql {

namespace {

namespace wk = col::workers;
namespace qs = col::queue_state;
namespace rl = col::rate_limits;
namespace je = col::job_errors;
namespace tm = col::task_metrics;
namespace jb = col::jobs;
namespace dl = col::dead_letter;

// Sets no condition: the statement covers the whole table until a builder narrows it.
Select select_from(Table table, std::vector<Expr> columns) {
  Select s;
  s.from = table;
  s.columns = std::move(columns);
  return s;
}

// The comparison is strict: with a cutoff of 1000, a row aged 999 is selected and one at exactly
// 1000 stays.
Select before(Table table, std::vector<Expr> columns, Column age, int64_t cutoff_ms) {
  Select s = select_from(table, std::move(columns));
  s.where = lt(age, Bind::int64(cutoff_ms));
  return s;
}

}  // namespace

// Row views read columns by position, so moving or inserting a column here shifts what every
// reader of the later ones gets.
std::vector<Expr> workers_select_columns() {
  return {ref(wk::worker_id), ref(wk::last_heartbeat), ref(wk::queues),       ref(wk::status),
          ref(wk::tags),      ref(wk::resources),      ref(wk::resource_health), ref(wk::threads),
          ref(wk::started_at), ref(wk::hostname),      ref(wk::pid),          ref(wk::pool_type),
          ref(wk::sdk),       ref(wk::sdk_version),    ref(wk::registry_fingerprint), ref(wk::ns)};
}

Select queue_state_paused_names_select(const std::optional<std::string>& ns) {
  Select s = select_from(Table::queue_state, {ref(qs::queue_name)});
  // Without a namespace only rows whose namespace is NULL match, not those of every namespace. It
  // takes IS NULL, because in SQL an equality with NULL is never true.
  Expr scope = ns ? eq(qs::ns, Bind::text(*ns)) : is_null(qs::ns);
  s.where = and_(std::move(scope), eq(qs::paused, Bind::boolean(true)));
  return s;
}

std::vector<Expr> rate_limits_select_columns() {
  return {ref(rl::key), ref(rl::tokens), ref(rl::max_tokens), ref(rl::refill_rate), ref(rl::last_refill)};
}

Select rate_limits_by_key_select(std::string key) {
  Select s = select_from(Table::rate_limits, rate_limits_select_columns());
  s.where = eq(rl::key, Bind::text(std::move(key)));
  s.limit = 1;
  return s;
}

std::vector<Expr> job_errors_select_columns() {
  return {ref(je::id), ref(je::job_id), ref(je::attempt), ref(je::error), ref(je::failed_at)};
}

Select job_errors_by_job_select(std::string job_id) {
  Select s = select_from(Table::job_errors, job_errors_select_columns());
  s.where = eq(je::job_id, Bind::text(std::move(job_id)));
  // Earliest attempt first, and with no limit, so the job's whole error history is returned.
  s.order_by = {{je::attempt, Direction::Asc}};
  return s;
}

// Gives one batch of ids, at most `limit`. No order is set, so which of the old rows come first is
// up to the database.
Select job_errors_purge_ids_select(int64_t cutoff_ms, int64_t limit) {
  Select s = before(Table::job_errors, {ref(je::id)}, je::failed_at, cutoff_ms);
  s.limit = limit;
  return s;
}

// Has no limit, unlike the id select, so it counts all rows before the cutoff and not just one
// batch.
Select job_errors_count_before(int64_t cutoff_ms) {
  return before(Table::job_errors, {count_star()}, je::failed_at, cutoff_ms);
}

Select task_metrics_purge_ids_select(int64_t cutoff_ms, int64_t limit) {
  Select s = before(Table::task_metrics, {ref(tm::id)}, tm::recorded_at, cutoff_ms);
  s.limit = limit;
  return s;
}

Select task_metrics_count_before(int64_t cutoff_ms) {
  return before(Table::task_metrics, {count_star()}, tm::recorded_at, cutoff_ms);
}

// Each plain column beside the aggregate has to be in the statement's grouping too, or PostgreSQL
// refuses the query.
std::vector<Expr> jobs_subscription_status_counts_columns() {
  return {ref(jb::topic), ref(jb::subscription_name), ref(jb::status), jobs_count_id()};
}

std::vector<Expr> jobs_subscription_oldest_columns() {
  return {ref(jb::topic), ref(jb::subscription_name), jobs_min_created_at()};
}

std::vector<Expr> dead_letter_subscription_counts_columns() {
  return {ref(dl::topic), ref(dl::subscription_name), dead_letter_count_id()};
}

// The same two columns that the counts list selects next to its aggregate; change both together.
std::vector<Expr> dead_letter_topic_subscription_grouping() { return {ref(dl::topic), ref(dl::subscription_name)}; }

Select jobs_subscription_status_counts_select() {
  Select s = select_from(Table::jobs, jobs_subscription_status_counts_columns());
  // Only pending and running jobs are counted. A subscription that has neither yields no row at
  // all, rather than a row with zero.
  const std::vector<int32_t> open = {static_cast<int32_t>(JobStatus::Pending), static_cast<int32_t>(JobStatus::Running)};
  s.where = and_(is_not_null(jb::subscription_name), jobs_status_in_list_predicate(open));
  s.group_by = jobs_topic_subscription_status_group_by();
  return s;
}

Select jobs_subscription_oldest_select() {
  Select s = select_from(Table::jobs, jobs_subscription_oldest_columns());
  // Running jobs are left out, so the result is the creation time of the oldest job still pending;
  // a subscription with none pending has no row.
  s.where = and_(is_not_null(jb::subscription_name), eq(jb::status, Bind::int32(static_cast<int32_t>(JobStatus::Pending))));
  s.group_by = jobs_topic_subscription_group_by();
  return s;
}

Select dead_letter_subscription_counts_select() {
  Select s = select_from(Table::dead_letter, dead_letter_subscription_counts_columns());
  // GROUP BY puts NULLs together, so without this test dead jobs that have no subscription would
  // form groups of their own.
  s.where = is_not_null(dl::subscription_name);
  s.group_by = dead_letter_topic_subscription_grouping();
  return s;
}

}  // namespace tarvon::sql
