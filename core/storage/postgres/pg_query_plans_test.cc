// The archive's listings on PostgreSQL read their rows in index order and
// stop at the page's end. The newest-first order puts a job without a
// completion time last (NULLS LAST); an index that gives another place to
// nulls cannot be walked for it, and the server then sorts every archived
// row of the scope for each page, so a page cost grew with the archive.
// Here, with statistics taken on an archive of some size, no plan may sort.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/sql/catalog_archive_listings.h"
#include "core/sql/catalog_completion.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/catalog_jobs_queries.h"
#include "core/sql/delete_statements.h"
#include "core/sql/render.h"
#include "core/sql/update_statements.h"
#include "core/storage/postgres/postgres_storage.h"
#include "core/testing/test_db.h"

namespace tarvon {
namespace {

using testing_support::PgTestDb;

// The statement with its binds written in as literals (the test's own
// values: numbers, plain ids and lists of them), so that EXPLAIN plans it
// with them.
std::string with_literals(const sql::Rendered& r) {
  std::string out;
  for (size_t i = 0; i < r.sql.size(); ++i) {
    if (r.sql[i] != '$') {
      out += r.sql[i];
      continue;
    }
    size_t end = i + 1;
    while (end < r.sql.size() && std::isdigit(static_cast<unsigned char>(r.sql[end]))) ++end;
    const db::Bind& b = r.binds.at(std::stoul(r.sql.substr(i + 1, end - i - 1)) - 1);
    if (b.is_null()) {
      out += "NULL";
    } else if (b.type() == db::BindType::Int64) {
      out += std::to_string(b.as_int64());
    } else if (b.type() == db::BindType::Int32) {
      out += std::to_string(b.as_int32());
    } else if (b.type() == db::BindType::TextArray) {
      out += "ARRAY[";
      for (const std::string& v : b.as_text_array()) out += (out.back() == '[' ? "'" : ", '") + v + "'";
      out += "]::text[]";
    } else if (b.type() == db::BindType::Bool) {
      out += b.as_bool() ? "TRUE" : "FALSE";
    } else {
      out += "'" + b.as_string() + "'";
    }
    i = end - 1;
  }
  return out;
}

std::string plan_of(PgTestDb& db, const sql::Statement& s) {
  std::string plan;
  for (auto& row : db.rows("EXPLAIN " + with_literals(sql::render(s, sql::Dialect::Postgres)))) {
    plan += row.at(0).value_or("") + "\n";
  }
  return plan;
}

using PgQueryPlansTest = testing_support::PgMigratedSchemaFixture;

TEST_F(PgQueryPlansTest, ArchiveListingsAndTrimsWalkAnIndexWithoutSorting) {
  // Half the archive in a namespace, a few rows without a completion time.
  ASSERT_TRUE(db_->exec("INSERT INTO archived_jobs (id, queue, task_name, payload, status, created_at, scheduled_at, "
                        "completed_at, namespace) SELECT 'j' || g, 'default', 't', '\\x00'::bytea, 2, g, g, "
                        "CASE WHEN g % 1000 <> 0 THEN g END, CASE WHEN g % 2 = 0 THEN 'acme' END "
                        "FROM generate_series(1, 50000) g"));
  ASSERT_TRUE(db_->exec("ANALYZE archived_jobs"));

  const sql::KeysetCursor cursor{49000, "j49000"};
  struct Case {
    const char* name;
    sql::Select statement;
  };
  const std::vector<Case> cases = {
      {"newest first", sql::archived_jobs_completed_page_select(std::nullopt, 50, 0)},
      {"newest first, namespace", sql::archived_jobs_completed_page_select(std::string("acme"), 50, 0)},
      {"newest first after a cursor", sql::archived_jobs_completed_keyset_select(std::nullopt, cursor, 50)},
      {"newest first after a cursor, namespace",
       sql::archived_jobs_completed_keyset_select(std::string("acme"), cursor, 50)},
      {"oldest first", sql::archived_jobs_trim_ids_select(std::nullopt, 50)},
      {"oldest first, namespace", sql::archived_jobs_trim_ids_select(std::string("acme"), 50)},
  };
  for (const Case& c : cases) {
    const std::string plan = plan_of(*db_, c.statement);
    EXPECT_NE(plan.find("Index"), std::string::npos) << c.name << "\n" << plan;
    EXPECT_EQ(plan.find("Sort"), std::string::npos) << c.name << "\n" << plan;
  }
}

// The claim's select with 100,000 jobs blocked on a dependency ahead of the
// runnable ones (at a higher priority, due earlier): it reads idx_jobs_ready
// within the range of jobs not blocked, so it passes over no blocked job;
// oldest first in index order, without a sort. (Newest first sorts the
// jobs of each priority, among the runnable ones only.)
TEST_F(PgQueryPlansTest, TheClaimReadsNoBlockedJob) {
  ASSERT_TRUE(db_->exec("INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
                        "has_deps, blocked, namespace) SELECT 'b' || g, 'q', 't', '\\x00'::bytea, 0, 10, g, g, TRUE, "
                        "TRUE, CASE WHEN g % 2 = 0 THEN 'acme' END FROM generate_series(1, 100000) g"));
  ASSERT_TRUE(db_->exec("INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
                        "namespace) SELECT 'r' || g, 'q', 't', '\\x00'::bytea, 0, 0, 200000 + g, 200000 + g, "
                        "CASE WHEN g % 2 = 0 THEN 'acme' END FROM generate_series(1, 100) g"));
  ASSERT_TRUE(db_->exec("ANALYZE jobs"));
  struct Case {
    const char* name;
    sql::Select statement;
    bool sorted_by_the_index;
  };
  const std::vector<Case> cases = {
      {"oldest first", sql::jobs_due_select("q", 300000, std::nullopt, false, 4), true},
      {"oldest first, namespace", sql::jobs_due_select("q", 300000, std::string("acme"), false, 4), true},
      {"newest first", sql::jobs_due_select("q", 300000, std::nullopt, true, 100), false},
  };
  for (const Case& c : cases) {
    const std::string plan = plan_of(*db_, c.statement);
    EXPECT_NE(plan.find("Index Scan using idx_jobs_ready"), std::string::npos) << c.name << "\n" << plan;
    EXPECT_NE(plan.find("blocked = false"), std::string::npos) << c.name << "\n" << plan;
    if (c.sorted_by_the_index) {
      EXPECT_EQ(plan.find("Sort"), std::string::npos) << c.name << "\n" << plan;
    }
  }
}

// What a statement reads, run with EXPLAIN ANALYZE.
std::string analyzed_plan_of(PgTestDb& db, const sql::Select& s) {
  std::string plan;
  for (auto& row : db.rows("EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) " +
                           with_literals(sql::render(s, sql::Dialect::Postgres)))) {
    plan += row.at(0).value_or("") + "\n";
  }
  return plan;
}

// Whether an "Index Cond" line of `plan` holds `text`.
bool index_cond_holds(const std::string& plan, const std::string& text) {
  for (size_t at = plan.find("Index Cond: "); at != std::string::npos; at = plan.find("Index Cond: ", at + 1)) {
    if (plan.substr(at, plan.find('\n', at) - at).find(text) != std::string::npos) return true;
  }
  return false;
}

// A claim's read and what it must read it by.
struct ClaimRead {
  const char* name;
  sql::Select statement;
  const char* reads;
  bool sorted_by_the_index;
};

// What the statement reads, run with EXPLAIN ANALYZE, stays within one
// range of c.reads (in the index's order where c.sorted_by_the_index): no
// sequential scan, no row filtered away, no node of the 100,000 rows laid
// ahead of it. Returns the plan for further checks.
std::string expect_reads_only_its_range(PgTestDb& db, const ClaimRead& c, const std::string& label) {
  const std::string plan = analyzed_plan_of(db, c.statement);
  EXPECT_NE(plan.find(std::string("Scan using ") + c.reads), std::string::npos) << label << "\n" << plan;
  EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << label << "\n" << plan;
  if (c.sorted_by_the_index) {
    EXPECT_EQ(plan.find("Sort"), std::string::npos) << label << "\n" << plan;
  }
  EXPECT_EQ(plan.find("Rows Removed by Filter"), std::string::npos) << label << "\n" << plan;
  EXPECT_EQ(plan.find("rows=100000"), std::string::npos) << label << "\n" << plan;
  return plan;
}

// A claim reads only its own scope: with 100,000 due jobs of namespace
// "acme" on the queue ahead of the others (at a higher priority, due
// earlier), with statistics taken, the claim of another namespace, of the
// empty namespace and of no namespace seeks idx_jobs_ready or
// idx_jobs_task_ready on the scope key, reads its own jobs in dispatch
// order without a sort (newest first sorts its own jobs only), and reads
// none of acme's: no row it filters away, no node of 100,000 rows. The
// claim of acme itself reads its own range in order too.
TEST_F(PgQueryPlansTest, AClaimReadsNoJobOfAnotherScope) {
  ASSERT_TRUE(db_->exec("INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
                        "namespace) SELECT 'a' || g, 'q', CASE WHEN g % 2 = 0 THEN 'runs' ELSE 'also' END, "
                        "'\\x00'::bytea, 0, 10, g, g, 'acme' FROM generate_series(1, 100000) g"));
  ASSERT_TRUE(db_->exec("INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
                        "namespace) SELECT 'r' || g, 'q', CASE WHEN g % 2 = 0 THEN 'runs' ELSE 'also' END, "
                        "'\\x00'::bytea, 0, 0, 200000 + g, 200000 + g, CASE g % 3 WHEN 0 THEN 'beta' WHEN 1 THEN '' "
                        "END FROM generate_series(1, 90) g"));
  ASSERT_TRUE(db_->exec("ANALYZE jobs"));
  const std::optional<std::string> none;
  const std::optional<std::string> beta("beta");
  const std::optional<std::string> empty("");
  std::vector<ClaimRead> cases;
  for (const auto& [scope, ns] : {std::pair{"no namespace", none}, {"beta", beta}, {"the empty namespace", empty}}) {
    cases.push_back({scope, sql::jobs_due_select("q", 300000, ns, false, 4), "idx_jobs_ready", true});
    cases.push_back({scope, sql::jobs_due_select("q", 300000, ns, true, 4), "idx_jobs_ready", false});
    cases.push_back({scope, sql::jobs_ready_task_after_select("q", ns, std::nullopt), "idx_jobs_task_ready", true});
    cases.push_back({scope, sql::jobs_ready_task_after_select("q", ns, std::string("also")), "idx_jobs_task_ready", true});
    cases.push_back({scope, sql::jobs_task_due_select("q", "runs", 300000, ns, false, 100), "idx_jobs_task_ready", true});
    cases.push_back({scope, sql::jobs_task_due_select("q", "runs", 300000, ns, true, 100), "idx_jobs_task_ready", false});
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string label = std::string(cases[i].name) + " #" + std::to_string(i % 6);
    const std::string plan = expect_reads_only_its_range(*db_, cases[i], label);
    EXPECT_TRUE(index_cond_holds(plan, "COALESCE(('+'::text || namespace), ''::text) = ")) << label << "\n" << plan;
  }
  // Each scope's claim reads exactly its own jobs: the default scope and
  // the empty namespace are two scopes.
  for (const auto& [ns, remainder] : {std::pair{none, 2}, {beta, 0}, {empty, 1}}) {
    int read = 0;
    for (auto& row : db_->rows(with_literals(sql::render(sql::jobs_due_select("q", 300000, ns, false, 100),
                                                         sql::Dialect::Postgres)))) {
      const std::string id = row.at(0).value_or("");
      ASSERT_EQ(id.front(), 'r') << id;
      EXPECT_EQ(std::stoi(id.substr(1)) % 3, remainder) << id;
      ++read;
    }
    EXPECT_EQ(read, 30) << ns.value_or("no namespace");
  }
  // The claim of acme reads its own range in dispatch order, as far as the
  // window goes.
  for (bool by_task : {false, true}) {
    const std::string plan = analyzed_plan_of(
        *db_, by_task ? sql::jobs_task_due_select("q", "runs", 300000, std::string("acme"), false, 4)
                      : sql::jobs_due_select("q", 300000, std::string("acme"), false, 4));
    EXPECT_NE(plan.find(by_task ? "Scan using idx_jobs_task_ready" : "Scan using idx_jobs_ready"), std::string::npos)
        << plan;
    EXPECT_EQ(plan.find("Sort"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("Rows Removed by Filter"), std::string::npos) << plan;
  }
}

// A claim that leaves a held task out, with 100,000 of that task's jobs
// due ahead of the runnable ones (at a higher priority, due earlier), with
// statistics taken: the search for the queue's tasks seeks
// idx_jobs_task_ready on every equality and ends at its first entry (the
// next search starts past the held task's whole range), each runnable task
// is read within its own range in dispatch order, and the chosen jobs are
// read by key. The ARRAY-bound id list is written in as a literal array.
TEST_F(PgQueryPlansTest, AClaimLeavingATaskOutReadsNoneOfItsJobs) {
  ASSERT_TRUE(db_->exec("INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
                        "namespace) SELECT 'h' || g, 'q', 'held', '\\x00'::bytea, 0, 10, g, g, "
                        "CASE WHEN g % 2 = 0 THEN 'acme' END FROM generate_series(1, 100000) g"));
  ASSERT_TRUE(db_->exec("INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
                        "namespace) SELECT 'r' || g, 'q', CASE WHEN g % 2 = 0 THEN 'runs' ELSE 'also' END, "
                        "'\\x00'::bytea, 0, 0, 200000 + g, 200000 + g, CASE WHEN g % 4 < 2 THEN 'acme' END "
                        "FROM generate_series(1, 100) g"));
  ASSERT_TRUE(db_->exec("ANALYZE jobs"));
  const std::vector<ClaimRead> cases = {
      {"first task", sql::jobs_ready_task_after_select("q", std::nullopt, std::nullopt), "idx_jobs_task_ready", true},
      {"first task, namespace", sql::jobs_ready_task_after_select("q", std::string("acme"), std::nullopt),
       "idx_jobs_task_ready", true},
      {"the task after the held one", sql::jobs_ready_task_after_select("q", std::nullopt, std::string("held")),
       "idx_jobs_task_ready", true},
      {"one task, oldest first", sql::jobs_task_due_select("q", "runs", 300000, std::nullopt, false, 100),
       "idx_jobs_task_ready", true},
      {"one task, namespace", sql::jobs_task_due_select("q", "runs", 300000, std::string("acme"), false, 100),
       "idx_jobs_task_ready", true},
      {"one task, newest first", sql::jobs_task_due_select("q", "runs", 300000, std::nullopt, true, 100),
       "idx_jobs_task_ready", false},
  };
  // The held task's rows are never read: what the statements read counts
  // no more rows than the runnable ones.
  for (const ClaimRead& c : cases) expect_reads_only_its_range(*db_, c, c.name);
  const std::string chosen = plan_of(*db_, sql::jobs_due_by_ids_select({"r2", "r4"}, 300000, false));
  EXPECT_NE(chosen.find("jobs_pkey"), std::string::npos) << chosen;
}

// A statement that finds jobs by id, and what it is.
struct SettleRead {
  const char* name;
  sql::Statement statement;
};

// The statements that settle a batch of 200 running jobs.
std::vector<SettleRead> settle_reads() {
  std::vector<std::string> running;
  std::vector<sql::CompletedJob> done;
  for (int g = 59801; g <= 60000; ++g) {
    running.push_back("j0" + std::to_string(g));
    done.push_back(sql::CompletedJob{running.back(), std::nullopt});
  }
  return {
      {"the fence read", sql::jobs_fence_by_ids_select(running)},
      {"the archive copy", sql::archived_jobs_complete_from_jobs_insert(done, 1)},
      {"the delete", sql::jobs_by_ids_delete(running)},
  };
}

// Every statement of the job catalogue that finds jobs by id and tests
// more than the id (a status, a namespace, ...), for ids among the 200
// running jobs of the layouts below: the settling ones, the claims and
// their read-back, the unclaim and the other changes of one job, and the
// reads of jobs among a list (orphans, dependents, a running job).
std::vector<SettleRead> lookups_by_id() {
  std::vector<SettleRead> lookups = settle_reads();
  std::vector<std::string> batch;
  for (int g = 59951; g <= 60000; ++g) batch.push_back("j0" + std::to_string(g));
  const std::string one = "j060000";
  const std::optional<std::string> acme("acme");
  const std::optional<std::string> none;
  std::vector<SettleRead> more = {
      {"the claim of a batch", sql::jobs_claim_by_ids_update(batch, 1)},
      {"the claim of one job", sql::jobs_claim_update(one, 1)},
      {"the read-back of a claimed batch", sql::jobs_claimed_by_ids_select(batch, 1)},
      {"the chosen jobs of a claim", sql::jobs_due_by_ids_select(batch, 1, false)},
      {"the pending jobs locked", sql::jobs_pending_locked_select(batch)},
      {"the blocked mark", sql::jobs_blocked_update(batch, true)},
      {"the unclaim", sql::jobs_unclaim_update(one)},
      {"the sleep", sql::jobs_back_to_pending_update(one, 1)},
      {"the requeue", sql::jobs_requeue_update(one, 1)},
      {"a pending job by id", sql::jobs_by_id_and_status_select(one)},
      {"the orphans", sql::jobs_orphaned_select(batch, none)},
      {"the orphans of a namespace", sql::jobs_orphaned_select(batch, acme)},
      {"the dependents", sql::jobs_dependents_select(batch, none)},
      {"the dependents of a namespace", sql::jobs_dependents_select(batch, acme)},
      {"a running job", sql::jobs_by_id_status_select(one, none)},
      {"a running job of a namespace", sql::jobs_by_id_status_select(one, acme)},
      {"the retry", sql::jobs_retry_update(one, 1, none)},
      {"the retry in a namespace", sql::jobs_retry_update(one, 1, acme)},
      {"the reschedule in a namespace", sql::jobs_reschedule_update(one, 1, acme)},
      {"the cancel request", sql::jobs_cancel_request_update(one, none)},
      {"the cancel request in a namespace", sql::jobs_cancel_request_update(one, acme)},
      {"the progress in a namespace", sql::jobs_progress_update(one, 5, acme)},
  };
  for (SettleRead& m : more) lookups.push_back(std::move(m));
  return lookups;
}

// The plan of `explain` inside a write transaction of `store` opened as
// `lock` says (a claim's: WriteLock::Claim).
std::string plan_in_write(const PostgresStorage& store, const std::string& explain,
                          WriteLock lock = WriteLock::Immediate) {
  std::string plan;
  auto explained = store.with_write_transaction(lock, [&](SqlSession& s) -> Result<void> {
    return s.query(SqlQuery{explain}, [&](const db::RowView& row) -> Result<void> {
      auto line = row.text_at(0);
      if (!line) return fail(std::move(line.error()));
      plan += *line + "\n";
      return {};
    });
  });
  EXPECT_TRUE(explained) << explained.error().message();
  return plan;
}

// The statistics of a queue that was nearly drained when last vacuumed: 40
// rows over the pages of 30,000. The planner prices each key of an id list
// at the primary key's pages per row, so for 200 ids a full scan of the
// table's dead pages looks cheaper: a plain session plans the statements
// that settle a batch so. A write transaction of the store finds the rows
// by their key, and every other lookup by id too.
TEST_F(PgQueryPlansTest, AWriteFindsItsJobsByKeyInANearlyDrainedQueue) {
  ASSERT_TRUE(db_->exec("ALTER TABLE jobs SET (autovacuum_enabled = false)"));
  ASSERT_TRUE(db_->exec("INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at) "
                        "SELECT 'j' || lpad(g::text, 6, '0'), 'q', 't', '\\x00'::bytea, 0, 0, g, g "
                        "FROM generate_series(1, 30000) g"));
  ASSERT_TRUE(db_->exec("DELETE FROM jobs WHERE created_at <= 29960"));
  ASSERT_TRUE(db_->exec("VACUUM jobs"));
  // Since the statistics were taken, 30,000 more jobs enqueued, claimed and
  // settled, 200 of them still running (autovacuum is off, so that the
  // statistics stay as laid out here).
  ASSERT_TRUE(db_->exec("INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at) "
                        "SELECT 'j' || lpad(g::text, 6, '0'), 'q', 't', '\\x00'::bytea, 0, 0, g, g "
                        "FROM generate_series(30001, 60000) g"));
  ASSERT_TRUE(db_->exec("UPDATE jobs SET status = 1, started_at = created_at WHERE created_at > 30000"));
  ASSERT_TRUE(db_->exec("DELETE FROM jobs WHERE created_at BETWEEN 30001 AND 59800"));

  auto store = PostgresStorage::open(testing_support::pg_test_url(), 1, db_->schema(), false);
  ASSERT_TRUE(store) << store.error().message();
  for (const SettleRead& c : settle_reads()) {
    const std::string plain = plan_of(*db_, c.statement);
    ASSERT_NE(plain.find("Seq Scan on jobs"), std::string::npos)
        << c.name << ": the statistics no longer mislead\n" << plain;
  }
  // Every lookup by id, in a write transaction (as the store runs them),
  // reads the primary key and no other index of the jobs; in a claim's
  // transaction too, whose sorts are off.
  for (const WriteLock lock : {WriteLock::Immediate, WriteLock::Claim}) {
    for (const SettleRead& c : lookups_by_id()) {
      const std::string in_write = plan_in_write(
          *store, "EXPLAIN " + with_literals(sql::render(c.statement, sql::Dialect::Postgres)), lock);
      const std::string label = std::string(c.name) + (lock == WriteLock::Claim ? " (a claim's transaction)" : "");
      EXPECT_EQ(in_write.find("Seq Scan"), std::string::npos) << label << "\n" << in_write;
      EXPECT_NE(in_write.find("jobs_pkey"), std::string::npos) << label << "\n" << in_write;
      EXPECT_EQ(in_write.find("idx_jobs_"), std::string::npos) << label << "\n" << in_write;
    }
  }
}

// A vacuum or analyze that finds the queue drained records no live row
// over the table's pages, and the planner then prices index walks from
// nothing: a claim index that ended with the plain id was walked whole for
// a batch's lookup by id (every entry's id tested, thousands of pages
// between two vacuums) in place of the primary key's seeks, and an index
// that holds the status or the namespace could be walked for a lookup's
// test of them. The claim indexes hold the id in the "C" collation and only
// pending jobs (a condition no "status + 0" test proves), and a lookup by
// id tests the status as "status + 0" and the namespace as
// "namespace || ''", so no such lookup can use another index whatever the
// statistics say: with the primary key gone and sequential scans priced
// out, every statement that finds jobs by id still scans the table rather
// than walk an index.
TEST_F(PgQueryPlansTest, ALookupByIdCanUseNoIndexButThePrimaryKey) {
  ASSERT_TRUE(db_->exec("INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
                        "namespace) SELECT 'j0' || g, 'q', 't', '\\x00'::bytea, 1, 0, g, g, "
                        "CASE WHEN g % 2 = 0 THEN 'acme' END FROM generate_series(59801, 60000) g"));
  ASSERT_TRUE(db_->exec("ANALYZE jobs"));
  const std::vector<SettleRead> lookups = lookups_by_id();

  ASSERT_TRUE(db_->exec("BEGIN"));
  ASSERT_TRUE(db_->exec("ALTER TABLE jobs DROP CONSTRAINT jobs_pkey"));
  ASSERT_TRUE(db_->exec("SET LOCAL enable_seqscan = off"));
  for (const SettleRead& c : lookups) {
    const std::string plan = plan_of(*db_, c.statement);
    EXPECT_NE(plan.find("Seq Scan on jobs"), std::string::npos) << c.name << "\n" << plan;
    EXPECT_EQ(plan.find("Index"), std::string::npos) << c.name << "\n" << plan;
  }
  ASSERT_TRUE(db_->exec("ROLLBACK"));
}

// The shared buffers a plan of EXPLAIN (ANALYZE, BUFFERS) read at its top
// node (hit and read).
int64_t buffers_of(const std::string& plan) {
  const size_t at = plan.find("Buffers: shared");
  if (at == std::string::npos) return 0;
  const std::string line = plan.substr(at, plan.find('\n', at) - at);
  int64_t total = 0;
  for (const char* key : {"hit=", "read="}) {
    const size_t k = line.find(key);
    if (k != std::string::npos) total += std::stoll(line.substr(k + std::strlen(key)));
  }
  return total;
}

// A queue found drained when last vacuumed (of 30,000 jobs, 8 left pending
// and 8 running), then 60,000 jobs enqueued, claimed by the store and
// settled with autovacuum off, as a busy queue runs between two vacuums:
// the claim indexes hold an entry for each of them. From such statistics
// the planner once priced a status index or a bitmap of the claim index
// with a sort of "the few" pending rows below the claim index in order,
// and a claim read every pending entry of the scope, dead ones included.
// Each claim now reads its claim index in order without a sort. The claim
// of ready jobs after the churn passes over the churn's 60,000 entries
// (they leave the index only with a vacuum) but reads no heap page for
// most of them: the claims before it, walking the same range, marked them
// dead in the index. So it reads the index pages they fill (some 1,000 with
// ids of 36 characters, as the store's are) and the rows of the last round
// only, where a walk that visits each dead entry's row reads a buffer or
// more per entry.
TEST_F(PgQueryPlansTest, AClaimReadsItsClaimIndexInOrderAfterAChurn) {
  const std::string id = "lpad(g::text, 36, '0')";
  auto enqueue = [&](int from, int to) {
    return db_->exec("INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
                     "namespace) SELECT " + id + ", 'q', CASE WHEN g % 3 = 0 THEN 'also' ELSE 't' END, "
                     "'\\x00'::bytea, 0, 0, g, g, CASE WHEN g % 5 = 0 THEN 'acme' END FROM generate_series(" +
                     std::to_string(from) + ", " + std::to_string(to) + ") g");
  };
  ASSERT_TRUE(db_->exec("ALTER TABLE jobs SET (autovacuum_enabled = false)"));
  ASSERT_TRUE(enqueue(1, 30000));
  ASSERT_TRUE(db_->exec("UPDATE jobs SET status = 1, started_at = created_at WHERE created_at <= 29992"));
  ASSERT_TRUE(db_->exec("DELETE FROM jobs WHERE created_at <= 29984"));
  ASSERT_TRUE(db_->exec("VACUUM ANALYZE jobs"));

  auto store = PostgresStorage::open(testing_support::pg_test_url(), 1, db_->schema(), false);
  ASSERT_TRUE(store) << store.error().message();
  // The churn: each round enqueues 500 jobs of the default scope, due in
  // another order than they were written (so that the claim index's order
  // goes from heap page to heap page, as with many producers), the store
  // claims them, and they are settled.
  for (int from = 30001; from <= 90000; from += 500) {
    const std::string first_of_round = std::to_string(from);
    ASSERT_TRUE(db_->exec("INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, "
                          "scheduled_at) SELECT " + id + ", 'q', 't', '\\x00'::bytea, 0, 0, g, " + first_of_round +
                          " + (g - " + first_of_round + ") * 189 % 500 FROM generate_series(" + first_of_round +
                          ", " + std::to_string(from + 499) + ") g"));
    auto claimed = store->claim_due_jobs({"q"}, 100000, std::nullopt, 500, {}, std::nullopt);
    ASSERT_TRUE(claimed) << claimed.error().message();
    ASSERT_EQ(claimed->claimed.size(), 500u);
    ASSERT_TRUE(db_->exec("DELETE FROM jobs WHERE status = 1 AND created_at > 30000"));
  }
  ASSERT_TRUE(enqueue(90001, 90100));

  auto explain = [&](const sql::Select& s, bool analyze) {
    return plan_in_write(*store,
                         std::string(analyze ? "EXPLAIN (ANALYZE, BUFFERS, COSTS OFF, TIMING OFF, SUMMARY OFF) "
                                             : "EXPLAIN (COSTS OFF) ") +
                             with_literals(sql::render(s, sql::Dialect::Postgres)),
                         WriteLock::Claim);
  };
  const std::optional<std::string> none;
  const std::optional<std::string> acme("acme");
  const std::vector<ClaimRead> cases = {
      {"the claim", sql::jobs_due_select("q", 100000, none, false, 8), "idx_jobs_ready", true},
      {"the claim of a namespace", sql::jobs_due_select("q", 100000, acme, false, 8), "idx_jobs_ready", true},
      {"the first task", sql::jobs_ready_task_after_select("q", none, std::nullopt), "idx_jobs_task_ready", true},
      {"the task after", sql::jobs_ready_task_after_select("q", acme, std::string("also")), "idx_jobs_task_ready",
       true},
      {"one task", sql::jobs_task_due_select("q", "t", 100000, none, false, 8), "idx_jobs_task_ready", true},
      {"one task of a namespace", sql::jobs_task_due_select("q", "also", 100000, acme, false, 8),
       "idx_jobs_task_ready", true},
      {"newest first", sql::jobs_due_select("q", 100000, none, true, 8), "idx_jobs_ready", false},
  };
  for (const ClaimRead& c : cases) {
    const std::string plan = explain(c.statement, false);
    EXPECT_NE(plan.find(std::string("Index Scan using ") + c.reads), std::string::npos) << c.name << "\n" << plan;
    EXPECT_EQ(plan.find("Bitmap"), std::string::npos) << c.name << "\n" << plan;
    if (c.sorted_by_the_index) {
      EXPECT_EQ(plan.find("Sort"), std::string::npos) << c.name << "\n" << plan;
    }
  }
  // The claim of ready jobs after the churn: 8 jobs. Alone on its server
  // it reads some 1,000 to 2,000 buffers for the churn's 60,000 entries,
  // where a walk that visits each dead entry's row reads 60,000 or more. A
  // walk marks an entry dead in the index only once no transaction of the
  // database can still see its row, and tests running beside this one on
  // the same server hold such snapshots now and then: the claim is read
  // once after the last of them has moved past the churn, then measured,
  // and the bound is half the churn, which only a walk of the rows passes.
  const auto churned = db_->rows("SELECT txid_current() % 4294967296");
  ASSERT_EQ(churned.size(), 1u);
  const std::string older_snapshots =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() "
      "AND backend_xmin IS NOT NULL AND backend_xmin::text::bigint < " + churned[0][0].value_or("0");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (db_->rows(older_snapshots).at(0).at(0) != std::optional<std::string>("0") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)explain(cases[0].statement, true);
  const std::string first = explain(cases[0].statement, true);
  EXPECT_NE(first.find("Index Scan using idx_jobs_ready"), std::string::npos) << first;
  EXPECT_EQ(first.find("Sort"), std::string::npos) << first;
  EXPECT_NE(first.find("rows=8 loops=1"), std::string::npos) << first;
  EXPECT_LT(buffers_of(first), 30000) << first;
}

}  // namespace
}  // namespace tarvon
