// The fixed catalogue of the schema's tables and columns.
//
// Every identifier a statement writes comes from here: a Table is an enum
// member and a Column can only be made from a compile-time literal (its
// constructor is consteval), so no text that arrives at run time can ever
// become a table or column name. The column constants are grouped by table:
// col::jobs::status, col::dead_letter::failed_at, ... The C++ name of the
// column called "namespace" is `ns`.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvon::sql {

// The enumerators run from 0 (jobs) to 24 (workflow_nodes), well within a uint8_t. Since jobs is
// 0, a value-initialised Table names the jobs table, the same default that Select, Insert, Update
// and Delete spell out for their table member. A new table needs three edits: an enumerator here,
// a case in table_name() and a group of constants under col.
enum class Table : uint8_t {
  jobs,
  archived_jobs,
  dead_letter,
  job_errors,
  job_dependencies,
  rate_limits,
  periodic_tasks,
  task_metrics,
  replay_history,
  task_logs,
  circuit_breakers,
  workers,
  queue_state,
  distributed_locks,
  execution_claims,
  dashboard_settings,
  topic_subscriptions,
  topics,
  topic_messages,
  topic_deliveries,
  job_steps,
  audit_log,
  workflow_definitions,
  workflow_runs,
  workflow_nodes,
};

// The table's name as the schema spells it.
std::string_view table_name(Table t);

// One column of one table. Trivially copyable; compares by table and name.
class Column {
 public:
  // The string_view member is built from the pointer while compiling, which measures the name:
  // "task_name" is stored with length 9, without its terminator. The argument must therefore be a
  // null-terminated constant; a null pointer does not compile. There is no default constructor, so
  // structs that hold a Column without an initializer, such as OrderTerm, InsertValue and
  // Assignment, cannot be created without naming a column.
  consteval Column(Table table, const char* name) : table_(table), name_(name) {}

  // The table travels with the column, so an expression over a join can mix columns of both sides
  // and still say which side each belongs to.
  constexpr Table table() const { return table_; }
  constexpr std::string_view name() const { return name_; }
  // Both parts must match: col::jobs::id and col::archived_jobs::id share the text "id" but differ
  // in table_, so they are unequal. The table is tested first, and the text is compared only for
  // two columns of one table. The comparison is by content, not by address, so the same column
  // built from two separate literals is still equal. C++20 derives != from this operator.
  constexpr bool operator==(const Column& o) const { return table_ == o.table_ && name_ == o.name_; }

 private:
  Table table_;
  // Borrowed, not owned: copying a Column copies a pointer and a length, never the characters.
  // That is sound because a string literal lives as long as the program.
  std::string_view name_;
};

