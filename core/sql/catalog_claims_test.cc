/*
 * Checks the coordination reads, first as rendered SQL and bind counts for both dialects, then by
 * running them on SQLite tables filled with a few rows. The workers table is created from the
 * catalog's own select list, while the other tables are written out by hand with just the columns
 * the statements use. The rendering tests guard the limits on id lists; the database tests cover
 * namespaces, missing deadlines, duplicate edges and dependencies spread over two tables.
 */
#include "core/sql/catalog_claims.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/testing/test_db.h"
#include "core/sql/render.h"

namespace tarvon::sql {
namespace {

using testing_support::SqliteTestDb;

TEST(CatalogClaimsTest, OrphanRecoveryWithoutLiveWorkersBuildsNoStatement) {
  // The negated test over an empty list would match every claim on both
  // dialects and hand every running job to another worker.
  EXPECT_FALSE(execution_claims_orphaned_select({}).has_value());
  const std::optional<Select> s = execution_claims_orphaned_select({"w1"});
  ASSERT_TRUE(s.has_value());
  // Only the tail is compared, which holds the negation: the same test is one array bind on
  // PostgreSQL and an IN list on SQLite.
  EXPECT_TRUE(
      render(*s, Dialect::Postgres).sql.ends_with(" WHERE  NOT (\"execution_claims\".\"worker_id\" = ANY($1))"));
  EXPECT_TRUE(render(*s, Dialect::Sqlite).sql.ends_with(" WHERE  NOT (`execution_claims`.`worker_id` IN (?))"));
}

TEST(CatalogClaimsTest, FullChunksStayBelowTheSqliteBindLimit) {
  const IdList chunk(kSqliteIdChunk, "job-id");
  // The orphan select can be dereferenced here because the chunk is not empty. All four statements
  // get a full chunk, the largest list a caller may put into one of them.
  for (const Select& s : {execution_claims_overdue_select(chunk), execution_claims_claimed_ids_select(chunk),
                          job_dependencies_any_dependent_select(chunk), *execution_claims_orphaned_select(chunk)}) {
    const Rendered r = render(s, Dialect::Sqlite);
    // At least one bind per id shows that SQLite gets no array; repeated ids are not merged
    // either, as every id in the chunk is the same.
    EXPECT_GE(r.binds.size(), kSqliteIdChunk);
    EXPECT_LE(r.binds.size(), kSqliteMaxBinds);
    // PostgreSQL binds the whole list as one array. Only the any-dependent select has a limit,
    // which makes its second bind.
    EXPECT_EQ(render(s, Dialect::Postgres).binds.size(), s.limit ? 2u : 1u);
  }
}

TEST(CatalogClaimsTest, IdChunksKeepOrderAndSize) {
  IdList ids;
  for (int i = 0; i < 1000; ++i) ids.push_back("id-" + std::to_string(i));
  const auto chunks = id_chunks(ids);
  // 1000 ids split as 450 + 450 + 100, so the second chunk starts at id-450 and the last ends at
  // id-999.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 450u);
  EXPECT_EQ(chunks[1].size(), 450u);
  EXPECT_EQ(chunks[2].size(), 100u);
  EXPECT_EQ(chunks[1].front(), "id-450");
  EXPECT_EQ(chunks[2].back(), "id-999");
  // One id over the chunk size must open a new chunk and not be dropped.
  EXPECT_EQ(id_chunks(IdList(451, "x")).back().size(), 1u);
  EXPECT_TRUE(id_chunks({}).empty());
  // A chunk size of 0 must not loop without advancing: the three ids come back as three chunks.
  EXPECT_EQ(id_chunks({"a", "b", "c"}, 0).size(), 3u);
}

TEST(CatalogClaimsTest, ReturningListIsQualified) {
  // The table name has to stand before each column, even though a RETURNING list reads from one
  // table.
  EXPECT_EQ(render_fragment(execution_claims_returning_job_epoch(), Dialect::Postgres).sql,
            "\"execution_claims\".\"job_id\", \"execution_claims\".\"epoch\"");
  EXPECT_EQ(workers_select_columns().size(), 18u);
}

// The fixture's tables are made anew in SetUp for each test, so every test inserts the rows it
// needs.
class CatalogClaimsDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.create_table(workers_select_columns());
    // SQLite accepts columns without a type, so only names and their order matter; the INSERTs
    // without a column list depend on that order.
    EXPECT_TRUE(db_.exec("CREATE TABLE execution_claims (job_id, worker_id, claimed_at, epoch, settle_deadline_ms)"));
    EXPECT_TRUE(db_.exec("CREATE TABLE job_dependencies (id, job_id, depends_on_job_id)"));
  }

  SqliteTestDb db_;
};

// The beats read carries the store's own now beside each heartbeat: on
// SQLite the host's clock, in epoch milliseconds.
TEST_F(CatalogClaimsDbTest, BeatsCarryTheStoresNowInEpochMilliseconds) {
  EXPECT_TRUE(db_.exec("INSERT INTO workers (worker_id, last_heartbeat, status, namespace) VALUES "
                       "('old', 999, 'active', NULL), ('edge', 1000, 'draining', NULL), ('edge', 1000, 'active', 'b')"));
  // Reading the host clock before and after the select brackets the value that the store may
  // report, with no fixed time in the test.
  const int64_t before = now_unix_ms();
  const auto rows = db_.rows(workers_beats_select());
  const int64_t after = now_unix_ms();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    // The store's time is the third column of the beats select.
    const int64_t store_now = std::stoll(row[2]);
    // The extra millisecond on both sides allows for rounding between SQLite's clock reading and
    // the host's.
    EXPECT_GE(store_now, before - 1);
    EXPECT_LE(store_now, after + 1);
  }
  // Both edge rows share one worker id. Without a namespace only the row whose namespace is NULL
  // matches, and with b only the other, so each lookup gives a single status.
  EXPECT_EQ(db_.column(workers_status_by_id_select("edge", std::nullopt)), (std::vector<std::string>{"draining"}));
  EXPECT_EQ(db_.column(workers_status_by_id_select("edge", "b")), (std::vector<std::string>{"active"}));
}

