// What the migrated schema enforces and fills in, on SQLite and PostgreSQL:
// defaults, not-null rules, keys, the namespaced identities, and the data
// repairs of the migrations on databases made by older builds.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/migrations/job_migration_steps.h"
#include "core/migrations/job_migrations.h"
#include "core/testing/test_db.h"

namespace tarvon {
namespace {

using testing_support::BothDialectsTest;
using testing_support::Row;

using Cells = std::vector<std::optional<std::string>>;
// In an expected row, null matches an SQL NULL, while "" would match an empty text; the two must
// not be swapped, because several rules here depend on telling them apart.
const std::nullopt_t null = std::nullopt;

// Works on db_, which the base class provides, and runs once per dialect. Nothing is migrated up
// front: a test calls migrate() itself, so that it can first create old tables or stop partway and
// insert rows under an earlier schema.
class SchemaRulesTest : public BothDialectsTest {
 protected:
  // Applies the migrations of the list from position `from` up to (not
  // including) `to`, counted from 0.
  void migrate(size_t from = 0, size_t to = 27) {
    // The range is half-open: migrate(0, 17) applies positions 0 to 16, and a following
    // migrate(17, 27) continues without gap or overlap. The iterators are not bounds-checked, so
    // `to` must not exceed the size of the list.
    auto list = list_migrations();
    std::vector<Migration> part(list.begin() + from, list.begin() + to);
    auto r = db_->migrate(part);
    // A fatal assertion returns from this helper only; the calling test goes on, so a failed
    // migration can be followed by further failures that merely result from it.
    ASSERT_TRUE(r) << r.error().message();
  }

