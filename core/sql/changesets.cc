/*
 * Builds SET assignments and lists of them as data; nothing here renders or runs SQL. Values from
 * the caller go in as bound parameters, while counters and the conditional next_run also refer to
 * the stored column. Single-assignment builders are reused inside some of the larger lists, and
 * the upsert lists come from insert rows through rewrite_of. An absent optional has two possible
 * outcomes: the or_null binds write NULL over the column, whereas a row entry without a value
 * leaves the column alone. No list carries a row condition, so the statement that takes it decides
 * which rows change.
 */
#include "core/sql/changesets.h"

namespace tarvon::sql {

namespace {

// The trailing false is the flag that rewrite_of fills from the row's optional mark; an assignment
// made here always has a value, even if that value is a bound NULL.
Assignment set(Column c, Bind b) { return Assignment{c, param(std::move(b)), false}; }

// The SET list that writes an insert row's values again, in its order: an
// optional value that is absent stays out of the list, so the column keeps
// what it holds.
Changeset rewrite_of(InsertRow row) {
  Changeset out;
  out.reserve(row.size());
  for (InsertValue& v : row) {
    // An absent value still yields an entry, one with no expression and the optional flag copied,
    // so the result has as many entries as the row. A bound NULL counts as a value and does clear
    // the column.
    std::optional<Expr> value;
    if (v.value) value = param(std::move(*v.value));
    out.push_back(Assignment{v.column, std::move(value), v.optional});
  }
  return out;
}

// What a subscription declared again rewrites: neither its key (topic,
// subscription_name) nor active, created_at or cursor; an absent optional
// clears its column.
constexpr TableColumns kSubscriptionRewrite =
    with_nulls_bound(record_columns(Table::topic_subscriptions, sub_entry_fields,
                                    {"topic", "subscription_name", "active", "created_at", "cursor"}));

// What a periodic registration rewrites (next_run goes through its CASE).
constexpr TableColumns kScheduleRewrite =
    with_nulls_bound(record_columns(Table::periodic_tasks, periodic_entry_fields,
                                    {"name", "enabled", "last_run", "next_run", "namespace"}));

namespace j = col::jobs;

}  // namespace

Assignment periodic_tasks_enabled_assignment(bool enabled) {
  return set(col::periodic_tasks::enabled, Bind::boolean(enabled));
}
// Without a deadline this binds NULL, which erases a stored deadline instead of keeping it.
Assignment execution_claims_settle_deadline_ms_assignment(std::optional<int64_t> settle_deadline_ms) {
  return set(col::execution_claims::settle_deadline_ms, Bind::int64_or_null(settle_deadline_ms));
}
Assignment topic_deliveries_acked_assignment(bool acked) {
  return set(col::topic_deliveries::acked, Bind::boolean(acked));
}
Assignment topic_deliveries_lease_expires_at_assignment(int64_t lease_expires_at) {
  return set(col::topic_deliveries::lease_expires_at, Bind::int64(lease_expires_at));
}
Assignment distributed_locks_expires_at_assignment(int64_t expires_at) {
  return set(col::distributed_locks::expires_at, Bind::int64(expires_at));
}
Assignment topic_subscriptions_active_assignment(bool active) {
  return set(col::topic_subscriptions::active, Bind::boolean(active));
}
Assignment topic_subscriptions_cursor_assignment(const std::string& cursor) {
  return set(col::topic_subscriptions::cursor, Bind::text(cursor));
}
Assignment jobs_scheduled_at_assignment(int64_t scheduled_at) {
  return set(j::scheduled_at, Bind::int64(scheduled_at));
}
// Bound as an integer, unlike the boolean flags acked, active and enabled, so the caller passes
// the number to be stored.
Assignment jobs_cancel_requested_assignment(int32_t cancel_requested) {
  return set(j::cancel_requested, Bind::int32(cancel_requested));
}
Assignment jobs_progress_assignment(int32_t progress) { return set(j::progress, Bind::int32(progress)); }
Assignment workers_status_assignment(const std::string& status) {
  return set(col::workers::status, Bind::text(status));
}

// The sum is computed by the database from the stored count, so the caller need not read it first:
// a stored 2 with increment 1 becomes 3. A NULL count would stay NULL.
Assignment jobs_retry_count_increment_assignment(int32_t increment) {
  return Assignment{j::retry_count, add(ref(j::retry_count), param(Bind::int32(increment))), false};
}

Assignment topic_deliveries_attempts_increment_assignment(int32_t increment) {
  namespace d = col::topic_deliveries;
  return Assignment{d::attempts, add(ref(d::attempts), param(Bind::int32(increment))), false};
}

// True when the stored cron_expr or timezone differs from the given one. The null tests are needed
// because a SQL inequality against NULL yields NULL, not true: with the same cron_expr, a stored
// NULL timezone and a given "UTC", only is_null reports the change.
Expr periodic_tasks_schedule_changed_predicate(const std::string& cron_expr, const std::optional<std::string>& tz) {
  namespace p = col::periodic_tasks;
  const Expr cron_changed = ne(p::cron_expr, Bind::text(cron_expr));
  // With no timezone given there is nothing to compare with, so any stored timezone counts as a
  // change.
  if (!tz) return or_(cron_changed, is_not_null(p::timezone));
  return or_(or_(cron_changed, is_null(p::timezone)), ne(p::timezone, Bind::text(*tz)));
}

// Takes the new next_run only if the schedule changed; registering the same cron_expr and timezone
// again keeps the stored time, so a pending run is not moved. The predicate may share a SET list
// with new cron_expr and timezone values, since SET expressions read the row as it was before the
// update.
Assignment periodic_tasks_next_run_case_assignment(const std::string& cron_expr,
                                                   const std::optional<std::string>& tz, int64_t next_run) {
  namespace p = col::periodic_tasks;
  return Assignment{p::next_run,
                    case_when(periodic_tasks_schedule_changed_predicate(cron_expr, tz), param(Bind::int64(next_run)),
                              ref(p::next_run)),
                    false};
}

// paused_at is written whichever way the flag goes, so a caller that resumes must also supply the
// value to store there.
Changeset queue_state_pause_changeset(bool paused, int64_t paused_at) {
  return {set(col::queue_state::paused, Bind::boolean(paused)),
          set(col::queue_state::paused_at, Bind::int64(paused_at))};
}

// Sets next_run unconditionally, unlike the CASE used when a task is registered.
Changeset periodic_tasks_schedule_changeset(int64_t last_run, int64_t next_run) {
  return {set(col::periodic_tasks::last_run, Bind::int64(last_run)),
          set(col::periodic_tasks::next_run, Bind::int64(next_run))};
}

Changeset periodic_tasks_upsert_changeset(const PeriodicEntry& p) {
  Changeset out = rewrite_of(record_insert_values(p, periodic_entry_fields, kScheduleRewrite));
  // kScheduleRewrite leaves next_run out, so this is its only assignment in the list; PostgreSQL
  // rejects a column assigned twice.
  out.push_back(periodic_tasks_next_run_case_assignment(p.cron_expr, p.timezone, p.next_run));
  return out;
}

Changeset dashboard_settings_value_changeset(const std::string& value, int64_t updated_at) {
  return {set(col::dashboard_settings::value, Bind::text(value)),
          set(col::dashboard_settings::updated_at, Bind::int64(updated_at))};
}

Changeset jobs_claim_changeset(int32_t status, int64_t started_at) {
  return {set(j::status, Bind::int32(status)), set(j::started_at, Bind::int64(started_at))};
}

// Replaces the time and the payload together; status and the other columns stay as they are.
Changeset jobs_debounce_changeset(int64_t scheduled_at, const std::string& payload) {
  return {set(j::scheduled_at, Bind::int64(scheduled_at)), set(j::payload, Bind::bytes(payload))};
}

// started_at, completed_at and error are written even when absent, as NULL, so traces of an
// earlier attempt go unless the caller passes them in. retry_count is not touched.
Changeset jobs_reschedule_changeset(const JobsRescheduleValues& v) {
  return {set(j::status, Bind::int32(v.status)), set(j::scheduled_at, Bind::int64(v.scheduled_at)),
          set(j::started_at, Bind::int64_or_null(v.started_at)),
          set(j::completed_at, Bind::int64_or_null(v.completed_at)), set(j::error, Bind::text_or_null(v.error))};
}

Changeset jobs_requeue_changeset(const JobsRescheduleValues& v, int32_t cancel_requested) {
  Changeset out = jobs_reschedule_changeset(v);
  out.push_back(jobs_cancel_requested_assignment(cancel_requested));
  return out;
}

// Writes the same five columns as jobs_reschedule_changeset, with the retry_count increment in
// third place. The increment is relative, so applying the list twice counts two retries.
Changeset jobs_retry_changeset(const JobsRescheduleValues& v, int32_t increment) {
  return {set(j::status, Bind::int32(v.status)), set(j::scheduled_at, Bind::int64(v.scheduled_at)),
          jobs_retry_count_increment_assignment(increment), set(j::started_at, Bind::int64_or_null(v.started_at)),
          set(j::completed_at, Bind::int64_or_null(v.completed_at)), set(j::error, Bind::text_or_null(v.error))};
}

// Declaring without a retention writes NULL, which removes one stored earlier.
Changeset topics_declare_changeset(const std::string& mode, std::optional<int64_t> retention_ms) {
  return {set(col::topics::mode, Bind::text(mode)), set(col::topics::retention_ms, Bind::int64_or_null(retention_ms))};
}

Changeset topic_subscriptions_upsert_changeset(const SubEntry& row) {
  return rewrite_of(record_insert_values(row, sub_entry_fields, kSubscriptionRewrite));
}

// Every application adds to attempts, so a delivery leased again after a first lease goes from 1
// to 2 with an increment of 1, while the lease and delivery times are simply replaced.
Changeset topic_deliveries_lease_changeset(bool acked, int32_t attempts_increment, int64_t lease_expires_at,
                                           int64_t delivered_at) {
  namespace d = col::topic_deliveries;
  return {set(d::acked, Bind::boolean(acked)), topic_deliveries_attempts_increment_assignment(attempts_increment),
          set(d::lease_expires_at, Bind::int64(lease_expires_at)), set(d::delivered_at, Bind::int64(delivered_at))};
}

// The heartbeat time is the store_now_ms() expression, not a value the caller supplies. A
// heartbeat without resource_health overwrites the stored one with NULL.
Changeset workers_heartbeat_changeset(const std::optional<std::string>& resource_health) {
  return {Assignment{col::workers::last_heartbeat, store_now_ms(), false},
          set(col::workers::resource_health, Bind::text_or_null(resource_health))};
}

// Worker, claim time and epoch change together; a missing epoch is stored as NULL, so the previous
// holder's epoch does not survive under the new worker_id.
Changeset execution_claims_reclaim_changeset(const std::string& worker_id, int64_t claimed_at,
                                             std::optional<int64_t> epoch) {
  namespace e = col::execution_claims;
  return {set(e::worker_id, Bind::text(worker_id)), set(e::claimed_at, Bind::int64(claimed_at)),
          set(e::epoch, Bind::int64_or_null(epoch))};
}

Changeset rate_limits_upsert_changeset(const RateLimitsInsertRow& row) {
  return rewrite_of(rate_limits_insert_values(row));
}

Changeset circuit_breakers_upsert_changeset(const CircuitBreakerState& row) {
  // A breaker's record is its whole state: an instant it does not carry is
  // one it no longer has (a closed breaker keeps no opened_at), so the
  // stored value is cleared, never kept.
  return rewrite_of(record_insert_values(row, circuit_breaker_fields, with_nulls_bound(circuit_breakers_columns)));
}

Changeset workers_upsert_changeset(const WorkerRecord& row) {
  return rewrite_of(workers_insert_values(row));
}

// Starts from the upsert list, where an absent optional leaves its column alone, and then clears
// the four identity columns the new record lacks. Otherwise a worker taking over the row could
// keep its predecessor's pid or run_token.
Changeset workers_take_changeset(const WorkerRecord& row) {
  namespace w = col::workers;
  Changeset out = workers_upsert_changeset(row);
  // Each test fires only when the field is absent, so no column receives two values: a row with a
  // hostname but no pid keeps its hostname assignment and gains pid = NULL. The nulls carry the
  // column's bind type, Int32 for pid and Text for the rest.
  if (!row.hostname) out.push_back(set(w::hostname, Bind::null(BindType::Text)));
  if (!row.pid) out.push_back(set(w::pid, Bind::null(BindType::Int32)));
  if (!row.process_identity) out.push_back(set(w::process_identity, Bind::null(BindType::Text)));
  if (!row.run_token) out.push_back(set(w::run_token, Bind::null(BindType::Text)));
  return out;
}

}  // namespace tarvon::sql
