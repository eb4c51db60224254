// Migrations 0002 to 0013: scaling and retention indexes, PostgreSQL table
// tuning, the log-topic tables, namespaces of logs and metrics, worker SDK
// columns and registry fingerprint, debounce keys, shed dead letters and the
// durable-step journal.
#include "core/migrations/job_migration_steps.h"
#include "core/migrations/job_migrations.h"

namespace tarvon {
namespace {

using namespace column_types;

// The last two parameters stand in the opposite order to the fields index_statement takes, where
// unique comes before the condition. A unique index over all rows therefore has to pass an empty
// condition first, as up_0013_job_steps does.
MigrationStatement index(std::string_view name, std::string_view table, std::vector<IndexColumn> columns,
                         std::string_view condition = "", bool unique = false) {
  return index_statement({name, table, std::move(columns), unique, condition});
}

}  // namespace

// The storage settings name their tables unquoted, as the PostgreSQL
// backend writes them; the names are fixed words of the schema.
std::vector<std::string> postgres_tuning_statements(bool postgres) {
  // Other databases get an empty list, which leaves up_0004_postgres_tuning with no statements to
  // run there.
  if (!postgres) return {};
  // A fill factor of 85 makes inserts leave 15 percent of each page free, so that an updated row's
  // new version can stay on its page; workers keeps 30 percent. up_0035_worker_identity rebuilds
  // workers and repeats the 70, so a change to one does not reach the other.
  std::vector<std::string> out = {
      "ALTER TABLE jobs SET (fillfactor = 85)",
      "ALTER TABLE workers SET (fillfactor = 70)",
  };
  // PostgreSQL vacuums a table once its dead rows pass the threshold plus the scale factor times
  // its rows: with 1,000,000 rows that is 1000 + 20,000 = 21,000. SET changes just the parameters
  // it names, so jobs keeps the fill factor given above.
  for (std::string_view table : {"jobs", "archived_jobs", "dead_letter", "task_logs", "task_metrics", "job_errors"}) {
    out.push_back("ALTER TABLE " + std::string(table) +
                  " SET (autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold = 1000, "
                  "autovacuum_analyze_scale_factor = 0.02)");
  }
  return out;
}

Statements up_0002_scaling_indexes(SqlDialect) {
  return {index("idx_jobs_created_at", "jobs", {{"created_at"}}),
          index("idx_dead_letter_namespace", "dead_letter", {{"namespace"}})};
}

Statements up_0003_retention_indexes(SqlDialect) {
  // The two ttl indexes hold just the rows that carry their own result_ttl_ms, so a row without
  // one adds no entry, and a query has to imply that condition to be served by them.
  return {index("idx_job_errors_failed_at", "job_errors", {{"failed_at"}}),
          index("idx_dead_letter_ttl", "dead_letter", {{"failed_at"}}, R"("result_ttl_ms" IS NOT NULL)"),
          index("idx_archived_jobs_ttl", "archived_jobs", {{"completed_at"}}, R"("result_ttl_ms" IS NOT NULL)"),
          index("idx_workers_last_heartbeat", "workers", {{"last_heartbeat"}})};
}

Statements up_0004_postgres_tuning(SqlDialect d) {
  Statements out;
  for (auto& sql : postgres_tuning_statements(d == SqlDialect::Postgres)) out.push_back(fixed_statement(sql));
  return out;
}

Statements up_0005_topic_messages(SqlDialect d) {
  TableDef messages{"topic_messages",
                    {
                        key_column("id", kText),
                        not_null("topic", kText),
                        not_null("payload", kBlob),
                        nullable("metadata", kText),
                        nullable("notes", kText),
                        not_null("created_at", kBig),
                        nullable("expires_at", kBig),
                    },
                    {}};
  // The index on topic and id lets a reader seek past a text id within one topic and go on in id
  // order. Subscriptions that already exist need a value for the NOT NULL mode and get 'fanout',
  // while their cursor starts as NULL.
  return {table_statement(messages, d),
          index("idx_topic_messages_topic_id", "topic_messages", {{"topic"}, {"id"}}),
          index("idx_topic_messages_expires_at", "topic_messages", {{"expires_at"}}),
          build_add_column(d, "topic_subscriptions", not_null("mode", kText, Literal::text("fanout"))),
          build_add_column(d, "topic_subscriptions", nullable("cursor", kText))};
}

Statements up_0006_topics(SqlDialect d) {
  TableDef topics{"topics",
                  {
                      key_column("name", kText),
                      not_null("mode", kText, Literal::text("log")),
                      nullable("retention_ms", kBig),
                      not_null("created_at", kBig),
                  },
                  {}};
  return {table_statement(topics, d)};
}

Statements up_0007_topic_deliveries(SqlDialect d) {
  // No single column is the key: the three names at the end identify a row together, so one
  // message has a separate row for each subscription. The lease starts at 0 and not NULL, so a
  // plain comparison with a time also covers rows never leased.
  TableDef deliveries{"topic_deliveries",
                      {
                          not_null("topic", kText),
                          not_null("subscription_name", kText),
                          not_null("message_id", kText),
                          not_null("acked", kBool, Literal::boolean(false)),
                          not_null("attempts", kInt, Literal::integer(0)),
                          not_null("lease_expires_at", kBig, Literal::integer(0)),
                          not_null("delivered_at", kBig, Literal::integer(0)),
                      },
                      {"topic", "subscription_name", "message_id"}};
  // With the topic and subscription fixed, entries run by lease expiry, so rows still at 0 come
  // before those with a later lease.
  return {table_statement(deliveries, d),
          index("idx_topic_deliveries_sub_lease", "topic_deliveries",
                {{"topic"}, {"subscription_name"}, {"lease_expires_at"}})};
}

Statements up_0008_observability_namespace(SqlDialect d) {
  // The columns come first because the indexes name them. Rows written earlier keep a NULL
  // namespace.
  return {build_add_column(d, "task_logs", nullable("namespace", kText)),
          build_add_column(d, "task_metrics", nullable("namespace", kText)),
          index("idx_task_logs_namespace_logged_at", "task_logs", {{"namespace"}, {"logged_at"}}),
          index("idx_task_metrics_namespace_recorded_at", "task_metrics", {{"namespace"}, {"recorded_at"}})};
}

Statements up_0009_worker_sdk(SqlDialect d) {
  // Workers already registered keep NULL in both. up_0035_worker_identity copies this table by a
  // list of column names, which has to include these.
  return {build_add_column(d, "workers", nullable("sdk", kText)),
          build_add_column(d, "workers", nullable("sdk_version", kText))};
}

Statements up_0010_debounce(SqlDialect d) {
  // A job has an entry only while its status is 0 and it has a key, so moving to status 1 removes
  // it. The index is not unique, so it does not itself stop two pending jobs from sharing a key.
  return {build_add_column(d, "jobs", nullable("debounce_key", kText)),
          index("idx_jobs_debounce_key", "jobs", {{"namespace"}, {"debounce_key"}},
                R"("debounce_key" IS NOT NULL AND "status" = 0)")};
}

Statements up_0011_dlq_shed(SqlDialect d) {
  // The underscore of rate_limit is escaped so that it matches only itself.
  const std::string_view shed_condition =
      R"("shed" = FALSE AND ("error" LIKE 'codel:%' ESCAPE '\' OR "error" LIKE 'rate\_limit:%' ESCAPE '\'))";
  // The column has to exist before the index and the update can name it. Every old row starts as
  // FALSE, then the update marks by the error's prefix: 'codel: late' becomes TRUE and leaves
  // idx_dead_letter_retry, while 'timeout' or a NULL error stays FALSE and remains in it.
  return {build_add_column(d, "dead_letter", not_null("shed", kBool, Literal::boolean(false))),
          index("idx_dead_letter_retry", "dead_letter", {{"namespace"}, {"failed_at"}}, R"("shed" = FALSE)"),
          render_update_statement(d, {"dead_letter", {{"shed", "TRUE"}}, shed_condition})};
}

Statements up_0012_worker_registry_fingerprint(SqlDialect d) {
  return {build_add_column(d, "workers", nullable("registry_fingerprint", kText))};
}

Statements up_0013_job_steps(SqlDialect d) {
  TableDef steps{"job_steps",
                 {
                     key_column("id", kText),
                     not_null("job_id", kText),
                     nullable("namespace", kText),
                     not_null("step_key", kText),
                     not_null("seq", kInt),
                     not_null("kind", kText, Literal::text("run")),
                     nullable("result", ColumnType::BlobOfOne),
                     not_null("result_len", kInt, Literal::integer(0)),
                     nullable("wake_at", kBig),
                     not_null("created_at", kBig),
                 },
                 {}};
  // Within one job a seq and a step_key each occur once: after seq 1 with key 'a', both seq 1 with
  // 'b' and seq 2 with 'a' are refused, though another job may use either.
  return {table_statement(steps, d),
          index("idx_job_steps_job_seq", "job_steps", {{"job_id"}, {"seq"}}, "", true),
          index("idx_job_steps_job_key", "job_steps", {{"job_id"}, {"step_key"}}, "", true),
          index("idx_job_steps_job_id", "job_steps", {{"job_id"}})};
}

}  // namespace tarvon