  // Reports a failure without ending the test. The streamed operands are evaluated only when the
  // check fails, so r.error() is not touched on a successful result.
  void ok(const std::string& sql) {
    auto r = db_->exec(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
  }
  // Accepts any error as a refusal, including a misspelt column. A refused statement therefore
  // means most next to an accepted one that differs in just the value or column under test.
  void refused(const std::string& sql) { EXPECT_FALSE(db_->exec(sql)) << sql << " was accepted"; }
  // Expects exactly one row. With none it returns an empty Row, so the caller's comparison fails
  // instead of reading past the end; with several it reports the count and returns the first.
  Row row(const std::string& sql) {
    auto rows = db_->rows(sql);
    EXPECT_EQ(rows.size(), 1u) << sql;
    return rows.empty() ? Row{} : rows[0];
  }

};

TEST_P(SchemaRulesTest, JobDefaults) {
  migrate();
  // Names just the five columns that the test gives values; whatever the query below reads was
  // filled in by the schema.
  ok("INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at) VALUES ('j1', 't', 'p', 1, 2)");
  // Cells are compared as text. Casting the boolean to integer gives "0" or "1" in both dialects,
  // so one expected list serves SQLite and PostgreSQL.
  EXPECT_EQ(row("SELECT queue, status, priority, retry_count, max_retries, timeout_ms, cancel_requested, "
                "CAST(has_deps AS integer), started_at, completed_at, result, error, unique_key, progress, metadata, "
                "notes, expires_at, result_ttl_ms, namespace, topic, subscription_name, debounce_key, enqueued_by "
                "FROM jobs"),
            (Cells{"default", "0", "0", "0", "3", "300000", "0", "0", null, null, null, null, null, null, null, null,
                   null, null, null, null, null, null, null}));
}

TEST_P(SchemaRulesTest, NotNullRulesRefuseMissingValues) {
  migrate();
  // Leaves out queue; the next insert has queue but leaves out retry_count. Neither column may
  // have a default, or the insert would be accepted.
  refused("INSERT INTO dead_letter (id, original_job_id, task_name, payload, retry_count, failed_at) "
          "VALUES ('d1', 'j', 't', 'p', 0, 1)");
  refused("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, failed_at) "
          "VALUES ('d1', 'j', 'q', 't', 'p', 1)");
  // The missing column is next_run: the same insert with next_run added is accepted in
  // CoordinationDefaults.
  refused("INSERT INTO periodic_tasks (name, task_name, cron_expr) VALUES ('p', 't', '* * * * *')");
  // The missing column is namespace, so an audit row must state its namespace explicitly, unlike a
  // job, whose namespace may stay NULL.
  refused("INSERT INTO audit_log (id, at_ms, token_id, principal, operation, outcome) "
          "VALUES ('a', 1, 'tok', 'me', 'op', 'ok')");
  // Supplies both columns missing above and reuses the id 'd1'. Its success shows that the earlier
  // refusals came from the missing values and that they left no row behind.
  ok("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, retry_count, failed_at) "
     "VALUES ('d1', 'j', 'q', 't', 'p', 0, 1)");
  EXPECT_EQ(row("SELECT dlq_retry_count, CAST(shed AS integer), priority, max_retries, timeout_ms FROM dead_letter"),
            (Cells{"0", "0", "0", "3", "300000"}));
}

TEST_P(SchemaRulesTest, CoordinationDefaults) {
  migrate();
  ok("INSERT INTO circuit_breakers (task_name) VALUES ('t')");
  // The success rate is a fraction read back as the text "0.8", so the column's type must print
  // that value the same way in both dialects. The three timestamps stay NULL until something sets
  // them.
  EXPECT_EQ(row("SELECT state, failure_count, threshold, window_ms, cooldown_ms, half_open_max_probes, "
                "half_open_success_rate, half_open_probe_count, half_open_success_count, half_open_failure_count, "
                "last_failure_at, opened_at, half_open_at FROM circuit_breakers"),
            (Cells{"0", "0", "5", "60000", "300000", "5", "0.8", "0", "0", "0", null, null, null}));
  ok("INSERT INTO workers (worker_id, last_heartbeat) VALUES ('w', 1)");
  EXPECT_EQ(row("SELECT queues, status, threads, tags, namespace FROM workers"),
            (Cells{"default", "active", "0", null, null}));
  ok("INSERT INTO topic_subscriptions (topic, subscription_name, task_name, created_at) VALUES ('t', 's', 'k', 1)");
  // NULL in priority, max_retries and timeout_ms differs from the jobs table, where the same
  // columns default to 0, 3 and 300000: a subscription keeps "not set" distinguishable from a
  // chosen value.
  EXPECT_EQ(row("SELECT queue, CAST(active AS integer), CAST(durable AS integer), owner_worker_id, priority, "
                "max_retries, timeout_ms, mode, cursor FROM topic_subscriptions"),
            (Cells{"default", "1", "1", null, null, null, null, "fanout", null}));
  // Repeats topic 't' and subscription 's' with another task and creation time, and is still
  // refused: the pair identifies a subscription, whatever task it names.
  refused("INSERT INTO topic_subscriptions (topic, subscription_name, task_name, created_at) VALUES ('t', 's', 'x', 2)");
  ok("INSERT INTO periodic_tasks (name, task_name, cron_expr, next_run) VALUES ('p', 't', '* * * * *', 5)");
  EXPECT_EQ(row("SELECT queue, CAST(enabled AS integer), namespace FROM periodic_tasks"), (Cells{"default", "1", null}));
  ok("INSERT INTO task_logs (id, job_id, task_name, message, logged_at) VALUES ('l', 'j', 't', 'm', 1)");
  EXPECT_EQ(row("SELECT level FROM task_logs"), (Cells{"info"}));
  ok("INSERT INTO task_metrics (id, task_name, job_id, wall_time_ns, recorded_at) VALUES ('m', 't', 'j', 9, 1)");
  EXPECT_EQ(row("SELECT memory_bytes, CAST(succeeded AS integer) FROM task_metrics"), (Cells{"0", "1"}));
  ok("INSERT INTO topics (name, created_at) VALUES ('t', 1)");
  // A row in topics defaults to mode "log", while a row in topic_subscriptions defaults to
  // "fanout"; the two defaults are independent and must not be unified by accident.
  EXPECT_EQ(row("SELECT mode, retention_ms FROM topics"), (Cells{"log", null}));
  ok("INSERT INTO topic_deliveries (topic, subscription_name, message_id) VALUES ('t', 's', 'm')");
  // Both times default to 0 here, not to NULL as started_at does in jobs, so code that looks for
  // an unset lease or delivery has to compare with 0.
  EXPECT_EQ(row("SELECT CAST(acked AS integer), attempts, lease_expires_at, delivered_at FROM topic_deliveries"),
            (Cells{"0", "0", "0", "0"}));
  // The identical insert is refused, so a message has at most one delivery row per subscription of
  // a topic.
  refused("INSERT INTO topic_deliveries (topic, subscription_name, message_id) VALUES ('t', 's', 'm')");
  ok("INSERT INTO audit_log (id, namespace, at_ms, token_id, principal, operation, outcome) "
     "VALUES ('a', 'ns', 1, 'tok', 'me', 'op', 'ok')");
  EXPECT_EQ(row("SELECT principal_kind, access, target_kind, target FROM audit_log"),
            (Cells{"token", "write", null, null}));
}

// One insert per case into a table that already holds a first row; whether
// the second is accepted.
struct IdentityCase {
  const char* what;
  // The namespaces are SQL text pasted into a statement as they stand: a string carries its own
  // quotes, as in "'a'", and NULL has none. Without the quotes, a would be read as a column name.
  const char* first;
  const char* second;
  bool accepted;
};

// The namespaces of the first and the second row of one identity scoped by
// namespace (a job's unique key, a periodic task, a paused queue): no
// namespace and the empty one are two scopes.
const IdentityCase kNamespaceScopes[] = {
    {"two namespaces", "'a'", "'b'", true},
    {"same namespace", "'a'", "'a'", false},
    {"both without namespace", "NULL", "NULL", false},
    {"no namespace and the empty namespace", "NULL", "''", true},
    {"the empty namespace twice", "''", "''", false},
};

// Quotes the id itself but pastes ns and key in raw, so callers pass "'k'" or "NULL". For example,
// job("p", "'a'", 0, "'k'") ends in ('p', 't', 'p', 1, 1, 'a', 0, 'k').
std::string job(const char* id, const char* ns, int status, const char* key) {
  return std::string("INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at, namespace, status, "
                     "unique_key) VALUES ('") + id + "', 't', 'p', 1, 1, " + ns + ", " + std::to_string(status) + ", " +
         key + ")";
}

TEST_P(SchemaRulesTest, UniqueKeysAreScopedByNamespace) {
  migrate();
  int n = 0;
  // An ordinary unique index treats two NULLs as different, so it would accept the case "both
  // without namespace". The schema has to treat a missing namespace as a value of its own, and one
  // that does not coincide with ''.
  for (const auto& c : kNamespaceScopes) {
    ok("DELETE FROM jobs");
    // The ids differ within a case (x1 and y1, then x2 and y2), so a refusal cannot come from the
    // primary key and must come from the unique key.
    ok(job(("x" + std::to_string(++n)).c_str(), c.first, 0, "'k'"));
    // The first job has status 0 and the second status 1, which shows that a pending and a running
    // job compete for the same key.
    EXPECT_EQ(db_->exec(job(("y" + std::to_string(n)).c_str(), c.second, 1, "'k'")).has_value(), c.accepted)
        << "same key, " << c.what;
  }
  ok("DELETE FROM jobs");
  ok(job("p", "'a'", 0, "'k'"));
  // Status 2 is outside the rule: job 'p' still holds key 'k' in namespace 'a', yet this insert
  // with the same key and namespace goes through.
  EXPECT_TRUE(db_->exec(job("c", "'a'", 2, "'k'"))) << "a completed job may share the key of a pending one";
  EXPECT_TRUE(db_->exec(job("n1", "'a'", 0, "NULL")));
  EXPECT_TRUE(db_->exec(job("n2", "'a'", 0, "NULL"))) << "jobs without a key are not limited";
}

TEST_P(SchemaRulesTest, PeriodicTasksAndPausedQueuesAreScopedByNamespace) {
  migrate();
  for (const auto& c : kNamespaceScopes) {
    // Both tables are emptied for each case, so the second insert can collide with nothing but the
    // first row of its own case.
    ok("DELETE FROM periodic_tasks");
    ok("DELETE FROM queue_state");
    ok(std::string("INSERT INTO periodic_tasks (name, task_name, cron_expr, next_run, namespace) VALUES "
                   "('p', 't', '* * * * *', 1, ") + c.first + ")");
    EXPECT_EQ(db_->exec(std::string("INSERT INTO periodic_tasks (name, task_name, cron_expr, next_run, namespace) "
                                    "VALUES ('p', 't', '* * * * *', 1, ") + c.second + ")")
                  .has_value(),
              c.accepted)
        << "periodic: " << c.what;
    ok(std::string("INSERT INTO queue_state (queue_name, paused, namespace) VALUES ('q', TRUE, ") + c.first + ")");
    // The queue name stays 'q' throughout, so the namespace alone decides the outcome, by the same
    // table of cases as for periodic tasks.
    EXPECT_EQ(db_->exec(std::string("INSERT INTO queue_state (queue_name, paused, namespace) VALUES ('q', TRUE, ") +
                        c.second + ")")
                  .has_value(),
              c.accepted)
        << "queue_state: " << c.what;
  }
}

TEST_P(SchemaRulesTest, StepJournalKeysArePerJob) {
  migrate();
  auto step = [](const char* id, const char* job, int seq, const char* key) {
    return std::string("INSERT INTO job_steps (id, job_id, step_key, seq, created_at) VALUES ('") + id + "', '" + job +
           "', '" + key + "', " + std::to_string(seq) + ", 1)";
  };
  ok(step("s1", "j1", 0, "a"));
  // Two separate rules are tested around s1 (job j1, seq 0, key a). This insert repeats the seq
  // with a new key; the next repeats the key with a new seq. Either repetition is enough for a
  // refusal.
  refused(step("s2", "j1", 0, "b"));
  refused(step("s3", "j1", 1, "a"));
  // Repeats both seq 0 and key 'a', but under job j2, so neither rule reaches across jobs.
  ok(step("s4", "j2", 0, "a"));
  EXPECT_EQ(row("SELECT kind, result_len, result, wake_at FROM job_steps WHERE id = 's1'"),
            (Cells{"run", "0", null, null}));
}

// A database written by an older build: tables lacking the later columns,
// rows in them, and the retired job_payloads table.
TEST_P(SchemaRulesTest, OlderDatabaseIsUpgradedInPlace) {
  // The old tables are created by hand before any migration runs, so the first migration finds
  // them in place and must keep them, with later columns added to them rather than expected from a
  // fresh CREATE TABLE.
  ok("CREATE TABLE jobs (id text NOT NULL PRIMARY KEY, queue text NOT NULL DEFAULT 'default', task_name text NOT "
     "NULL, payload text NOT NULL, status integer NOT NULL DEFAULT 0, priority integer NOT NULL DEFAULT 0, "
     "created_at bigint NOT NULL, scheduled_at bigint NOT NULL, started_at bigint, completed_at bigint, retry_count "
     "integer NOT NULL DEFAULT 0, max_retries integer NOT NULL DEFAULT 3, result text, error text, timeout_ms bigint "
     "NOT NULL DEFAULT 300000, unique_key text, progress integer, metadata text)");
  ok("CREATE TABLE job_dependencies (id text NOT NULL PRIMARY KEY, job_id text NOT NULL, depends_on_job_id text NOT "
     "NULL)");
  ok("CREATE TABLE dead_letter (id text NOT NULL PRIMARY KEY, original_job_id text NOT NULL, queue text NOT NULL, "
     "task_name text NOT NULL, payload text NOT NULL, error text, retry_count integer NOT NULL, failed_at bigint NOT "
     "NULL, metadata text)");
  ok("CREATE TABLE workers (worker_id text NOT NULL PRIMARY KEY, last_heartbeat bigint NOT NULL, queues text NOT "
     "NULL DEFAULT 'default', status text NOT NULL DEFAULT 'active')");
  ok("CREATE TABLE job_payloads (job_id text, payload text)");
  ok("INSERT INTO job_payloads VALUES ('a', 'x')");
  for (auto [id, status] : {std::pair{"pending_dep", 0}, {"running_dep", 1}, {"pending_free", 0}}) {
    ok(std::string("INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at, status) VALUES ('") + id +
       "', 't', 'p', 1, 1, " + std::to_string(status) + ")");
  }
  // Both jobs get a dependency row, but one is pending (status 0) and the other running (status
  // 1), which separates "has a dependency" from "is pending and has one".
  ok("INSERT INTO job_dependencies VALUES ('d1', 'pending_dep', 'other'), ('d2', 'running_dep', 'other')");
  ok("INSERT INTO dead_letter VALUES ('x', 'j', 'q', 't', 'p', 'boom', 2, 5, NULL)");
  ok("INSERT INTO workers (worker_id, last_heartbeat) VALUES ('w', 1)");

  migrate();

  // Starting without a has_deps column, pending_dep ends at 1. running_dep stays at 0 despite its
  // dependency row, since the repair looks at pending jobs, and pending_free stays at 0 because it
  // has none.
  EXPECT_EQ(db_->rows("SELECT id, CAST(has_deps AS integer) FROM jobs ORDER BY id"),
            (std::vector<Row>{{"pending_dep", "1"}, {"pending_free", "0"}, {"running_dep", "0"}}));
  // The old row keeps its error and takes the defaults of the new columns. Its retry_count of 2 is
  // not carried into dlq_retry_count, which starts at 0.
  EXPECT_EQ(row("SELECT dlq_retry_count, CAST(shed AS integer), priority, namespace, error FROM dead_letter"),
            (Cells{"0", "0", "0", null, "boom"}));
  EXPECT_EQ(row("SELECT threads, tags, resources, resource_health, started_at, hostname, pid, pool_type FROM workers"),
            (Cells{"0", null, null, null, null, null, null, null}));
  EXPECT_EQ(db_->rows("SELECT id FROM jobs WHERE namespace IS NOT NULL OR debounce_key IS NOT NULL"),
            std::vector<Row>{});
  // The table is dropped although it still held the row ('a', 'x').
  for (const auto& t : db_->tables()) EXPECT_NE(t, "job_payloads");
}

TEST_P(SchemaRulesTest, HasDepsRepairWritesOnlyWrongPendingFlags) {
  migrate();
  // wrong_true is flagged without a dependency, and done_true likewise but with status 2;
  // wrong_false gets a dependency just below while its flag says it has none.
  ok("INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at, status, has_deps) VALUES "
     "('wrong_true', 't', 'p', 1, 1, 0, TRUE), ('done_true', 't', 'p', 1, 1, 2, TRUE), "
     "('wrong_false', 't', 'p', 1, 1, 0, FALSE)");
  ok("INSERT INTO job_dependencies VALUES ('d', 'wrong_false', 'x')");
  // Migrations are recorded by name, so the first step under a new name counts as not yet applied
  // and runs again, this time over the complete schema and existing rows.
  auto r = db_->migrate(std::vector<Migration>{{"9000_initial_again", up_0001_initial}});
  ASSERT_TRUE(r) << r.error().message();
  // The two pending jobs are corrected in opposite directions, while done_true keeps its 1 even
  // though no dependency row supports it: jobs that are not pending are left alone.
  EXPECT_EQ(db_->rows("SELECT id, CAST(has_deps AS integer) FROM jobs ORDER BY id"),
            (std::vector<Row>{{"done_true", "1"}, {"wrong_false", "1"}, {"wrong_true", "0"}}));
}

// A store upgraded in place: its pending jobs that wait on a dependency
// (live and not complete, or archived and not complete) are marked blocked;
// those whose dependencies are met (complete, or gone) and the jobs that
// are not pending are not.
TEST_P(SchemaRulesTest, BlockedMarkCoversThePendingJobsStillWaiting) {
  const auto list = list_migrations();
  // Looks the migration up by name, so the test does not depend on its position in the list.
  const size_t blocked = static_cast<size_t>(
      std::find_if(list.begin(), list.end(), [](const Migration& m) { return m.name() == "0032_jobs_blocked"; }) -
      list.begin());
  // A name that is not found gives the index list.size(), and migrate(blocked, blocked + 1) would
  // then run past the end; the assertion stops the test first.
  ASSERT_LT(blocked, list.size());
  migrate(0, blocked);
  // The number is the job's status, 0 for pending and 1 for running. The dependencies dep-done and
  // dep-dead are put in the archive below, and dep-gone is never inserted anywhere.
  const std::pair<const char*, int> live[] = {{"on-running", 0}, {"on-pending", 0}, {"on-done", 0},
                                              {"on-dead", 0},    {"on-gone", 0},    {"on-both", 0},
                                              {"running-on-running", 1}, {"free", 0}, {"dep-running", 1},
                                              {"dep-pending", 0}};
  for (auto [id, status] : live) {
    ok(std::string("INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at, status) VALUES ('") + id +
       "', 't', 'p', 1, 1, " + std::to_string(status) + ")");
  }
  ok("INSERT INTO archived_jobs (id, task_name, payload, created_at, scheduled_at, status) VALUES "
     "('dep-done', 't', 'p', 1, 1, 2), ('dep-dead', 't', 'p', 1, 1, 4)");
  // on-both has one met dependency (e6, done) and one unmet (e7, running), so it checks that a
  // single unmet dependency is enough to block.
  ok("INSERT INTO job_dependencies VALUES ('e1', 'on-running', 'dep-running'), ('e2', 'on-pending', 'dep-pending'), "
     "('e3', 'on-done', 'dep-done'), ('e4', 'on-dead', 'dep-dead'), ('e5', 'on-gone', 'dep-gone'), "
     "('e6', 'on-both', 'dep-done'), ('e7', 'on-both', 'dep-running'), ('e8', 'running-on-running', 'dep-running')");
  migrate(blocked, blocked + 1);
  // on-done and on-gone are absent because their dependencies count as met, and running-on-running
  // because it is not pending itself. on-dead is present: its dependency is archived with status
  // 4, which does not count as complete.
  EXPECT_EQ(db_->rows("SELECT id FROM jobs WHERE blocked ORDER BY id"),
            (std::vector<Row>{{"on-both"}, {"on-dead"}, {"on-pending"}, {"on-running"}}));
}

TEST_P(SchemaRulesTest, ShedBackfillMarksOnlyLoadSheddingErrors) {
  migrate(0, 10);  // through 0010_debounce
  // In an SQL LIKE pattern an underscore matches any one character, so an unescaped 'rate_limit'
  // pattern would also match 'rateXlimit: no'. The row rate_like catches that, and the row none
  // checks that a NULL error ends as 0, not as NULL.
  const std::pair<const char*, const char*> rows[] = {
      {"codel", "'codel: queue too slow'"}, {"rate", "'rate_limit: ns a'"}, {"rate_like", "'rateXlimit: no'"},
      {"quota", "'quota: pending'"},         {"none", "NULL"},
  };
  for (auto [id, error] : rows) {
    ok(std::string("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, "
                   "failed_at) VALUES ('") + id + "', 'j', 'q', 't', 'p', " + error + ", 0, 1)");
  }
  // The rows were written before this second half ran, so their shed values come from the
  // migrations and not from an insert.
  migrate(10, 27);
  EXPECT_EQ(db_->rows("SELECT id, CAST(shed AS integer) FROM dead_letter ORDER BY id"),
            (std::vector<Row>{{"codel", "1"}, {"none", "0"}, {"quota", "0"}, {"rate", "1"}, {"rate_like", "0"}}));
}

TEST_P(SchemaRulesTest, NamespaceRebuildsKeepEveryRow) {
  migrate(0, 17);  // through 0017_unique_key_namespace
  // These inserts name no columns, so they depend on the column order and count at exactly this
  // point of the list. Stopping at another position could make them fail or fill the wrong
  // columns.
  ok("INSERT INTO periodic_tasks VALUES ('p', 't', '0 * * * *', 'a', 'k', 'q', FALSE, 10, 20, 'Europe/Paris')");
  ok("INSERT INTO queue_state VALUES ('q', TRUE, 30)");
  migrate(17, 27);
  // FALSE must come back as "0": had the copy dropped the column, the default of enabled would
  // show "1". Rows from before the namespace column get NULL, not ''.
  EXPECT_EQ(row("SELECT name, task_name, cron_expr, queue, CAST(enabled AS integer), last_run, next_run, timezone, "
                "namespace FROM periodic_tasks"),
            (Cells{"p", "t", "0 * * * *", "q", "0", "10", "20", "Europe/Paris", null}));
  EXPECT_EQ(row("SELECT queue_name, CAST(paused AS integer), paused_at, namespace FROM queue_state"),
            (Cells{"q", "1", "30", null}));
  // No table with either of these names may remain once the rebuilds are finished.
  for (const auto& t : db_->tables()) {
    EXPECT_NE(t, "periodic_tasks_ns");
    EXPECT_NE(t, "queue_state_ns");
  }
}

// A registry written while a worker was keyed by its id alone: every row
// and value is kept, and afterwards the id and the namespace together name
// a worker (the default namespace and the namespace '' are two scopes).
TEST_P(SchemaRulesTest, WorkerIdentityRebuildKeepsEveryRowAndKeysByIdAndNamespace) {
  const auto list = list_migrations();
  const size_t identity = static_cast<size_t>(
      std::find_if(list.begin(), list.end(), [](const Migration& m) { return m.name() == "0035_worker_identity"; }) -
      list.begin());
  ASSERT_LT(identity, list.size());
  migrate(0, identity);
  // Fills all sixteen columns by position with mostly distinct values, so that a column swapped or
  // skipped during the copy shows up in the comparison. The last value, 'x', is the namespace.
  ok("INSERT INTO workers VALUES ('h1', 10, 'q1,q2', 'draining', 't', 'r', 'ok', 4, 5, 'host', 77, 'thread', "
     "'python', '1.0', 'fp', 'x')");
  ok("INSERT INTO workers (worker_id, last_heartbeat) VALUES ('h2', 20)");
  // Still refused, because h1 is taken whatever the namespace. The identical insert is accepted
  // after the next migration, which pins the change to that step.
  refused("INSERT INTO workers (worker_id, last_heartbeat, namespace) VALUES ('h1', 30, 'y')");
  migrate(identity, identity + 1);
  EXPECT_EQ(db_->rows("SELECT worker_id, last_heartbeat, queues, status, tags, resources, resource_health, threads, "
                      "started_at, hostname, pid, pool_type, sdk, sdk_version, registry_fingerprint, namespace FROM "
                      "workers ORDER BY worker_id"),
            (std::vector<Row>{Row{"h1", "10", "q1,q2", "draining", "t", "r", "ok", "4", "5", "host", "77", "thread",
                                  "python", "1.0", "fp", "x"},
                              Row{"h2", "20", "default", "active", null, null, null, "0", null, null, null, null, null,
                                  null, null, null}}));
  ok("INSERT INTO workers (worker_id, last_heartbeat, namespace) VALUES ('h1', 30, 'y')");
  ok("INSERT INTO workers (worker_id, last_heartbeat) VALUES ('h1', 40)");
  ok("INSERT INTO workers (worker_id, last_heartbeat, namespace) VALUES ('h1', 50, '')");
  // One repeat for each of three scopes h1 now occupies: 'x' from the copied row, no namespace,
  // and ''. The count of 4 below adds 'y' and confirms that none of the repeats was stored.
  refused("INSERT INTO workers (worker_id, last_heartbeat, namespace) VALUES ('h1', 60, 'x')");
  refused("INSERT INTO workers (worker_id, last_heartbeat) VALUES ('h1', 60)");
  refused("INSERT INTO workers (worker_id, last_heartbeat, namespace) VALUES ('h1', 60, '')");
  EXPECT_EQ(row("SELECT count(*) FROM workers WHERE worker_id = 'h1'"), (Cells{"4"}));
  for (const auto& t : db_->tables()) EXPECT_NE(t, "workers_ns");
  // A newly created PostgreSQL table starts with default storage options, so replacing workers
  // must set fillfactor again. The catalogue pg_class does not exist in SQLite, hence the
  // condition.
  if (GetParam() == SqlDialect::Postgres) {
    EXPECT_EQ(row("SELECT array_to_string(reloptions, ',') FROM pg_class WHERE oid = 'workers'::regclass"),
              (Cells{"fillfactor=70"}));
  }
}

TEST_P(SchemaRulesTest, PostgresTuningIsRecordedEverywhere) {
  migrate();
  // The version is recorded in SQLite too, where the storage option checked below does not apply,
  // so the recorded history does not differ between dialects on this entry.
  EXPECT_EQ(row("SELECT count(*) FROM schema_migrations WHERE version = '0004_postgres_tuning'"), (Cells{"1"}));
  if (GetParam() == SqlDialect::Postgres) {
    EXPECT_EQ(row("SELECT array_to_string(reloptions, ',') FROM pg_class WHERE oid = 'workers'::regclass"),
              (Cells{"fillfactor=70"}));
  }
}

// The generated suffix becomes part of the test name, such as JobDefaults/Sqlite, so a single
// dialect can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Dialects, SchemaRulesTest, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         [](const auto& info) { return info.param == SqlDialect::Sqlite ? "Sqlite" : "Postgres"; });

}  // namespace
}  // namespace tarvon