namespace col {
namespace jobs {
// Every constant states its table twice, by the namespace around it and by its Table argument, and
// the compiler does not compare the two. When a group is copied for a new table, the argument has
// to change on every line: a left-over Table::jobs would still compile and name a column of the
// wrong table. The inline keyword gives all files that include this header one shared object per
// constant.
inline constexpr Column id{Table::jobs, "id"};
inline constexpr Column queue{Table::jobs, "queue"};
inline constexpr Column task_name{Table::jobs, "task_name"};
inline constexpr Column payload{Table::jobs, "payload"};
inline constexpr Column status{Table::jobs, "status"};
inline constexpr Column priority{Table::jobs, "priority"};
inline constexpr Column created_at{Table::jobs, "created_at"};
inline constexpr Column scheduled_at{Table::jobs, "scheduled_at"};
inline constexpr Column started_at{Table::jobs, "started_at"};
inline constexpr Column completed_at{Table::jobs, "completed_at"};
inline constexpr Column retry_count{Table::jobs, "retry_count"};
inline constexpr Column max_retries{Table::jobs, "max_retries"};
inline constexpr Column result{Table::jobs, "result"};
inline constexpr Column error{Table::jobs, "error"};
inline constexpr Column timeout_ms{Table::jobs, "timeout_ms"};
inline constexpr Column unique_key{Table::jobs, "unique_key"};
inline constexpr Column progress{Table::jobs, "progress"};
inline constexpr Column metadata{Table::jobs, "metadata"};
inline constexpr Column notes{Table::jobs, "notes"};
inline constexpr Column cancel_requested{Table::jobs, "cancel_requested"};
inline constexpr Column expires_at{Table::jobs, "expires_at"};
inline constexpr Column result_ttl_ms{Table::jobs, "result_ttl_ms"};
// namespace is a C++ keyword and cannot name a constant. name() still gives "namespace", so a
// search for the SQL name does not find the uses written as col::jobs::ns.
inline constexpr Column ns{Table::jobs, "namespace"};
// The five constants from here to debounce_key have no counterpart under archived_jobs. A
// statement that moves rows from jobs to archived_jobs through InsertFromSelect has no target
// column for them and must leave them out of its select as well, or the two lists no longer pair
// up.
inline constexpr Column has_deps{Table::jobs, "has_deps"};
inline constexpr Column blocked{Table::jobs, "blocked"};
inline constexpr Column topic{Table::jobs, "topic"};
inline constexpr Column subscription_name{Table::jobs, "subscription_name"};
inline constexpr Column debounce_key{Table::jobs, "debounce_key"};
inline constexpr Column enqueued_by{Table::jobs, "enqueued_by"};
}  // namespace jobs
namespace archived_jobs {
// This group repeats 24 of the 29 jobs columns in the same relative order. InsertFromSelect pairs
// its target columns with the select's columns by position, not by name, so a column added to both
// tables has to enter both lists of such a copy at the same place.
inline constexpr Column id{Table::archived_jobs, "id"};
inline constexpr Column queue{Table::archived_jobs, "queue"};
inline constexpr Column task_name{Table::archived_jobs, "task_name"};
inline constexpr Column payload{Table::archived_jobs, "payload"};
inline constexpr Column status{Table::archived_jobs, "status"};
inline constexpr Column priority{Table::archived_jobs, "priority"};
inline constexpr Column created_at{Table::archived_jobs, "created_at"};
inline constexpr Column scheduled_at{Table::archived_jobs, "scheduled_at"};
inline constexpr Column started_at{Table::archived_jobs, "started_at"};
inline constexpr Column completed_at{Table::archived_jobs, "completed_at"};
inline constexpr Column retry_count{Table::archived_jobs, "retry_count"};
inline constexpr Column max_retries{Table::archived_jobs, "max_retries"};
inline constexpr Column result{Table::archived_jobs, "result"};
inline constexpr Column error{Table::archived_jobs, "error"};
inline constexpr Column timeout_ms{Table::archived_jobs, "timeout_ms"};
inline constexpr Column unique_key{Table::archived_jobs, "unique_key"};
inline constexpr Column progress{Table::archived_jobs, "progress"};
inline constexpr Column metadata{Table::archived_jobs, "metadata"};
inline constexpr Column notes{Table::archived_jobs, "notes"};
inline constexpr Column cancel_requested{Table::archived_jobs, "cancel_requested"};
inline constexpr Column expires_at{Table::archived_jobs, "expires_at"};
inline constexpr Column result_ttl_ms{Table::archived_jobs, "result_ttl_ms"};
inline constexpr Column ns{Table::archived_jobs, "namespace"};
inline constexpr Column enqueued_by{Table::archived_jobs, "enqueued_by"};
}  // namespace archived_jobs
namespace dead_letter {
// This table has an id and two more job id columns, original_job_id and origin_job_id. Those two
// names differ only by the letters "al", and either one compiles where the other is meant, so
// check which one a condition or a select list needs.
inline constexpr Column id{Table::dead_letter, "id"};
inline constexpr Column original_job_id{Table::dead_letter, "original_job_id"};
inline constexpr Column queue{Table::dead_letter, "queue"};
inline constexpr Column task_name{Table::dead_letter, "task_name"};
inline constexpr Column payload{Table::dead_letter, "payload"};
inline constexpr Column error{Table::dead_letter, "error"};
inline constexpr Column retry_count{Table::dead_letter, "retry_count"};
inline constexpr Column failed_at{Table::dead_letter, "failed_at"};
inline constexpr Column metadata{Table::dead_letter, "metadata"};
inline constexpr Column notes{Table::dead_letter, "notes"};
inline constexpr Column priority{Table::dead_letter, "priority"};
inline constexpr Column max_retries{Table::dead_letter, "max_retries"};
inline constexpr Column timeout_ms{Table::dead_letter, "timeout_ms"};
inline constexpr Column result_ttl_ms{Table::dead_letter, "result_ttl_ms"};
inline constexpr Column ns{Table::dead_letter, "namespace"};
// A second count beside retry_count. An UPDATE changes only the columns in its SET list, so
// raising or clearing one of the two leaves the other as it was.
inline constexpr Column dlq_retry_count{Table::dead_letter, "dlq_retry_count"};
inline constexpr Column topic{Table::dead_letter, "topic"};
inline constexpr Column subscription_name{Table::dead_letter, "subscription_name"};
inline constexpr Column shed{Table::dead_letter, "shed"};
inline constexpr Column origin_job_id{Table::dead_letter, "origin_job_id"};
// A separate column from metadata in this same table. The jobs group has metadata but no
// job_metadata, so a copy out of jobs cannot pair these columns by equal names and must state
// which source fills which target.
inline constexpr Column job_metadata{Table::dead_letter, "job_metadata"};
inline constexpr Column enqueued_by{Table::dead_letter, "enqueued_by"};
}  // namespace dead_letter
namespace job_errors {
// There is no ns constant in this group. Besides jobs, archived_jobs and dead_letter, only
// periodic_tasks, task_metrics, task_logs, workers, queue_state, job_steps, audit_log and
// workflow_runs have one. A catalogue statement on any other table can be limited to a namespace
// only by way of a table from that list.
inline constexpr Column id{Table::job_errors, "id"};
inline constexpr Column job_id{Table::job_errors, "job_id"};
inline constexpr Column attempt{Table::job_errors, "attempt"};
inline constexpr Column error{Table::job_errors, "error"};
inline constexpr Column failed_at{Table::job_errors, "failed_at"};
}  // namespace job_errors
namespace job_dependencies {
inline constexpr Column id{Table::job_dependencies, "id"};
// The two job columns are not interchangeable. Swapped in an insert or a condition they would
// state the dependency the other way round, and the statement would still be valid SQL.
inline constexpr Column job_id{Table::job_dependencies, "job_id"};
inline constexpr Column depends_on_job_id{Table::job_dependencies, "depends_on_job_id"};
}  // namespace job_dependencies
namespace rate_limits {
// The group has no id constant. The fixed PostgreSQL insert for a bucket is given four values, and
// its marker $2 fills two columns, so the number of binds is smaller than the number of columns
// written.
inline constexpr Column key{Table::rate_limits, "key"};
inline constexpr Column tokens{Table::rate_limits, "tokens"};
inline constexpr Column max_tokens{Table::rate_limits, "max_tokens"};
inline constexpr Column refill_rate{Table::rate_limits, "refill_rate"};
inline constexpr Column last_refill{Table::rate_limits, "last_refill"};
}  // namespace rate_limits
namespace periodic_tasks {
// name and task_name stand side by side in this table, while circuit_breakers, for one, has only
// task_name. Both are plain columns to the compiler, so a lookup that uses the wrong one builds
// and simply matches other rows.
inline constexpr Column name{Table::periodic_tasks, "name"};
inline constexpr Column task_name{Table::periodic_tasks, "task_name"};
inline constexpr Column cron_expr{Table::periodic_tasks, "cron_expr"};
inline constexpr Column args{Table::periodic_tasks, "args"};
inline constexpr Column kwargs{Table::periodic_tasks, "kwargs"};
inline constexpr Column queue{Table::periodic_tasks, "queue"};
inline constexpr Column enabled{Table::periodic_tasks, "enabled"};
inline constexpr Column last_run{Table::periodic_tasks, "last_run"};
inline constexpr Column next_run{Table::periodic_tasks, "next_run"};
inline constexpr Column timezone{Table::periodic_tasks, "timezone"};
inline constexpr Column ns{Table::periodic_tasks, "namespace"};
}  // namespace periodic_tasks
namespace task_metrics {
inline constexpr Column id{Table::task_metrics, "id"};
inline constexpr Column task_name{Table::task_metrics, "task_name"};
inline constexpr Column job_id{Table::task_metrics, "job_id"};
// The ending of this name is part of the column's own text and has no link to the ns constant
// below, which stands for "namespace".
inline constexpr Column wall_time_ns{Table::task_metrics, "wall_time_ns"};
inline constexpr Column memory_bytes{Table::task_metrics, "memory_bytes"};
inline constexpr Column succeeded{Table::task_metrics, "succeeded"};
inline constexpr Column recorded_at{Table::task_metrics, "recorded_at"};
inline constexpr Column ns{Table::task_metrics, "namespace"};
}  // namespace task_metrics
namespace replay_history {
inline constexpr Column id{Table::replay_history, "id"};
// Job id, result and error each come as a pair here, one column starting with original_ and one
// with replay_. original_job_id also exists in dead_letter; the two constants have equal text but
// different tables, so they compare unequal.
inline constexpr Column original_job_id{Table::replay_history, "original_job_id"};
inline constexpr Column replay_job_id{Table::replay_history, "replay_job_id"};
inline constexpr Column replayed_at{Table::replay_history, "replayed_at"};
inline constexpr Column original_result{Table::replay_history, "original_result"};
inline constexpr Column replay_result{Table::replay_history, "replay_result"};
inline constexpr Column original_error{Table::replay_history, "original_error"};
inline constexpr Column replay_error{Table::replay_history, "replay_error"};
}  // namespace replay_history
namespace task_logs {
inline constexpr Column id{Table::task_logs, "id"};
inline constexpr Column job_id{Table::task_logs, "job_id"};
inline constexpr Column task_name{Table::task_logs, "task_name"};
inline constexpr Column level{Table::task_logs, "level"};
inline constexpr Column message{Table::task_logs, "message"};
inline constexpr Column extra{Table::task_logs, "extra"};
inline constexpr Column logged_at{Table::task_logs, "logged_at"};
inline constexpr Column ns{Table::task_logs, "namespace"};
}  // namespace task_logs
namespace circuit_breakers {
// No id constant exists here: the golden test's single-row lookup,
// circuit_breakers_by_task_select, is given a task name instead.
inline constexpr Column task_name{Table::circuit_breakers, "task_name"};
inline constexpr Column state{Table::circuit_breakers, "state"};
inline constexpr Column failure_count{Table::circuit_breakers, "failure_count"};
inline constexpr Column last_failure_at{Table::circuit_breakers, "last_failure_at"};
inline constexpr Column opened_at{Table::circuit_breakers, "opened_at"};
inline constexpr Column half_open_at{Table::circuit_breakers, "half_open_at"};
inline constexpr Column threshold{Table::circuit_breakers, "threshold"};
inline constexpr Column window_ms{Table::circuit_breakers, "window_ms"};
inline constexpr Column cooldown_ms{Table::circuit_breakers, "cooldown_ms"};
inline constexpr Column half_open_max_probes{Table::circuit_breakers, "half_open_max_probes"};
inline constexpr Column half_open_success_rate{Table::circuit_breakers, "half_open_success_rate"};
inline constexpr Column half_open_probe_count{Table::circuit_breakers, "half_open_probe_count"};
inline constexpr Column half_open_success_count{Table::circuit_breakers, "half_open_success_count"};
// Distinct from failure_count above. A statement that resets the breaker's counts has to assign
// each count it means to clear, since setting failure_count to 0 does not touch this column.
inline constexpr Column half_open_failure_count{Table::circuit_breakers, "half_open_failure_count"};
}  // namespace circuit_breakers
namespace workers {
inline constexpr Column worker_id{Table::workers, "worker_id"};
inline constexpr Column last_heartbeat{Table::workers, "last_heartbeat"};
// Plural, and a different name from the queue column of jobs, so the two cannot be related by
// equal names.
inline constexpr Column queues{Table::workers, "queues"};
inline constexpr Column status{Table::workers, "status"};
inline constexpr Column tags{Table::workers, "tags"};
inline constexpr Column resources{Table::workers, "resources"};
inline constexpr Column resource_health{Table::workers, "resource_health"};
inline constexpr Column threads{Table::workers, "threads"};
inline constexpr Column started_at{Table::workers, "started_at"};
inline constexpr Column hostname{Table::workers, "hostname"};
inline constexpr Column pid{Table::workers, "pid"};
inline constexpr Column pool_type{Table::workers, "pool_type"};
inline constexpr Column sdk{Table::workers, "sdk"};
inline constexpr Column sdk_version{Table::workers, "sdk_version"};
inline constexpr Column registry_fingerprint{Table::workers, "registry_fingerprint"};
inline constexpr Column ns{Table::workers, "namespace"};
inline constexpr Column process_identity{Table::workers, "process_identity"};
inline constexpr Column run_token{Table::workers, "run_token"};
}  // namespace workers
namespace queue_state {
// Spelled queue_name here, while jobs, archived_jobs, dead_letter, periodic_tasks and
// topic_subscriptions call the column queue. A condition that relates queue_state to one of them
// has to pair two different names.
inline constexpr Column queue_name{Table::queue_state, "queue_name"};
inline constexpr Column paused{Table::queue_state, "paused"};
inline constexpr Column paused_at{Table::queue_state, "paused_at"};
inline constexpr Column ns{Table::queue_state, "namespace"};
}  // namespace queue_state
namespace distributed_locks {
inline constexpr Column lock_name{Table::distributed_locks, "lock_name"};
inline constexpr Column owner_id{Table::distributed_locks, "owner_id"};
inline constexpr Column acquired_at{Table::distributed_locks, "acquired_at"};
// jobs, archived_jobs and topic_messages have a column with this same text, and topic_deliveries
// has lease_expires_at. Expiry conditions look alike across these tables, so check the col group
// when copying one: the wrong group still compiles.
inline constexpr Column expires_at{Table::distributed_locks, "expires_at"};
}  // namespace distributed_locks
namespace execution_claims {
// There is no id constant in this group, so a catalogue statement has to address a claim through
// its other columns, such as job_id.
inline constexpr Column job_id{Table::execution_claims, "job_id"};
inline constexpr Column worker_id{Table::execution_claims, "worker_id"};
inline constexpr Column claimed_at{Table::execution_claims, "claimed_at"};
inline constexpr Column epoch{Table::execution_claims, "epoch"};
inline constexpr Column settle_deadline_ms{Table::execution_claims, "settle_deadline_ms"};
}  // namespace execution_claims
namespace dashboard_settings {
// rate_limits has a column named key too. The Table stored in each Column keeps the two apart,
// both in comparisons and when a name has to be qualified.
inline constexpr Column key{Table::dashboard_settings, "key"};
inline constexpr Column value{Table::dashboard_settings, "value"};
inline constexpr Column updated_at{Table::dashboard_settings, "updated_at"};
}  // namespace dashboard_settings
namespace topic_subscriptions {
inline constexpr Column topic{Table::topic_subscriptions, "topic"};
// topic and subscription_name also occur together in jobs, dead_letter and topic_deliveries. The
// single-subscription lookups in the golden test pass both, for example "topic-orders" with
// "sub-audit", so a condition on the subscription name alone is wider than theirs.
inline constexpr Column subscription_name{Table::topic_subscriptions, "subscription_name"};
inline constexpr Column task_name{Table::topic_subscriptions, "task_name"};
inline constexpr Column queue{Table::topic_subscriptions, "queue"};
inline constexpr Column active{Table::topic_subscriptions, "active"};
inline constexpr Column durable{Table::topic_subscriptions, "durable"};
inline constexpr Column owner_worker_id{Table::topic_subscriptions, "owner_worker_id"};
inline constexpr Column created_at{Table::topic_subscriptions, "created_at"};
inline constexpr Column priority{Table::topic_subscriptions, "priority"};
inline constexpr Column max_retries{Table::topic_subscriptions, "max_retries"};
inline constexpr Column timeout_ms{Table::topic_subscriptions, "timeout_ms"};
inline constexpr Column mode{Table::topic_subscriptions, "mode"};
// Statements over topic_messages take a cursor as an optional value, such as "0190-msg-7". Having
// no cursor is a case of its own there, not an empty text.
inline constexpr Column cursor{Table::topic_subscriptions, "cursor"};
}  // namespace topic_subscriptions
namespace topics {
// The topic's name is the column name in this table, but topic in jobs, dead_letter,
// topic_subscriptions, topic_messages and topic_deliveries. Relating any of those to topics pairs
// their topic with col::topics::name.
inline constexpr Column name{Table::topics, "name"};
// topic_subscriptions has a mode column as well. They are separate columns, and an UPDATE of one
// table does not carry over to the other.
inline constexpr Column mode{Table::topics, "mode"};
inline constexpr Column retention_ms{Table::topics, "retention_ms"};
inline constexpr Column created_at{Table::topics, "created_at"};
}  // namespace topics
namespace topic_messages {
inline constexpr Column id{Table::topic_messages, "id"};
inline constexpr Column topic{Table::topic_messages, "topic"};
inline constexpr Column payload{Table::topic_messages, "payload"};
inline constexpr Column metadata{Table::topic_messages, "metadata"};
inline constexpr Column notes{Table::topic_messages, "notes"};
inline constexpr Column created_at{Table::topic_messages, "created_at"};
inline constexpr Column expires_at{Table::topic_messages, "expires_at"};
}  // namespace topic_messages
namespace topic_deliveries {
inline constexpr Column topic{Table::topic_deliveries, "topic"};
inline constexpr Column subscription_name{Table::topic_deliveries, "subscription_name"};
// topic_messages calls its own identifier id, while a delivery has message_id. Both tables also
// have a topic column, so in a join of the two a bare topic would be ambiguous SQL; the table held
// by each Column resolves it.
inline constexpr Column message_id{Table::topic_deliveries, "message_id"};
inline constexpr Column acked{Table::topic_deliveries, "acked"};
inline constexpr Column attempts{Table::topic_deliveries, "attempts"};
inline constexpr Column lease_expires_at{Table::topic_deliveries, "lease_expires_at"};
inline constexpr Column delivered_at{Table::topic_deliveries, "delivered_at"};
}  // namespace topic_deliveries
namespace job_steps {
inline constexpr Column id{Table::job_steps, "id"};
inline constexpr Column job_id{Table::job_steps, "job_id"};
inline constexpr Column ns{Table::job_steps, "namespace"};
inline constexpr Column step_key{Table::job_steps, "step_key"};
inline constexpr Column seq{Table::job_steps, "seq"};
inline constexpr Column kind{Table::job_steps, "kind"};
inline constexpr Column result{Table::job_steps, "result"};
inline constexpr Column result_len{Table::job_steps, "result_len"};
inline constexpr Column wake_at{Table::job_steps, "wake_at"};
inline constexpr Column created_at{Table::job_steps, "created_at"};
}  // namespace job_steps
namespace audit_log {
inline constexpr Column id{Table::audit_log, "id"};
inline constexpr Column ns{Table::audit_log, "namespace"};
// The time columns have different names from table to table: at_ms here, logged_at in task_logs,
// recorded_at in task_metrics and created_at in jobs. An age condition therefore cannot be moved
// to another table by changing the table alone.
inline constexpr Column at_ms{Table::audit_log, "at_ms"};
inline constexpr Column token_id{Table::audit_log, "token_id"};
inline constexpr Column principal{Table::audit_log, "principal"};
inline constexpr Column operation{Table::audit_log, "operation"};
inline constexpr Column target_kind{Table::audit_log, "target_kind"};
inline constexpr Column target{Table::audit_log, "target"};
inline constexpr Column outcome{Table::audit_log, "outcome"};
inline constexpr Column principal_kind{Table::audit_log, "principal_kind"};
inline constexpr Column access{Table::audit_log, "access"};
}  // namespace audit_log
namespace workflow_definitions {
inline constexpr Column id{Table::workflow_definitions, "id"};
inline constexpr Column name{Table::workflow_definitions, "name"};
inline constexpr Column version{Table::workflow_definitions, "version"};
inline constexpr Column dag_data{Table::workflow_definitions, "dag_data"};
inline constexpr Column step_metadata{Table::workflow_definitions, "step_metadata"};
inline constexpr Column created_at{Table::workflow_definitions, "created_at"};
}  // namespace workflow_definitions
namespace workflow_runs {
inline constexpr Column id{Table::workflow_runs, "id"};
inline constexpr Column definition_id{Table::workflow_runs, "definition_id"};
inline constexpr Column params{Table::workflow_runs, "params"};
// Called state here and in circuit_breakers, but status in jobs, archived_jobs, workers and
// workflow_nodes. Using the wrong word fails to compile, because col::workflow_runs::status does
// not exist.
inline constexpr Column state{Table::workflow_runs, "state"};
inline constexpr Column started_at{Table::workflow_runs, "started_at"};
inline constexpr Column completed_at{Table::workflow_runs, "completed_at"};
inline constexpr Column error{Table::workflow_runs, "error"};
// The parent columns are a run id and a node name, with no parent node id. Finding the parent's
// row in workflow_nodes thus takes both parts, compared with run_id and node_name there.
inline constexpr Column parent_run_id{Table::workflow_runs, "parent_run_id"};
inline constexpr Column parent_node_name{Table::workflow_runs, "parent_node_name"};
inline constexpr Column created_at{Table::workflow_runs, "created_at"};
inline constexpr Column ns{Table::workflow_runs, "namespace"};
inline constexpr Column traceparent{Table::workflow_runs, "traceparent"};
inline constexpr Column tracestate{Table::workflow_runs, "tracestate"};
inline constexpr Column open_nodes{Table::workflow_runs, "open_nodes"};
inline constexpr Column failed_nodes{Table::workflow_runs, "failed_nodes"};
inline constexpr Column node_seq{Table::workflow_runs, "node_seq"};
}  // namespace workflow_runs
namespace workflow_nodes {
inline constexpr Column id{Table::workflow_nodes, "id"};
inline constexpr Column run_id{Table::workflow_nodes, "run_id"};
inline constexpr Column node_name{Table::workflow_nodes, "node_name"};
inline constexpr Column job_id{Table::workflow_nodes, "job_id"};
inline constexpr Column status{Table::workflow_nodes, "status"};
inline constexpr Column result_hash{Table::workflow_nodes, "result_hash"};
inline constexpr Column fan_out_count{Table::workflow_nodes, "fan_out_count"};
inline constexpr Column started_at{Table::workflow_nodes, "started_at"};
inline constexpr Column completed_at{Table::workflow_nodes, "completed_at"};
inline constexpr Column error{Table::workflow_nodes, "error"};
// The four compensation_ columns repeat job_id, started_at, completed_at and error under a prefix.
// They are stored apart, so recording a compensation does not overwrite what the node's own job
// left in the unprefixed columns.
inline constexpr Column compensation_job_id{Table::workflow_nodes, "compensation_job_id"};
inline constexpr Column compensation_started_at{Table::workflow_nodes, "compensation_started_at"};
inline constexpr Column compensation_completed_at{Table::workflow_nodes, "compensation_completed_at"};
inline constexpr Column compensation_error{Table::workflow_nodes, "compensation_error"};
// The order of constants within a group means nothing to the code, because each one is used by
// name. It should not be read as a column's ordinal in the database.
inline constexpr Column position{Table::workflow_nodes, "position"};
}  // namespace workflow_nodes
}  // namespace col

}  // namespace tarvon::sql