TEST_F(CatalogClaimsDbTest, ClaimReads) {
  EXPECT_TRUE(db_.exec("INSERT INTO execution_claims VALUES ('j1', 'w1', 10, 77, NULL), ('j2', 'w2', 10, 88, 5000), "
           "('j3', 'w3', 10, 99, 6000)"));
  // w2 is the only owner not in the live list, so only its claim on j2 is orphaned.
  EXPECT_EQ(db_.column(*execution_claims_orphaned_select({"w1", "w3"})), (std::vector<std::string>{"j2"}));
  // j1 is listed but has no settle deadline, and j3 has one but is not listed.
  EXPECT_EQ(db_.column(execution_claims_overdue_select({"j1", "j2"})), (std::vector<std::string>{"j2"}));
  // An empty list must still give SQL that runs and that matches nothing.
  EXPECT_TRUE(db_.column(execution_claims_overdue_select({})).empty());
  // j9 has no claim and is left out without an error.
  EXPECT_EQ(db_.column(execution_claims_claimed_ids_select({"j3", "j9"})), (std::vector<std::string>{"j3"}));
  int rows = db_.run(execution_claims_fence_select("j2"), [](const RowView& row) {
    EXPECT_EQ(*row.text_at(0), "w2");
    EXPECT_EQ(*row.int64_at(1), 88);
  });
  EXPECT_EQ(rows, 1);
}

TEST_F(CatalogClaimsDbTest, DependencyEdges) {
  EXPECT_TRUE(db_.exec("INSERT INTO job_dependencies VALUES ('e1', 'child', 'parent1'), ('e2', 'child', 'parent2'), "
           "('e3', 'other', 'parent1')"));
  EXPECT_EQ(db_.column(job_dependencies_prerequisites_select("child")),
            (std::vector<std::string>{"parent1", "parent2"}));
  EXPECT_EQ(db_.column(job_dependencies_dependents_select("parent1")), (std::vector<std::string>{"child", "other"}));
  // One id without dependents does not hide the other: the edge from child to parent2 is enough
  // for a row.
  EXPECT_EQ(db_.run(job_dependencies_any_dependent_select({"nobody", "parent2"})), 1);
  EXPECT_EQ(db_.run(job_dependencies_any_dependent_select({"nobody"})), 0);
  // child depends on both parents and so appears twice, once per edge; a caller wanting distinct
  // jobs has to remove the repeats itself.
  EXPECT_EQ(db_.column(job_dependencies_dependents_of_select({"parent1", "parent2", "nobody"})),
            (std::vector<std::string>{"child", "child", "other"}));
}

// A dependency is met when complete, live or archived, or when neither
// table holds it; any other status keeps its dependent waiting.
TEST_F(CatalogClaimsDbTest, WaitingOnReadsEachTableOfDependencies) {
  for (const char* table : {"jobs", "archived_jobs"}) {
    // id and status are the only columns of these tables that the waiting selects touch.
    EXPECT_TRUE(db_.exec(std::string("CREATE TABLE ") + table + " (id, status)"));
  }
  EXPECT_TRUE(db_.exec("INSERT INTO jobs VALUES ('running', 1), ('pending', 0), ('live-done', 2)"));
  EXPECT_TRUE(db_.exec("INSERT INTO archived_jobs VALUES ('done', 2), ('dead', 4), ('cancelled', 5)"));
  // Each job is named after the state of what it depends on. on-both has two edges, one met and
  // one not, to show that a single unmet dependency is enough to keep a job waiting.
  const std::pair<const char*, const char*> edges[] = {
      {"on-running", "running"}, {"on-pending", "pending"}, {"on-live-done", "live-done"}, {"on-done", "done"},
      {"on-dead", "dead"},       {"on-cancelled", "cancelled"}, {"on-missing", "missing"},
      {"on-both", "done"},       {"on-both", "running"}};
  int n = 0;
  for (auto [job, on] : edges) {
    EXPECT_TRUE(db_.exec("INSERT INTO job_dependencies VALUES ('e" + std::to_string(n++) + "', '" + job + "', '" +
                         on + "')"));
  }
  const IdList all = {"on-running", "on-pending",   "on-live-done", "on-done",
                      "on-dead",    "on-cancelled", "on-missing",   "on-both"};
  // The selects have no ORDER BY, so the results are sorted before they are compared.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // on-both is here for its running dependency only. on-live-done does not appear, because a
  // dependency may be complete while it is still in the live table.
  EXPECT_EQ(sorted(db_.column(job_dependencies_waiting_on_live_select(all))),
            (std::vector<std::string>{"on-both", "on-pending", "on-running"}));
  // Dead and cancelled dependencies block their dependents even once archived. on-missing appears
  // in neither result, which is how a dependency that no longer exists counts as met.
  EXPECT_EQ(sorted(db_.column(job_dependencies_waiting_on_archived_select(all))),
            (std::vector<std::string>{"on-cancelled", "on-dead"}));
}

}  // namespace
}  // namespace tarvon::sql
