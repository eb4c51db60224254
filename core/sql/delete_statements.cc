/*
 * Composes DELETE statements as values; nothing is executed here. Each function builds one WHERE
 * test, from the expression builders or the shared predicates, and passes it to a common helper
 * that pairs it with a table. A statement names a single table, so clearing a job or a message
 * together with its dependent rows takes several of them, issued by the caller.
 */
#include "core/sql/delete_statements.h"

#include "core/sql/list_predicates.h"
#include "core/sql/predicates.h"

namespace tarvon::sql {

namespace {

// Taking the test as a required argument means that no delete built here can go out without a
// WHERE clause. The Delete converts to a Statement on return.
Statement del(Table table, Expr where) {
  Delete d;
  d.table = table;
  d.where = std::move(where);
  return d;
}


}  // namespace

Statement job_errors_by_ids_delete(Ids ids) {
  return del(Table::job_errors, job_errors_id_in_predicate(std::move(ids)));
}
Statement task_metrics_by_ids_delete(Ids ids) {
  return del(Table::task_metrics, task_metrics_id_in_predicate(std::move(ids)));
}
Statement task_logs_by_ids_delete(Ids ids) { return del(Table::task_logs, task_logs_id_in_predicate(std::move(ids))); }
Statement audit_log_by_ids_delete(Ids ids) { return del(Table::audit_log, audit_log_id_in_predicate(std::move(ids))); }
Statement dead_letter_by_ids_delete(Ids ids) {
  return del(Table::dead_letter, dead_letter_id_in_predicate(std::move(ids)));
}

// The list goes into two predicates, so it is taken by reference and not moved as in the
// neighbouring functions. A dependency row goes when either end of it is in the list. On SQLite
// two ids cost four placeholders, which matters when choosing a chunk size against the bind limit.
Statement job_dependencies_by_job_ids_delete(const Ids& ids) {
  return del(Table::job_dependencies,
             or_(job_dependencies_job_id_in_predicate(ids), job_dependencies_depends_on_job_id_in_predicate(ids)));
}
Statement replay_history_by_job_ids_delete(Ids ids) {
  return del(Table::replay_history, replay_history_original_job_id_in_predicate(std::move(ids)));
}
Statement job_errors_by_job_ids_delete(Ids ids) {
  return del(Table::job_errors, job_errors_job_id_in_predicate(std::move(ids)));
}
Statement task_logs_by_job_ids_delete(Ids ids) {
  return del(Table::task_logs, task_logs_job_id_in_predicate(std::move(ids)));
}
Statement task_metrics_by_job_ids_delete(Ids ids) {
  return del(Table::task_metrics, task_metrics_job_id_in_predicate(std::move(ids)));
}
Statement archived_jobs_by_ids_delete(Ids ids) {
  return del(Table::archived_jobs, archived_jobs_id_in_list_predicate(std::move(ids)));
}

Statement topic_messages_by_ids_delete(Ids ids) {
  return del(Table::topic_messages, topic_messages_id_in_predicate(std::move(ids)));
}
Statement topic_deliveries_by_message_ids_delete(Ids ids) {
  return del(Table::topic_deliveries, topic_deliveries_message_id_in_predicate(std::move(ids)));
}

// Names only the jobs row; the steps and claims of the same job have their own statements below.
Statement jobs_by_id_delete(const std::string& id) { return del(Table::jobs, eq(col::jobs::id, Bind::text(id))); }
Statement job_steps_by_job_delete(const std::string& job_id) {
  return del(Table::job_steps, eq(col::job_steps::job_id, Bind::text(job_id)));
}
Statement execution_claims_by_job_delete(const std::string& job_id) {
  return del(Table::execution_claims, eq(col::execution_claims::job_id, Bind::text(job_id)));
}
Statement jobs_by_ids_delete(Ids ids) { return del(Table::jobs, in_list(col::jobs::id, std::move(ids))); }
Statement job_steps_by_job_ids_delete(Ids ids) {
  return del(Table::job_steps, in_list(col::job_steps::job_id, std::move(ids)));
}
Statement execution_claims_by_job_ids_delete(Ids ids) {
  return del(Table::execution_claims, in_list(col::execution_claims::job_id, std::move(ids)));
}

// The null test is needed because NULL < ? is not true in SQL, so a claim without a deadline would
// otherwise never match. With cutoffs 1000 and 5000, a claim made at 900 is removed if its
// deadline is NULL or 4999 and kept if it is 5000; one made at 1000 is kept whatever its deadline.
Statement execution_claims_stale_delete(int64_t claimed_cutoff, int64_t settle_cutoff) {
  namespace e = col::execution_claims;
  return del(Table::execution_claims,
             and_(lt(e::claimed_at, Bind::int64(claimed_cutoff)),
                  or_(is_null(e::settle_deadline_ms), lt(e::settle_deadline_ms, Bind::int64(settle_cutoff)))));
}

Statement dead_letter_by_id_delete(const std::string& id) { return del(Table::dead_letter, dead_letter_id_test(id)); }

Statement dead_letter_filtered_delete(Expr base_test, const std::optional<std::string>& ns) {
  // The namespace test is added only when namespace_filter yields one; otherwise the base test
  // stands alone.
  if (auto f = namespace_filter(col::dead_letter::ns, ns)) base_test = and_(std::move(base_test), std::move(*f));
  return del(Table::dead_letter, std::move(base_test));
}

Expr dead_letter_id_test(const std::string& id) { return eq(col::dead_letter::id, Bind::text(id)); }
Expr dead_letter_task_name_test(const std::string& task_name) {
  return eq(col::dead_letter::task_name, Bind::text(task_name));
}

// Uses namespace_scope, not the namespace_filter of the dead-letter delete: an absent namespace
// narrows the match here, whereas there it widens it. Swapping the two would remove the same
// queue's state from every namespace.
Statement queue_state_delete(const std::string& queue_name, const std::optional<std::string>& ns) {
  namespace q = col::queue_state;
  return del(Table::queue_state, and_(namespace_scope(q::ns, ns), eq(q::queue_name, Bind::text(queue_name))));
}

Statement periodic_tasks_delete(const std::string& name, const std::optional<std::string>& ns) {
  namespace p = col::periodic_tasks;
  return del(Table::periodic_tasks, and_(namespace_scope(p::ns, ns), eq(p::name, Bind::text(name))));
}

// The owner is part of the test, so a late release cannot remove a lock that another owner has
// since taken; it removes zero rows instead. Expiry is not tested, so an owner can still release
// its own expired lock while the row exists.
Statement distributed_locks_release_delete(const std::string& lock_name, const std::string& owner_id) {
  namespace l = col::distributed_locks;
  return del(Table::distributed_locks,
             and_(eq(l::lock_name, Bind::text(lock_name)), eq(l::owner_id, Bind::text(owner_id))));
}

// Written with compare because le takes a bound value, and the right side here is an expression. A
// lock whose expires_at equals the current instant already counts as expired.
Statement distributed_locks_expired_delete() {
  return del(Table::distributed_locks, compare(ref(col::distributed_locks::expires_at), CmpOp::Le, store_now_ms()));
}

Statement dashboard_settings_delete(const std::string& key) {
  return del(Table::dashboard_settings, eq(col::dashboard_settings::key, Bind::text(key)));
}

Statement topic_subscriptions_delete(const std::string& topic, const std::string& subscription_name) {
  namespace s = col::topic_subscriptions;
  return del(Table::topic_subscriptions,
             and_(eq(s::topic, Bind::text(topic)), eq(s::subscription_name, Bind::text(subscription_name))));
}

// All three tests must hold. The null test keeps subscriptions without an owner out of reach, even
// if the live list is empty. The age test protects a subscription whose worker appeared after the
// list was read, provided the cutoff lies before its creation: with cutoff 1000, a row created at
// 1000 stays.
Statement topic_subscriptions_ephemeral_delete(Ids live_worker_ids, int64_t created_cutoff) {
  namespace s = col::topic_subscriptions;
  return del(Table::topic_subscriptions,
             and_chain({is_not_null(s::owner_worker_id),
                        topic_subscriptions_owner_worker_id_not_in_predicate(std::move(live_worker_ids)),
                        lt(s::created_at, Bind::int64(created_cutoff))}));
}

Statement workers_own_delete(const std::string& worker_id, const std::optional<std::string>& ns,
                             const WorkerProcess& process) {
  return del(Table::workers, workers_own_predicate(worker_id, ns, process));
}

// The heartbeat is tested again by the delete itself, so a worker that has beaten since the caller
// judged it dead keeps its entry. A heartbeat equal to the cutoff also survives.
Statement workers_dead_delete(const std::string& worker_id, const std::optional<std::string>& ns,
                              int64_t heartbeat_cutoff) {
  return del(Table::workers, and_(workers_key_predicate(worker_id, ns),
                                  lt(col::workers::last_heartbeat, Bind::int64(heartbeat_cutoff))));
}

}  // namespace tarvon::sql
