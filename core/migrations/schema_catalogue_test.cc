// The schema that the 27 migrations leave, compared with the catalog of a
// freshly migrated database, on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/migrations/job_migration_steps.h"
#include "core/migrations/job_migrations.h"
#include "core/testing/test_db.h"

namespace tarvon {
namespace {

using testing_support::ColumnInfo;
using testing_support::BothDialectsTest;
using testing_support::IndexInfo;

// Aliases that let the column lists below read as rows; mind that B is Blob and F is Boolean.
constexpr ColumnType T = ColumnType::Text;
constexpr ColumnType B = ColumnType::Blob;
constexpr ColumnType I = ColumnType::Integer;
// Times and durations use L: milliseconds in a signed 32-bit integer would overflow after about 25
// days.
constexpr ColumnType L = ColumnType::BigInteger;
constexpr ColumnType D = ColumnType::Double;
constexpr ColumnType F = ColumnType::Boolean;

// One expected column. The lists fill it in field order, and the fields left out describe a
// nullable column with no default that is not in the primary key.
struct Col {
  const char* name;
  ColumnType type;
  bool not_null = false;
  // The default as SQL text, so a string keeps its quotes, as in "'default'"; null means none.
  // columns() has to give the same spelling on both databases.
  const char* def = nullptr;
  // Position in the primary key counted from 1, or 0 outside it: topic_deliveries has topic at 1,
  // subscription_name at 2 and message_id at 3.
  int pk = 0;
};

// A text column that is the whole primary key. NOT NULL is expected explicitly because SQLite,
// unlike PostgreSQL, lets a primary key of this kind hold nulls unless the column forbids them.
Col key(const char* name) { return {name, T, true, nullptr, 1}; }
Col req(const char* name, ColumnType t, const char* def = nullptr) { return {name, t, true, def, 0}; }
Col opt(const char* name, ColumnType t) { return {name, t, false, nullptr, 0}; }

// The columns are compared as a sequence, so their order counts: a column added by a later
// migration belongs where columns() returns it.
struct Table {
  const char* name;
  std::vector<Col> columns;
};

// The 22 columns that jobs and archived_jobs start with; a change here changes what is expected of
// both.
std::vector<Col> job_columns() {
  return {key("id"),          req("queue", T, "'default'"), req("task_name", T),          req("payload", B),
          req("status", I, "0"), req("priority", I, "0"),   req("created_at", L),         req("scheduled_at", L),
          opt("started_at", L),  opt("completed_at", L),     req("retry_count", I, "0"),   req("max_retries", I, "3"),
          opt("result", B),      opt("error", T),            req("timeout_ms", L, "300000"), opt("unique_key", T),
          opt("progress", I),    opt("metadata", T),         opt("notes", T),              req("cancel_requested", I, "0"),
          opt("expires_at", L),  opt("result_ttl_ms", L)};
}

// The full list for both databases, the bookkeeping table included, which makes 23 entries. A new
// table needs an entry here, and the table count in the PostgreSQL runner test goes up with it.
std::vector<Table> expected_tables() {
  auto jobs = job_columns();
  // Seven more make 29 for jobs. They follow the shared ones because the lists are compared in
  // order.
  for (Col c : {req("has_deps", F, "FALSE"), opt("namespace", T), opt("topic", T), opt("subscription_name", T),
                opt("debounce_key", T), opt("enqueued_by", T), req("blocked", F, "FALSE")}) {
    jobs.push_back(c);
  }
  // Of those seven, the archive has only namespace and enqueued_by, which makes 24 columns in all.
  auto archived = job_columns();
  archived.push_back(opt("namespace", T));
  archived.push_back(opt("enqueued_by", T));
  // periodic_tasks, workers and queue_state have no key column: a unique index that includes
  // expressions identifies their rows, so primary_key_index is not called for them.
  return {
      {"jobs", jobs},
      {"archived_jobs", archived},
      {"dead_letter",
       {key("id"), req("original_job_id", T), req("queue", T), req("task_name", T), req("payload", B), opt("error", T),
        req("retry_count", I), req("failed_at", L), opt("metadata", T), opt("notes", T), req("priority", I, "0"),
        req("max_retries", I, "3"), req("timeout_ms", L, "300000"), opt("result_ttl_ms", L), opt("namespace", T),
        req("dlq_retry_count", I, "0"), opt("topic", T), opt("subscription_name", T), req("shed", F, "FALSE"),
        opt("origin_job_id", T), opt("job_metadata", T), opt("enqueued_by", T)}},
      {"rate_limits", {key("key"), req("tokens", D), req("max_tokens", D), req("refill_rate", D), req("last_refill", L)}},
      {"periodic_tasks",
       {req("name", T), req("task_name", T), req("cron_expr", T), opt("args", B), opt("kwargs", B),
        req("queue", T, "'default'"), req("enabled", F, "TRUE"), opt("last_run", L), req("next_run", L),
        opt("timezone", T), opt("namespace", T)}},
      {"job_errors", {key("id"), req("job_id", T), req("attempt", I), req("error", T), req("failed_at", L)}},
      {"job_dependencies", {key("id"), req("job_id", T), req("depends_on_job_id", T)}},
      {"task_metrics",
       {key("id"), req("task_name", T), req("job_id", T), req("wall_time_ns", L), req("memory_bytes", L, "0"),
        req("succeeded", F, "TRUE"), req("recorded_at", L), opt("namespace", T)}},
      {"replay_history",
       {key("id"), req("original_job_id", T), req("replay_job_id", T), req("replayed_at", L), opt("original_result", B),
        opt("replay_result", B), opt("original_error", T), opt("replay_error", T)}},
      {"task_logs",
       {key("id"), req("job_id", T), req("task_name", T), req("level", T, "'info'"), req("message", T), opt("extra", T),
        req("logged_at", L), opt("namespace", T)}},
      {"circuit_breakers",
       {{"task_name", T, true, nullptr, 1}, req("state", I, "0"), req("failure_count", I, "0"),
        opt("last_failure_at", L), opt("opened_at", L), opt("half_open_at", L), req("threshold", I, "5"),
        req("window_ms", L, "60000"), req("cooldown_ms", L, "300000"), req("half_open_max_probes", I, "5"),
        req("half_open_success_rate", D, "0.8"), req("half_open_probe_count", I, "0"),
        req("half_open_success_count", I, "0"), req("half_open_failure_count", I, "0")}},
      {"workers",
       {req("worker_id", T), req("last_heartbeat", L), req("queues", T, "'default'"),
        req("status", T, "'active'"), opt("tags", T), opt("resources", T), opt("resource_health", T),
        req("threads", I, "0"), opt("started_at", L), opt("hostname", T), opt("pid", I), opt("pool_type", T),
        opt("sdk", T), opt("sdk_version", T), opt("registry_fingerprint", T), opt("namespace", T),
        opt("process_identity", T), opt("run_token", T)}},
      {"queue_state", {req("queue_name", T), req("paused", F, "FALSE"), opt("paused_at", L), opt("namespace", T)}},
      {"distributed_locks", {{"lock_name", T, true, nullptr, 1}, req("owner_id", T), req("acquired_at", L), req("expires_at", L)}},
      {"execution_claims",
       {{"job_id", T, true, nullptr, 1}, req("worker_id", T), req("claimed_at", L), opt("epoch", L),
        opt("settle_deadline_ms", L)}},
      {"dashboard_settings", {key("key"), req("value", T), req("updated_at", L)}},
      {"topic_subscriptions",
       {{"topic", T, true, nullptr, 1}, {"subscription_name", T, true, nullptr, 2}, req("task_name", T),
        req("queue", T, "'default'"), req("active", F, "TRUE"), req("durable", F, "TRUE"), opt("owner_worker_id", T),
        req("created_at", L), opt("priority", I), opt("max_retries", I), opt("timeout_ms", L),
        req("mode", T, "'fanout'"), opt("cursor", T)}},
      {"topic_messages",
       {key("id"), req("topic", T), req("payload", B), opt("metadata", T), opt("notes", T), req("created_at", L),
        opt("expires_at", L)}},
      {"topics", {{"name", T, true, nullptr, 1}, req("mode", T, "'log'"), opt("retention_ms", L), req("created_at", L)}},
      {"topic_deliveries",
       {{"topic", T, true, nullptr, 1}, {"subscription_name", T, true, nullptr, 2}, {"message_id", T, true, nullptr, 3},
        req("acked", F, "FALSE"), req("attempts", I, "0"), req("lease_expires_at", L, "0"),
        req("delivered_at", L, "0")}},
      {"job_steps",
       {key("id"), req("job_id", T), opt("namespace", T), req("step_key", T), req("seq", I), req("kind", T, "'run'"),
        opt("result", ColumnType::BlobOfOne), req("result_len", I, "0"), opt("wake_at", L), req("created_at", L)}},
      {"audit_log",
       {key("id"), req("namespace", T), req("at_ms", L), req("token_id", T), req("principal", T), req("operation", T),
        opt("target_kind", T), opt("target", T), req("outcome", T), req("principal_kind", T, "'token'"),
        req("access", T, "'write'")}},
      {"schema_migrations", {{"version", T, true, nullptr, 1}, req("applied_at", L)}},
  };
}

// Named indexes: name, table, unique, partial, key columns (* = expression).
std::vector<IndexInfo> expected_indexes() {
  // The names and flags here hold on both databases. The index test rewrites the key columns of
  // five entries, each for one dialect, and adds the two claim indexes and the primary key ones.
  // The columns are joined by commas without spaces, with DESC kept in the text, and have to match
  // what indexes() returns: "*,*,unique_key" means two expressions and then a plain column.
  return {
      {"idx_jobs_status", "jobs", false, false, "status"},
      {"idx_jobs_unique_key", "jobs", true, true, "*,*,unique_key"},
      {"idx_job_errors_job_id", "job_errors", false, false, "job_id"},
      {"idx_job_deps_job_id", "job_dependencies", false, false, "job_id"},
      {"idx_job_deps_depends_on", "job_dependencies", false, false, "depends_on_job_id"},
      {"idx_task_metrics_task_name", "task_metrics", false, false, "task_name"},
      {"idx_task_metrics_recorded_at", "task_metrics", false, false, "recorded_at"},
      {"idx_replay_original", "replay_history", false, false, "original_job_id"},
      {"idx_task_logs_job_id", "task_logs", false, false, "job_id"},
      {"idx_task_logs_recorded", "task_logs", false, false, "logged_at"},
      {"idx_archived_jobs_completed", "archived_jobs", false, false, "completed_at"},
      {"idx_archived_jobs_status", "archived_jobs", false, false, "status"},
      {"idx_archived_jobs_queue_status", "archived_jobs", false, false, "queue,status"},
      {"idx_distributed_locks_expires", "distributed_locks", false, false, "expires_at"},
      {"idx_execution_claims_claimed", "execution_claims", false, false, "claimed_at"},
      {"idx_dead_letter_failed_at", "dead_letter", false, false, "failed_at"},
      {"idx_dead_letter_task", "dead_letter", false, false, "task_name"},
      {"idx_jobs_task_status", "jobs", false, false, "task_name,status"},
      {"idx_jobs_expires_at", "jobs", false, true, "expires_at"},
      {"idx_jobs_namespace", "jobs", false, true, "namespace"},
      {"idx_archived_jobs_created_at", "archived_jobs", false, false, "created_at"},
      {"idx_topic_subs_owner", "topic_subscriptions", false, true, "owner_worker_id"},
      {"idx_jobs_subscription_status", "jobs", false, true, "topic,subscription_name,status"},
      {"idx_dead_letter_subscription", "dead_letter", false, true, "topic,subscription_name"},
      {"idx_jobs_created_at", "jobs", false, false, "created_at"},
      {"idx_dead_letter_namespace", "dead_letter", false, false, "namespace"},
      {"idx_job_errors_failed_at", "job_errors", false, false, "failed_at"},
      {"idx_dead_letter_ttl", "dead_letter", false, true, "failed_at"},
      {"idx_archived_jobs_ttl", "archived_jobs", false, true, "completed_at"},
      {"idx_workers_last_heartbeat", "workers", false, false, "last_heartbeat"},
      {"idx_topic_messages_topic_id", "topic_messages", false, false, "topic,id"},
      {"idx_topic_messages_expires_at", "topic_messages", false, false, "expires_at"},
      {"idx_topic_deliveries_sub_lease", "topic_deliveries", false, false, "topic,subscription_name,lease_expires_at"},
      {"idx_task_logs_namespace_logged_at", "task_logs", false, false, "namespace,logged_at"},
      {"idx_task_metrics_namespace_recorded_at", "task_metrics", false, false, "namespace,recorded_at"},
      {"idx_jobs_debounce_key", "jobs", false, true, "namespace,debounce_key"},
      {"idx_jobs_debounce_pending", "jobs", false, true, "namespace,debounce_key,status"},
      {"idx_dead_letter_retry", "dead_letter", false, true, "namespace,failed_at"},
      {"idx_job_steps_job_seq", "job_steps", true, false, "job_id,seq"},
      {"idx_job_steps_job_key", "job_steps", true, false, "job_id,step_key"},
      {"idx_job_steps_job_id", "job_steps", false, false, "job_id"},
      {"idx_periodic_tasks_identity", "periodic_tasks", true, false, "*,*,name"},
      {"idx_queue_state_identity", "queue_state", true, false, "*,*,queue_name"},
      {"idx_audit_log_ns_at", "audit_log", false, false, "namespace,at_ms"},
      {"idx_audit_log_ns_token_at", "audit_log", false, false, "namespace,token_id,at_ms"},
      {"idx_audit_log_ns_target", "audit_log", false, false, "namespace,target_kind,target"},
      {"idx_jobs_namespace_status", "jobs", false, false, "namespace,status"},
      {"idx_archived_jobs_ns_completed", "archived_jobs", false, false, "namespace,completed_at,id"},
      {"idx_dead_letter_ns_failed", "dead_letter", false, false, "namespace,failed_at,id"},
      {"idx_audit_log_ns_access_at", "audit_log", false, false, "namespace,access,at_ms"},
      {"idx_workers_identity", "workers", true, false, "worker_id,*,*"},
      {"idx_task_metrics_job_id", "task_metrics", false, false, "job_id"},
  };
}

// The type as the catalog spells it. Only a PostgreSQL boolean is treated apart; the other types
// must read back exactly as type_text writes them.
std::string catalog_type(ColumnType type, SqlDialect dialect) {
  if (dialect == SqlDialect::Postgres && type == ColumnType::Boolean) return "boolean";  // format_type's spelling
  return std::string(type_text(type, dialect));
}

// The index a primary key implies, under the name each database gives it.
IndexInfo primary_key_index(const Table& table, SqlDialect dialect) {
  // One slot per key column, all null at first. The loop fills slot pk - 1, so the positions must
  // run from 1 without gaps or repeats, or a null would be dereferenced below. The pointers reach
  // into table and are good only while it lives.
  std::vector<const Col*> key(std::count_if(table.columns.begin(), table.columns.end(), [](const Col& c) { return c.pk > 0; }));
  for (const auto& c : table.columns) {
    if (c.pk > 0) key[c.pk - 1] = &c;
  }
  // Joined in key order, not in table order: for topic_deliveries this gives
  // "topic,subscription_name,message_id".
  std::string columns;
  for (const Col* c : key) columns += (columns.empty() ? "" : ",") + std::string(c->name);
  // For topics this is sqlite_autoindex_topics_1 or topics_pkey. SQLite makes such an index for a
  // text key; an INTEGER PRIMARY KEY would be the rowid itself and have none.
  std::string name = dialect == SqlDialect::Sqlite ? "sqlite_autoindex_" + std::string(table.name) + "_1"
                                                   : std::string(table.name) + "_pkey";
  return {name, table.name, true, false, columns};
}

// Each test starts from a database that has just been through the whole migration list, in the
// dialect given by the parameter.
class SchemaCatalogueTest : public BothDialectsTest {
 protected:
  void SetUp() override {
    BothDialectsTest::SetUp();
    // The base SetUp can leave db_ empty; there is nothing to migrate then, and going on would
    // dereference null.
    if (!db_) return;
    auto list = list_migrations();
    auto applied = db_->migrate(list);
    ASSERT_TRUE(applied) << applied.error().message();
    // Fewer applied than listed would mean that the database was not fresh, and the comparisons
    // would then describe some other schema.
    ASSERT_EQ(applied->size(), list.size());
  }

};

TEST_P(SchemaCatalogueTest, TablesAndColumnsMatch) {
  const auto tables = expected_tables();
  std::vector<std::string> names;
  for (const auto& t : tables) names.emplace_back(t.name);
  // Sorted because tables() is compared as a list in name order. Whole lists are compared, so a
  // table too many fails as surely as one missing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(db_->tables(), names);
  for (const auto& t : tables) {
    std::vector<ColumnInfo> expected;
    for (const auto& c : t.columns) {
      // A null def has to become an empty optional, since a std::string must not be built from a
      // null pointer.
      expected.push_back({c.name, catalog_type(c.type, GetParam()), c.not_null,
                          c.def ? std::optional<std::string>(c.def) : std::nullopt, c.pk});
    }
    // EXPECT goes on to the next table, so one run reports every table that differs.
    EXPECT_EQ(db_->columns(t.name), expected) << t.name;
  }
}

TEST_P(SchemaCatalogueTest, IndexesMatchAndOnlyKeysAddAny) {
  auto expected = expected_indexes();
  // The claim indexes: on PostgreSQL partial (pending jobs only, so no
  // status column), the scope key (an expression) among the equalities and
  // the id tie-break; SQLite tests the status and the namespace column and
  // orders by the rowid every index carries.
  // The archive's completion-time indexes: PostgreSQL's in the newest-first
  // listing's order, nulls last.
  for (auto& index : expected) {
    // The dialect does not change inside the loop, so on SQLite this ends it at the first entry.
    if (GetParam() != SqlDialect::Postgres) break;
    // PostgreSQL puts nulls first in a descending key unless told otherwise, so NULLS LAST is part
    // of the definition and of the text expected.
    if (index.name == "idx_archived_jobs_completed") index.columns = "completed_at DESC NULLS LAST,id DESC";
    if (index.name == "idx_archived_jobs_ns_completed") index.columns = "namespace,completed_at DESC NULLS LAST,id DESC";
  }
  // SQLite's indexes that hold the status put the running jobs first.
  for (auto& index : expected) {
    if (GetParam() != SqlDialect::Sqlite) break;
    if (index.name == "idx_jobs_status") index.columns = "status DESC";
    if (index.name == "idx_jobs_task_status") index.columns = "task_name,status DESC";
    if (index.name == "idx_jobs_namespace_status") index.columns = "namespace,status DESC";
  }
  const bool pg = GetParam() == SqlDialect::Postgres;
  // pg doubles as the partial flag: true on PostgreSQL, where the index covers the pending jobs
  // only, and false on SQLite, where it covers every row.
  expected.push_back({"idx_jobs_ready", "jobs", false, pg,
                      pg ? "queue,*,blocked,priority DESC,scheduled_at,id"
                         : "queue,status DESC,namespace,blocked,priority DESC,scheduled_at"});
  // The same as the one above with task_name added after blocked, among the columns tested for
  // equality and before the ordering by priority.
  expected.push_back({"idx_jobs_task_ready", "jobs", false, pg,
                      pg ? "queue,*,blocked,task_name,priority DESC,scheduled_at,id"
                         : "queue,status DESC,namespace,blocked,task_name,priority DESC,scheduled_at"});
  for (const auto& t : expected_tables()) {
    // A table with several key columns still adds one index, and a table without any adds none.
    if (std::any_of(t.columns.begin(), t.columns.end(), [](const Col& c) { return c.pk > 0; })) {
      expected.push_back(primary_key_index(t, GetParam()));
    }
  }
  // Index names are unique within a schema, so sorting both sides by name pairs the entries up
  // whatever order the catalog returns.
  auto by_name = [](const IndexInfo& a, const IndexInfo& b) { return a.name < b.name; };
  std::sort(expected.begin(), expected.end(), by_name);
  auto actual = db_->indexes();
  std::sort(actual.begin(), actual.end(), by_name);
  EXPECT_EQ(actual.size(), expected.size());
  // The shorter length keeps the loop inside both lists when the sizes differ. One missing index
  // shifts all the later pairs, so the first mismatch printed is the one to read.
  for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) EXPECT_EQ(actual[i], expected[i]);
}

TEST_P(SchemaCatalogueTest, RerunningEveryStatementChangesNothing) {
  // The first migration's statements must be harmless on a database that
  // already has its schema: nothing fails and no definition changes. It
  // creates indexes that a later migration drops as redundant; that drop
  // runs after it again, as it would after the first one.
  auto snapshot = [&] {
    // The snapshot reads definitions, not rows, so the two versions that the rerun adds to
    // schema_migrations do not disturb it.
    std::vector<std::vector<ColumnInfo>> columns;
    for (const auto& t : db_->tables()) columns.push_back(db_->columns(t));
    auto indexes = db_->indexes();
    // An index that is dropped and created again may come back at another place in the list;
    // sorting leaves only real differences.
    std::sort(indexes.begin(), indexes.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return std::pair{columns, indexes};
  };
  auto before = snapshot();
  // The versions are new, since a recorded one would be skipped. The runner applies by name, so
  // 9000 creates the redundant indexes again before 9001 drops them.
  std::vector<Migration> again = {{"9000_initial_again", up_0001_initial},
                                  {"9001_drop_prefix_indexes_again", up_0030_drop_prefix_indexes}};
  auto r = db_->migrate(again);
  ASSERT_TRUE(r) << r.error().message();
  auto after = snapshot();
  EXPECT_EQ(after.first, before.first);
  EXPECT_EQ(after.second, before.second);
}

// The lambda names each instance by its dialect, so a test shows as
// Dialects/SchemaCatalogueTest.TablesAndColumnsMatch/Sqlite.
INSTANTIATE_TEST_SUITE_P(Dialects, SchemaCatalogueTest, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         [](const auto& info) { return info.param == SqlDialect::Sqlite ? "Sqlite" : "Postgres"; });

}  // namespace
}  // namespace tarvon
