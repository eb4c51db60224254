/*
 * Builds UPDATE statements as values; nothing here renders SQL or talks to a database. A builder
 * typically joins a table, a set of assignments and a WHERE expression through update(), with the
 * small helpers at the top supplying the keys. State rules live in the WHERE: a claim matches only
 * a pending job, a reclaim only the expected holder, a schedule step only the run that fired. When
 * such a condition no longer holds, the statement matches no row instead of failing, so callers
 * have to look at the affected or returned rows to learn whether the change took place.
 */
#include "core/sql/update_statements.h"

#include "core/records/job.h"
#include "core/sql/job_rows.h"
#include "core/sql/predicates.h"

namespace tarvon::sql {

namespace {

namespace j = col::jobs;

// The status is bound as an int32, so the enum values are converted once here and shared by the
// assignments and the conditions.
constexpr int32_t kPending = static_cast<int32_t>(JobStatus::Pending);
constexpr int32_t kRunning = static_cast<int32_t>(JobStatus::Running);

// The common ending of most builders. It leaves returning untouched, so a statement that has to
// hand rows back must set that member itself, as jobs_claim_returning_update does.
Statement update(Table table, Changeset set, Expr where) {
  Update u;
  u.table = table;
  u.set = std::move(set);
  u.where = std::move(where);
  return u;
}

// A lookup by id with the optional namespace filter appended, tested
// unindexed as the status is (by_id_status), so that idx_jobs_namespace_status
// cannot serve it either.
Expr with_job_ns(Expr base, const OptNs& ns) {
  // When the filter comes back empty, the base is returned unchanged and its own conditions alone
  // decide the match.
  if (auto f = jobs_namespace_unindexed_filter(ns)) return and_(std::move(base), std::move(*f));
  return base;
}


// Carries no status condition. Builders that use it without by_id_status, such as retry,
// reschedule and progress, match the job whatever its status is, so the choice between the two
// helpers decides which states an update may touch.
Expr by_id(const std::string& id) { return eq(j::id, Bind::text(id)); }

// A job found by its id tests its status unindexed ("status + 0"), so
// that the lookup seeks the primary key. With the statistics of a queue
// found drained (no live row over the table's pages) PostgreSQL prices a
// walk of a whole index that holds the status (idx_jobs_status, or
// idx_jobs_namespace_status after the namespace) no dearer than the seek,
// and a claim would then read every entry the dead rows left.
Expr by_id_status(const std::string& id, int32_t status) {
  return and_(by_id(id), jobs_status_unindexed_predicate(status));
}

// The values shared by the four builders that put a job back in line: pending status and the given
// time, with the last three members empty. What is written for the empty ones is up to the
// changeset they are passed to.
JobsRescheduleValues back_to_pending(int64_t scheduled_at) { return {kPending, scheduled_at, {}, {}, {}}; }

Expr delivery_key(const std::string& topic, const std::string& subscription_name, const std::string& message_id) {
  namespace d = col::topic_deliveries;
  // topic = ? AND (subscription_name = ? AND message_id = ?), nested so.
  return and_(eq(d::topic, Bind::text(topic)),
              and_(eq(d::subscription_name, Bind::text(subscription_name)), eq(d::message_id, Bind::text(message_id))));
}

// Shared by ack and nack, so an acknowledged delivery is out of reach of both: a repeated ack
// changes no row, and a late nack cannot touch the lease of a message already dealt with.
Expr unacked_delivery(const std::string& topic, const std::string& subscription_name, const std::string& message_id) {
  return and_(delivery_key(topic, subscription_name, message_id),
              eq(col::topic_deliveries::acked, Bind::boolean(false)));
}

Expr subscription_key(const std::string& topic, const std::string& subscription_name) {
  namespace s = col::topic_subscriptions;
  return and_(eq(s::topic, Bind::text(topic)), eq(s::subscription_name, Bind::text(subscription_name)));
}

// namespace_scope yields a condition even when no namespace is given, so the namespace is always
// part of this key. That differs from with_job_ns, where the filter may drop out.
Expr periodic_key(const std::string& name, const OptNs& ns) {
  namespace p = col::periodic_tasks;
  return and_(namespace_scope(p::ns, ns), eq(p::name, Bind::text(name)));
}

}  // namespace

// The pending test decides a race. If two workers claim the same id, the first update turns the
// job to running, and the second then finds no pending row and changes nothing.
Statement jobs_claim_update(const std::string& id, int64_t started_at) {
  return update(Table::jobs, jobs_claim_changeset(kRunning, started_at), by_id_status(id, kPending));
}

Statement jobs_claim_returning_update(const std::string& id, int64_t started_at) {
  Statement s = jobs_claim_update(id, started_at);
  // Statement is a variant, and std::get throws if it holds something else; jobs_claim_update
  // returns an Update, so this holds as long as that stays true. The columns are those of the job
  // select list, so a successful claim yields the job without a second query, and a lost one
  // yields no row.
  std::get<Update>(s).returning = jobs_select_columns();
  return s;
}

// Ids that are no longer pending are passed over silently. With three ids of which one is already
// running, two rows change, so the caller cannot assume that every id it sent was claimed.
Statement jobs_claim_by_ids_update(std::vector<std::string> ids, int64_t started_at) {
  return update(Table::jobs, jobs_claim_changeset(kRunning, started_at),
                and_(in_list(j::id, std::move(ids)), jobs_status_unindexed_predicate(kPending)));
}

Statement jobs_blocked_update(std::vector<std::string> ids, bool blocked) {
  Update u;
  u.table = Table::jobs;
  u.set = {{j::blocked, param(Bind::boolean(blocked)), false}};
  // The last condition asks for the opposite of the new value, so only jobs that really flip are
  // counted. Blocking a job that is already blocked matches nothing, and neither does a job that
  // has left pending.
  u.where = and_chain({in_list(j::id, std::move(ids)), jobs_status_unindexed_predicate(kPending),
                       eq(j::blocked, Bind::boolean(!blocked))});
  return u;
}

// Undoes a claim: status and started_at go back, while the scheduled time is left as it was. The
// back-to-pending builders below write a new time instead.
Statement jobs_unclaim_update(const std::string& id) {
  Update u;
  u.table = Table::jobs;
  // The null is bound with its type, Int64, so the server still knows the parameter's type when
  // there is no value to infer it from.
  u.set = {{j::status, param(Bind::int32(kPending)), false},
           {j::started_at, param(Bind::null(BindType::Int64)), false}};
  u.where = by_id_status(id, kRunning);
  return u;
}

// Only a running job can be put back, so a late call for a job that has already finished changes
// nothing. The wake time becomes its new scheduled time.
Statement jobs_back_to_pending_update(const std::string& id, int64_t wake_at) {
  return update(Table::jobs, jobs_reschedule_changeset(back_to_pending(wake_at)), by_id_status(id, kRunning));
}

// Guarded like the builder above, but the scheduled time is the present, so the job does not have
// to wait for a later moment.
Statement jobs_requeue_update(const std::string& id, int64_t now) {
  return update(Table::jobs, jobs_requeue_changeset(back_to_pending(now), 0), by_id_status(id, kRunning));
}

// Looks the job up by id and namespace with no status test, so it also applies to a job that has
// ended. Deciding whether a retry is due is left to the caller.
Statement jobs_retry_update(const std::string& id, int64_t retry_at, const OptNs& ns) {
  return update(Table::jobs, jobs_retry_changeset(back_to_pending(retry_at), 1), with_job_ns(by_id(id), ns));
}

Statement jobs_reschedule_update(const std::string& id, int64_t scheduled_at, const OptNs& ns) {
  return update(Table::jobs, jobs_reschedule_changeset(back_to_pending(scheduled_at)), with_job_ns(by_id(id), ns));
}

// The running test means a job still pending, or already ended, matches no row. The statement
// records the request only; it does not change the status.
Statement jobs_cancel_request_update(const std::string& id, const OptNs& ns) {
  return update(Table::jobs, {jobs_cancel_requested_assignment(1)}, with_job_ns(by_id_status(id, kRunning), ns));
}

Statement jobs_progress_update(const std::string& id, int32_t progress, const OptNs& ns) {
  return update(Table::jobs, {jobs_progress_assignment(progress)}, with_job_ns(by_id(id), ns));
}

// Moves the scheduled time and keeps the payload, whereas the replace form below writes both.
Statement jobs_debounce_slide_update(const std::string& id, int64_t scheduled_at) {
  return update(Table::jobs, {jobs_scheduled_at_assignment(scheduled_at)}, by_id(id));
}

Statement jobs_debounce_replace_update(const std::string& id, int64_t scheduled_at, const std::string& payload) {
  return update(Table::jobs, jobs_debounce_changeset(scheduled_at, payload), by_id(id));
}

Statement execution_claims_reclaim_update(const std::string& job_id, const std::string& old_worker_id,
                                          const std::string& new_worker_id, int64_t claimed_at,
                                          std::optional<int64_t> epoch) {
  namespace e = col::execution_claims;
  // The old worker id acts as the expected value. If two workers try to take a claim from
  // worker-old, the first writes its own id, and the second no longer finds worker-old and changes
  // nothing.
  return update(Table::execution_claims, execution_claims_reclaim_changeset(new_worker_id, claimed_at, epoch),
                and_(eq(e::job_id, Bind::text(job_id)), eq(e::worker_id, Bind::text(old_worker_id))));
}

Statement execution_claims_settle_update(const std::string& job_id, int64_t cutoff) {
  namespace e = col::execution_claims;
  // Clears the deadline once it has been reached, the cutoff itself included: with a cutoff of
  // 1000, deadlines of 999 and 1000 match and 1001 does not. The cleared column is null, so
  // running the statement again finds nothing.
  return update(Table::execution_claims, {execution_claims_settle_deadline_ms_assignment(std::nullopt)},
                and_chain({eq(e::job_id, Bind::text(job_id)), is_not_null(e::settle_deadline_ms),
                           le(e::settle_deadline_ms, Bind::int64(cutoff))}));
}

Statement topic_deliveries_ack_update(const std::string& topic, const std::string& subscription_name,
                                      const std::string& message_id) {
  return update(Table::topic_deliveries, {topic_deliveries_acked_assignment(true)},
                unacked_delivery(topic, subscription_name, message_id));
}

Statement topic_deliveries_nack_update(const std::string& topic, const std::string& subscription_name,
                                       const std::string& message_id) {
  // Zero lies before any present time, so the lease reads as expired when it is compared with the
  // clock. The row stays, still unacknowledged.
  return update(Table::topic_deliveries, {topic_deliveries_lease_expires_at_assignment(0)},
                unacked_delivery(topic, subscription_name, message_id));
}

Statement topic_subscriptions_cursor_update(const std::string& topic, const std::string& subscription_name,
                                            const std::string& cursor) {
  namespace s = col::topic_subscriptions;
  // The cursor only moves forward. A null cursor accepts any value; otherwise the stored one must
  // be smaller, so an equal or older cursor that arrives late matches no row. The comparison is on
  // text, where "9" sorts after "10", so cursor ids must sort correctly as strings. The mode test
  // leaves subscriptions of other modes alone.
  return update(Table::topic_subscriptions, {topic_subscriptions_cursor_assignment(cursor)},
                and_(and_(subscription_key(topic, subscription_name), eq(s::mode, Bind::text("log"))),
                     or_(is_null(s::cursor), lt(s::cursor, Bind::text(cursor)))));
}

Statement topic_subscriptions_active_update(const std::string& topic, const std::string& subscription_name,
                                            bool active) {
  return update(Table::topic_subscriptions, {topic_subscriptions_active_assignment(active)},
                subscription_key(topic, subscription_name));
}

Statement distributed_locks_extend_update(const std::string& lock_name, const std::string& owner_id,
                                          int64_t expires_at) {
  namespace l = col::distributed_locks;
  // The owner is part of the condition, so a caller who has lost the lock to someone else extends
  // nothing. The stored expiry is not tested: the match depends on the owner's row being there.
  return update(Table::distributed_locks, {distributed_locks_expires_at_assignment(expires_at)},
                and_(eq(l::lock_name, Bind::text(lock_name)), eq(l::owner_id, Bind::text(owner_id))));
}

Statement dashboard_settings_compare_and_set_update(const std::string& key, const std::string& expected,
                                                    const std::string& value, int64_t updated_at) {
  namespace d = col::dashboard_settings;
  // A compare-and-set: the new value is written only while the stored text still equals the
  // expected one. If another writer got there first, no row matches. A key that does not exist
  // matches nothing either, so this cannot create a setting.
  return update(Table::dashboard_settings, dashboard_settings_value_changeset(value, updated_at),
                and_(eq(d::key, Bind::text(key)), eq(d::value, Bind::text(expected))));
}

Statement queue_state_pause_update(const std::string& queue_name, const OptNs& ns, int64_t paused_at) {
  namespace q = col::queue_state;
  // Needs an existing row for the queue. For a queue without one it changes nothing, and the pause
  // would have to be inserted.
  return update(Table::queue_state, queue_state_pause_changeset(true, paused_at),
                and_(namespace_scope(q::ns, ns), eq(q::queue_name, Bind::text(queue_name))));
}

// The update half of an upsert. For a name not yet stored in this namespace it matches no row, and
// the entry has to be inserted by another statement.
Statement periodic_tasks_upsert_update(const PeriodicEntry& entry) {
  return update(Table::periodic_tasks, periodic_tasks_upsert_changeset(entry), periodic_key(entry.name, entry.ns));
}

Statement periodic_tasks_enabled_update(const std::string& name, const OptNs& ns, bool enabled) {
  return update(Table::periodic_tasks, {periodic_tasks_enabled_assignment(enabled)}, periodic_key(name, ns));
}

Statement periodic_tasks_schedule_update(const std::string& name, const OptNs& ns, int64_t fired_run,
                                         int64_t last_run, int64_t next_run) {
  // Comparing next_run with the run that fired lets one scheduler win. If two see a run due at
  // 1000, the first moves next_run to the following time, and the second, still looking for 1000,
  // changes nothing and can tell that the run was taken.
  return update(Table::periodic_tasks, periodic_tasks_schedule_changeset(last_run, next_run),
                and_(periodic_key(name, ns), eq(col::periodic_tasks::next_run, Bind::int64(fired_run))));
}

Statement workers_upsert_update(const WorkerRecord& row) {
  return update(Table::workers, workers_upsert_changeset(row), workers_key_predicate(row.worker_id, row.ns));
}

Statement workers_take_update(const WorkerRecord& row, std::optional<int64_t> seen_heartbeat) {
  // By default only the process described by the row itself counts as holder, so a worker can
  // renew its own entry but not take one belonging to another process.
  Expr holder = workers_run_predicate(process_of(row));
  // With a heartbeat seen earlier, the row may also be taken from another process, provided it has
  // not beaten since. If 5000 was seen and the row now says 5200, the holder is alive and the take
  // matches nothing.
  if (seen_heartbeat) holder = or_(std::move(holder), le(col::workers::last_heartbeat, Bind::int64(*seen_heartbeat)));
  return update(Table::workers, workers_take_changeset(row),
                and_(workers_key_predicate(row.worker_id, row.ns), std::move(holder)));
}

Statement workers_status_update(const std::string& worker_id, const OptNs& ns, const std::string& status) {
  return update(Table::workers, {workers_status_assignment(status)}, workers_key_predicate(worker_id, ns));
}

Statement workers_heartbeat_update(const std::string& worker_id, const OptNs& ns,
                                   const std::optional<std::string>& resource_health) {
  // Matches by worker id and namespace alone, whichever process holds the row.
  return update(Table::workers, workers_heartbeat_changeset(resource_health), workers_key_predicate(worker_id, ns));
}

Statement workers_own_heartbeat_update(const std::string& worker_id, const OptNs& ns,
                                       const std::optional<std::string>& resource_health,
                                       const WorkerProcess& process) {
  // The ownership test keeps a process from refreshing a row that another process has since taken
  // over under the same worker id; the plain heartbeat above would refresh it.
  return update(Table::workers, workers_heartbeat_changeset(resource_health),
                workers_own_predicate(worker_id, ns, process));
}

Statement workers_stamp_update(const std::string& worker_id, const OptNs& ns) {
  namespace w = col::workers;
  // Both times come from the store's clock and not from the caller, so workers on machines whose
  // clocks disagree are still stamped on one scale.
  return update(Table::workers,
                {Assignment{w::last_heartbeat, store_now_ms(), false}, Assignment{w::started_at, store_now_ms(), false}},
                workers_key_predicate(worker_id, ns));
}

Statement workers_drain_update(const std::string& worker_id, const OptNs& ns) {
  // Reaches whichever process holds the worker id, which suits a request that comes from outside
  // the worker.
  return update(Table::workers, {workers_status_assignment("draining")}, workers_key_predicate(worker_id, ns));
}

Statement workers_own_drain_update(const std::string& worker_id, const OptNs& ns, const WorkerProcess& process) {
  // Marks the row only while it still belongs to the given process, so a worker shutting down late
  // does not set its successor to draining.
  return update(Table::workers, {workers_status_assignment("draining")}, workers_own_predicate(worker_id, ns, process));
}

}  // namespace tarvon::sql
