/*
 * Checks the job statements in two stages. The first tests render a description for one or both
 * dialects and compare its text, its binds and whether it may be cached, without a database. The
 * tests on the fixture insert rows, run the SQLite form and compare the ids or counts that come
 * back, so scope, cutoff, order and status rules are proved on data. Many of the inserted rows
 * miss a match in a single respect, so a dropped condition shows up as an extra id.
 */
#include "core/sql/catalog_jobs.h"

#include <gtest/gtest.h>

#include "core/sql/catalog_archive.h"
#include "core/sql/catalog_claims.h"
#include "core/sql/catalog_dead_letter_maintenance.h"
#include "core/sql/catalog_jobs_queries.h"
#include "core/testing/test_db.h"
#include "core/sql/job_rows.h"
#include "core/sql/render.h"
#include "core/sql/update_statements.h"

namespace tarvon::sql {
namespace {

// Keeps the type of each bind in bind order, for tests that care about the shape of the list and
// not its values.
std::vector<BindType> jobs_types(const Rendered& r) {
  std::vector<BindType> out;
  for (const Bind& b : r.binds) out.push_back(b.type());
  return out;
}

TEST(CatalogJobsTest, DueJobStatementMatchesTheWorkedExampleByteForByte) {
  const Select s = jobs_due_select("emails", 1000, std::string("acme"), false, 10);
  // The select lists are rendered apart from the statement, so a new dispatch column does not
  // break the expected text. The prefix checks below make sure that the list is really there and
  // quoted for its dialect.
  const std::string pg_list = render_fragment(jobs_dispatch_select_columns(), Dialect::Postgres).sql;
  const std::string lite_list = render_fragment(jobs_dispatch_select_columns(), Dialect::Sqlite).sql;
  ASSERT_TRUE(pg_list.starts_with("\"jobs\".\"id\", \"jobs\".\"queue\", "));
  ASSERT_TRUE(lite_list.starts_with("`jobs`.`id`, `jobs`.`queue`, "));

  // The pending status is a literal here and takes no placeholder, so the numbers run queue $1,
  // blocked $2, cutoff $3, scope key $4 and limit $5.
  const Rendered pg = render(s, Dialect::Postgres);
  EXPECT_EQ(pg.sql, "SELECT " + pg_list +
                        " FROM \"jobs\" WHERE ((((("
                        "\"jobs\".\"queue\" = $1) AND (\"jobs\".\"status\" = 0)) AND (\"jobs\".\"blocked\" = $2)) AND "
                        "(\"jobs\".\"scheduled_at\" <= $3)) AND (COALESCE('+' || \"jobs\".\"namespace\", '') = $4)) "
                        "ORDER BY "
                        "\"jobs\".\"priority\" DESC, \"jobs\".\"scheduled_at\" ASC, \"jobs\".\"id\" COLLATE \"C\" ASC LIMIT $5 FOR "
                        "UPDATE SKIP LOCKED");
  const Rendered lite = render(s, Dialect::Sqlite);
  EXPECT_EQ(lite.sql, "SELECT " + lite_list +
                          " FROM `jobs` WHERE (((((`jobs`.`queue` = ?) AND (`jobs`.`status` = ?)) AND "
                          "(`jobs`.`blocked` = ?)) AND (`jobs`.`scheduled_at` <= ?)) AND (`jobs`.`namespace` = ?)) "
                          "ORDER BY `jobs`.`priority` DESC, `jobs`.`scheduled_at` ASC, `jobs`.`rowid` ASC LIMIT ?");
  // The namespace on SQLite, its scope key on PostgreSQL, which writes the
  // pending status in (the claim indexes' condition there).
  const std::vector<Bind> want = {Bind::text("emails"), Bind::int32(0), Bind::boolean(false), Bind::int64(1000),
                                  Bind::text("acme"), Bind::int64(10)};
  // The SQL puts a plus sign before the stored namespace, so the bound value needs it too: "acme"
  // is sent as "+acme", or no row would match. With the status written in, five values are bound
  // against six on SQLite.
  const std::vector<Bind> want_pg = {Bind::text("emails"), Bind::boolean(false), Bind::int64(1000),
                                     Bind::text("+acme"), Bind::int64(10)};
  EXPECT_EQ(pg.binds, want_pg);
  EXPECT_EQ(lite.binds, want);
  EXPECT_TRUE(pg.cacheable);
  EXPECT_TRUE(lite.cacheable);
}

// Without a namespace the scope key is compared with a literal, so the limit moves up from $5 to
// $4. Newest first turns round the due time and the id tie-break but leaves priority descending.
TEST(CatalogJobsTest, DueJobWithoutNamespaceBindsFourValuesAndLifoKeepsPriorityDescending) {
  const Rendered r = render(jobs_due_select("emails", 1000, std::nullopt, true, 28), Dialect::Postgres);
  EXPECT_EQ(jobs_types(r), (std::vector<BindType>{BindType::Text, BindType::Bool, BindType::Int64, BindType::Int64}));
  EXPECT_NE(r.sql.find("AND (COALESCE('+' || \"jobs\".\"namespace\", '') = '')) ORDER BY \"jobs\".\"priority\" DESC, "
                       "\"jobs\".\"scheduled_at\" DESC, \"jobs\".\"id\" COLLATE \"C\" DESC LIMIT $4 FOR UPDATE SKIP LOCKED"),
            std::string::npos)
      << r.sql;
}

// The limit is the last value bound, so back() finds it whatever comes before.
TEST(CatalogJobsTest, DebounceLimit) {
  EXPECT_EQ(render(jobs_debounce_target_select("k1", std::nullopt), Dialect::Sqlite).binds.back(),
            Bind::int64(kDebounceCandidates));
}

// The lock flag sits on the description in both dialects, and only the PostgreSQL text shows it.
// The debounce limit is $4 because key, status and namespace are bound first.
TEST(CatalogJobsTest, LocksAreWrittenOnlyOnPostgres) {
  EXPECT_TRUE(render(jobs_fence_by_id_select("j1", true), Dialect::Postgres).sql.ends_with(" LIMIT $2 FOR UPDATE"));
  EXPECT_TRUE(render(jobs_fence_by_id_select("j1", false), Dialect::Postgres).sql.ends_with(" LIMIT $2"));
  EXPECT_TRUE(render(jobs_fence_by_id_select("j1", true), Dialect::Sqlite).sql.ends_with(" LIMIT ?"));
  EXPECT_TRUE(render(jobs_debounce_target_select("k1", "n"), Dialect::Postgres).sql.ends_with(" LIMIT $4 FOR UPDATE"));
  EXPECT_TRUE(render(jobs_debounce_target_select("k1", "n"), Dialect::Sqlite).sql.ends_with(" LIMIT ?"));
}

// SQLite text grows by one placeholder per id, so long lists would fill a cache with texts seldom
// seen again; two ids are cached and 65 are not. PostgreSQL binds the whole list as one array, so
// its text stays the same for lists of different length.
TEST(CatalogJobsTest, OnlyLongIdListStatementsAreNotCachedOnSqlite) {
  const Select s = jobs_pending_locked_select({"a1", "b2"});
  EXPECT_TRUE(render(s, Dialect::Sqlite).cacheable);
  EXPECT_FALSE(render(jobs_pending_locked_select(IdList(65, "job-id")), Dialect::Sqlite).cacheable);
  const Rendered pg = render(s, Dialect::Postgres);
  EXPECT_TRUE(pg.cacheable);
  EXPECT_EQ(pg.binds, (std::vector<Bind>{Bind::text_array({"a1", "b2"}), Bind::int32(0)}));
}

// Runs the id-list statements at their largest size. For example, jobs_due_by_ids_select binds 450
// ids plus status, blocked and cutoff, 453 in all, and the dead-letter delete takes a full batch
// of 500 ids.
TEST(CatalogJobsTest, IdListStatementsStayBelowTheSqliteBindLimit) {
  const IdList chunk(kSqliteIdChunk, "job-id");
  const IdList batch(static_cast<size_t>(kJobBatchSize), "job-id");
  const std::optional<std::string> ns = "acme";
  const std::vector<Statement> statements = {
      jobs_pending_locked_select(chunk), jobs_due_by_ids_select(chunk, 1000, false), jobs_orphaned_select(chunk, ns), jobs_dependents_select(chunk, ns),
      job_dependencies_waiting_on_archived_select(chunk), dead_letter_delete_by_ids(batch)};
  for (const Statement& s : statements) {
    const Rendered r = render(s, Dialect::Sqlite);
    // The lower bound shows that the list was expanded into single binds; without it, a statement
    // that lost its ids would pass the upper bound.
    EXPECT_GE(r.binds.size(), kSqliteIdChunk) << r.sql;
    EXPECT_LE(r.binds.size(), kSqliteMaxBinds) << r.sql;
  }
}

// A missing queue or namespace must drop its term altogether. A namespace IS NULL test here would
// count the default scope alone.
TEST(CatalogJobsTest, StatisticsWithoutNamespaceHaveNoWhere) {
  EXPECT_EQ(render(jobs_status_counts_select(std::nullopt, std::nullopt), Dialect::Sqlite).sql,
            "SELECT `jobs`.`status`, count(`jobs`.`id`) FROM `jobs` GROUP BY `jobs`.`status`");
  EXPECT_EQ(render(jobs_queue_status_counts_select(std::nullopt), Dialect::Postgres).sql,
            "SELECT \"jobs\".\"queue\", \"jobs\".\"status\", count(\"jobs\".\"id\") FROM \"jobs\" GROUP BY "
            "\"jobs\".\"queue\", \"jobs\".\"status\"");
}

// ---- the statements run against a real SQLite database ---------------------

class CatalogJobsDbTest : public testing_support::CatalogTableTest {
 protected:
  // The name list fixes the order of the values given to job(): the id comes first, then the
  // eleven values of the string.
  CatalogJobsDbTest()
      : CatalogTableTest(jobs_full_select_columns(),
                         "id, queue, task_name, status, priority, scheduled_at, created_at, namespace, started_at, "
                         "timeout_ms, expires_at, unique_key") {}

  // The record's columns, and the store's own mark of a job blocked on a
  // dependency, which no record carries.
  void SetUp() override {
    // The base set-up must run first, since the ALTER needs the table to exist. The FALSE default
    // lets job() leave the column out and still insert jobs that can be due.
    CatalogTableTest::SetUp();
    EXPECT_TRUE(db_.exec("ALTER TABLE jobs ADD COLUMN blocked boolean NOT NULL DEFAULT FALSE"));
  }
  // A job row with the columns these tests look at; the rest stay NULL.
  void job(const std::string& id, const std::string& values) { row(id, values); }
};

TEST_F(CatalogJobsDbTest, DueJobsSeeTheirScopeOnlyAndTheCutoffIsInclusive) {
  //            queue     task  status prio sched created ns     started timeout expires unique
  job("a", "'mail', 't', 0, 0, 1000, 1, NULL, NULL, 0, NULL, NULL");  // due exactly at the cutoff
  job("b", "'mail', 't', 0, 0, 900, 2, 'acme', NULL, 0, NULL, NULL");
  job("c", "'mail', 't', 0, 0, 1001, 3, NULL, NULL, 0, NULL, NULL");  // not yet due
  job("d", "'mail', 't', 0, 5, 950, 4, NULL, NULL, 0, NULL, NULL");   // higher priority
  job("e", "'mail', 't', 1, 0, 800, 5, NULL, NULL, 0, NULL, NULL");   // running
  job("f", "'sms', 't', 0, 0, 800, 6, NULL, NULL, 0, NULL, NULL");    // other queue
  job("g", "'mail', 't', 0, 0, 900, 7, NULL, NULL, 0, NULL, NULL");
  // Of the rows, a, d and g pass every test. Priority 5 puts d first, then g (due at 900) comes
  // before a (due at 1000).
  EXPECT_EQ(db_.column(jobs_due_select("mail", 1000, std::nullopt, false, 10)),
            (std::vector<std::string>{"d", "g", "a"}));
  // Newest first swaps g and a, while d keeps its lead by priority.
  EXPECT_EQ(db_.column(jobs_due_select("mail", 1000, std::nullopt, true, 10)),
            (std::vector<std::string>{"d", "a", "g"}));
  EXPECT_EQ(db_.column(jobs_due_select("mail", 1000, std::string("acme"), false, 10)),
            (std::vector<std::string>{"b"}));
  // The limit cuts after ordering, so the two best jobs stay and a is left out.
  EXPECT_EQ(db_.column(jobs_due_select("mail", 1000, std::nullopt, false, 2)), (std::vector<std::string>{"d", "g"}));
}

// A blocked job is never due; the block and the release each change only
// the pending jobs of their list not already so.
TEST_F(CatalogJobsDbTest, BlockedJobsAreNotDueUntilReleased) {
  job("a", "'mail', 't', 0, 0, 900, 1, NULL, NULL, 0, NULL, NULL");
  job("b", "'mail', 't', 0, 0, 900, 2, NULL, NULL, 0, NULL, NULL");
  job("r", "'mail', 't', 1, 0, 900, 3, NULL, NULL, 0, NULL, NULL");
  // Only a changes: r is running and "missing" has no row. The number of changed rows is read from
  // changes(), not from the result of run().
  EXPECT_EQ(db_.run(jobs_blocked_update({"a", "r", "missing"}, true)), 0);
  EXPECT_EQ(db_.changes(), 1);
  EXPECT_EQ(db_.column(jobs_due_select("mail", 1000, std::nullopt, false, 10)), (std::vector<std::string>{"b"}));
  // The release reads the pending ones of its list, blocked or not, by id.
  EXPECT_EQ(db_.column(jobs_pending_locked_select({"b", "a", "r"})), (std::vector<std::string>{"a", "b"}));
  // b was never blocked, so releasing both changes one row again.
  EXPECT_EQ(db_.run(jobs_blocked_update({"a", "b"}, false)), 0);
  EXPECT_EQ(db_.changes(), 1);
  EXPECT_EQ(db_.column(jobs_due_select("mail", 1000, std::nullopt, false, 10)), (std::vector<std::string>{"a", "b"}));
}

// SQLite breaks a tie on rowid, which follows insertion here; ordering by id would give a, m, z
// instead.
TEST_F(CatalogJobsDbTest, DueJobsSharingADueInstantComeInInsertionOrderOnSqlite) {
  // Inserted out of id order: the tie follows the rows, not the ids.
  for (const char* id : {"m", "z", "a"}) job(id, "'mail', 't', 0, 0, 900, 1, NULL, NULL, 0, NULL, NULL");
  EXPECT_EQ(db_.column(jobs_due_select("mail", 1000, std::nullopt, false, 10)),
            (std::vector<std::string>{"m", "z", "a"}));
  EXPECT_EQ(db_.column(jobs_due_select("mail", 1000, std::nullopt, true, 10)),
            (std::vector<std::string>{"a", "z", "m"}));
}

// With now at 5000, "overdue" ends at 100 + 1000 = 1100 and is returned, while "on-the-edge" ends
// at exactly 5000 and is not. "negative" would end at 95 and "no-timeout" at 100, so only the test
// for a timeout above 0 keeps them out.
TEST_F(CatalogJobsDbTest, OverdueSkipsJobsWithoutTimeoutAndIsStrict) {
  job("no-timeout", "'q', 't', 1, 0, 0, 1, NULL, 100, 0, NULL, NULL");
  job("negative", "'q', 't', 1, 0, 0, 2, NULL, 100, -5, NULL, NULL");
  job("overdue", "'q', 't', 1, 0, 0, 3, NULL, 100, 1000, NULL, NULL");
  job("on-the-edge", "'q', 't', 1, 0, 0, 4, NULL, 4000, 1000, NULL, NULL");  // deadline == now
  job("not-started", "'q', 't', 1, 0, 0, 5, NULL, NULL, 1000, NULL, NULL");
  job("pending", "'q', 't', 0, 0, 0, 6, NULL, 100, 1000, NULL, NULL");
  job("other-ns", "'q', 't', 1, 0, 0, 7, 'acme', 100, 1000, NULL, NULL");
  // Here a missing namespace means no filter, unlike the due-job read, so the acme job is returned
  // as well.
  EXPECT_EQ(db_.column(jobs_overdue_select(5000, std::nullopt)), (std::vector<std::string>{"overdue", "other-ns"}));
  EXPECT_EQ(db_.column(jobs_overdue_select(5000, std::string("acme"))), (std::vector<std::string>{"other-ns"}));
}

// At 1000 an expiry of 999 has passed and one of 1000 has not. A NULL expiry makes the comparison
// NULL, which WHERE does not accept, and the running job stays out by its status although its
// expiry is long past.
TEST_F(CatalogJobsDbTest, ExpiryIsStrictAndIgnoresJobsWithoutExpiry) {
  job("gone", "'q', 't', 0, 0, 0, 1, NULL, NULL, 0, 999, NULL");
  job("edge", "'q', 't', 0, 0, 0, 2, NULL, NULL, 0, 1000, NULL");
  job("none", "'q', 't', 0, 0, 0, 3, NULL, NULL, 0, NULL, NULL");
  job("running", "'q', 't', 1, 0, 0, 4, NULL, NULL, 0, 10, NULL");
  EXPECT_EQ(db_.column(jobs_expired_pending_select(1000)), (std::vector<std::string>{"gone"}));
}

TEST_F(CatalogJobsDbTest, CountsAndDependencyCheck) {
  job("p1", "'q', 't', 0, 0, 0, 1, NULL, NULL, 0, NULL, 'u1'");
  job("p2", "'q', 't', 0, 0, 0, 2, 'acme', NULL, 0, NULL, NULL");
  job("r1", "'q', 't', 1, 0, 0, 3, NULL, NULL, 0, NULL, NULL");
  job("c1", "'q', 't', 2, 0, 0, 4, NULL, NULL, 0, NULL, 'u2'");
  // The queue count has no namespace term, so it takes p1 and p2 together; the status counts below
  // see one of them each.
  EXPECT_EQ(db_.count(jobs_by_queue_and_status_count_select("q")), 2);
  EXPECT_EQ(db_.count(jobs_status_count(JobStatus::Pending, std::nullopt)), 1);  // default scope only
  EXPECT_EQ(db_.count(jobs_status_count(JobStatus::Pending, std::string("acme"))), 1);
  EXPECT_EQ(db_.column(jobs_by_unique_key_select("u1", std::nullopt)), (std::vector<std::string>{"p1"}));
  EXPECT_TRUE(db_.column(jobs_by_unique_key_select("u2", std::nullopt)).empty());  // complete: not a holder
  // A key held in the default scope is free in acme, so the same key can be in use once per
  // namespace.
  EXPECT_TRUE(db_.column(jobs_by_unique_key_select("u1", std::string("acme"))).empty());
  // An empty list must still give a statement that runs, and it must match nothing rather than
  // drop the id test.
  EXPECT_TRUE(db_.column(jobs_orphaned_select({}, std::nullopt)).empty());
  EXPECT_EQ(db_.column(jobs_orphaned_select({"r1", "p1"}, std::nullopt)), (std::vector<std::string>{"r1"}));
  // r1 is left out because it is running. p2 is kept although it belongs to acme, since no
  // namespace means no filter here.
  EXPECT_EQ(db_.column(jobs_dependents_select({"r1", "p1", "p2"}, std::nullopt)),
            (std::vector<std::string>{"p1", "p2"}));
}

// Four rows share the creation time 500, so a cursor on time alone would lose k2 and k1 after the
// first page. The pages are k4 k3, then k2 k1, then k0, and the fourth read is empty.
TEST_F(CatalogJobsDbTest, KeysetPagesWalkEqualCreationTimesWithoutLoss) {
  for (const char* id : {"k1", "k2", "k3", "k4"}) job(id, "'q', 't', 0, 0, 0, 500, NULL, NULL, 0, NULL, NULL");
  job("k0", "'q', 't', 0, 0, 0, 400, NULL, NULL, 0, NULL, NULL");
  std::vector<std::string> seen;
  std::optional<KeysetCursor> after;
  // The bound leaves room for the empty read and ends the test even if the cursor stops moving
  // forward.
  for (int page = 0; page < 5; ++page) {
    std::vector<std::pair<int64_t, std::string>> rows;
    db_.run(jobs_keyset_select({}, after, 2), [&rows](const RowView& row) {
      rows.emplace_back(*row.int64_at(5), *row.text_at(0));  // created_at is the 6th dispatch column
    });
    if (rows.empty()) break;
    for (const auto& r : rows) seen.push_back(r.second);
    // The next page starts strictly after the last row seen, so the cursor takes both its time and
    // its id, such as (500, k3) after the first page.
    after = KeysetCursor{rows.back().first, rows.back().second};
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"k4", "k3", "k2", "k1", "k0"}));
}

}  // namespace
}  // namespace tarvon::sql
