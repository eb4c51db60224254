/*
 * Checks PooledConn and the transaction helpers on real SQLite files: when a body's work is
 * committed, when it is rolled back, and whether the connection may be used again. The fixture
 * gives each test one connection to a new tx.db with an empty table t. Tests hand bodies to the
 * helpers, then look at the returned error, the tx state, reusable and the rows left. Lock tests
 * open a second connection to the same file. Fault tests arm a FaultPlan and run their statements
 * through the session's own methods, where the faults apply.
 */
#include "core/db/sqlite/sqlite_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/db/fault_plan.h"
#include "core/db/sqlite/sqlite_pool.h"
#include "core/testing/test_support.h"

namespace tarvon {
namespace {

using testing_support::TempDir;

// WAL lets one connection read while another has a write transaction open, which the fault test
// needs for its second connection. A short busy_ms makes each attempt at a lock give up soon.
PooledConn open_conn(const std::string& path, int busy_ms = 5000) {
  auto conn = SqliteConn::open(path);
  EXPECT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE(conn->exec("PRAGMA journal_mode = WAL"));
  EXPECT_TRUE(conn->set_busy_timeout(busy_ms));
  return PooledConn(std::move(*conn));
}

int64_t count_rows(SqliteConn& conn, const std::string& table) {
  // A parameter can stand for a value but not for a table, so the name is joined into the text.
  auto stmt = conn.prepare("SELECT count(*) FROM " + table);
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(stmt->step().value_or(false));
  return stmt->column_int64(0);
}

// Goes straight to the connection, so faults armed on the session do not see it. v is the primary
// key: inserting a value twice is the tests' way to make SQLite itself fail.
Result<void> insert(PooledConn& c, int64_t v) {
  return c.conn.exec("INSERT INTO t (v) VALUES (" + std::to_string(v) + ")");
}

class SqliteTxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = std::make_unique<PooledConn>(open_conn(dir_.file("tx.db")));
    ASSERT_TRUE(c_->conn.exec("CREATE TABLE t (v INTEGER PRIMARY KEY)"));
  }
  // Declared before c_ and so destroyed after it: the connection closes while the directory object
  // still exists.
  TempDir dir_;
  std::unique_ptr<PooledConn> c_;
};

TEST_F(SqliteTxTest, CommitLeavesCleanReusableConnection) {
  // The second round runs on the connection the first one committed on, so anything left over from
  // that commit would show. The keys 0 and 1 make the two rows counted at the end.
  for (int round = 0; round < 2; ++round) {
    auto r = immediate_transaction(*c_, [&](PooledConn& c) -> Result<int> {
      EXPECT_EQ(c.tx.depth, 1u);
      EXPECT_TRUE(c.conn.in_transaction());
      if (auto i = insert(c, round); !i) return fail(i.error());
      return 7;
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, 7);
    EXPECT_EQ(c_->tx.depth, 0u);
    EXPECT_TRUE(c_->reusable());
  }
  EXPECT_EQ(count_rows(c_->conn, "t"), 2);
}

// One kept DELETE run again and again on one connection, with other binds
// each time: every run tests its own binds and reports its own count, in a
// transaction or not.
TEST_F(SqliteTxTest, AKeptDeleteRunAgainTestsItsOwnBindsAndCountsItsOwnRows) {
  ASSERT_TRUE(c_->conn.exec("CREATE TABLE w (id TEXT PRIMARY KEY, beat INTEGER NOT NULL)"));
  const std::string_view del = "DELETE FROM w WHERE (id IN (?)) AND (beat < ?)";
  struct Run {
    const char* id;
    int64_t below;
    int64_t changed;
  };
  // The bound is strict: c has beat 30, so a bound of 30 leaves it and 31 removes it. Together the
  // runs delete each of the four rows once.
  const Run runs[] = {
      {"a", 11, 1},  // the first run
      {"b", 21, 1},  // the same text again, another row
      {"b", 21, 0},  // already gone
      {"c", 30, 0},  // its beat is not below the bound
      {"c", 31, 1},
      {"d", 41, 1},
  };
  for (const bool in_tx : {false, true}) {
    SCOPED_TRACE(in_tx ? "in a transaction" : "autocommit");
    // Filled again for each pass, because the runs leave the table empty.
    ASSERT_TRUE(c_->conn.exec("DELETE FROM w; INSERT INTO w VALUES ('a', 10), ('b', 20), ('c', 30), ('d', 40)"));
    auto body = [&](PooledConn& c) -> Result<void> {
      for (const Run& run : runs) {
        SCOPED_TRACE(std::string(run.id) + " below " + std::to_string(run.below));
        const db::Bind binds[] = {db::Bind::text(run.id), db::Bind::int64(run.below)};
        // The last value marks the text as cacheable, so later runs can take up the statement kept
        // from the first.
        auto changed = c.exec(SqlQuery{del, binds, true});
        if (!changed) return fail(std::move(changed.error()));
        EXPECT_EQ(*changed, run.changed);
      }
      return {};
    };
    auto r = in_tx ? immediate_transaction(*c_, body) : body(*c_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(count_rows(c_->conn, "w"), 0);
  }
}

TEST_F(SqliteTxTest, FailingBodyRollsBackAndKeepsItsErrorKind) {
  const std::vector<CoreError> errors = {CoreError::claim_lost("job-1"), CoreError::queue_full("q", 3, 3),
                                         CoreError::job_not_found("job-2"), CoreError::other("boom")};
  for (const auto& error : errors) {
    auto r = immediate_transaction(*c_, [&](PooledConn& c) -> Result<void> {
      if (auto i = insert(c, 1); !i) return i;
      return fail(error);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
    EXPECT_EQ(r.error().kind(), error.kind());
    // The body failed by its own decision, with no statement refused by SQLite, so there is no
    // driver code to keep.
    EXPECT_EQ(c_->tx.failure_code, 0);
    EXPECT_TRUE(c_->reusable());
    EXPECT_EQ(count_rows(c_->conn, "t"), 0);
  }
}

TEST_F(SqliteTxTest, UniqueViolationRollsBackEarlierRowsAndKeepsItsCode) {
  auto r = immediate_transaction(*c_, [](PooledConn& c) -> Result<void> {
    if (auto i = insert(c, 1); !i) return i;
    if (auto i = insert(c, 2); !i) return i;
    // Repeats key 1, so SQLite refuses this statement alone. The rows 1 and 2 had succeeded and
    // are removed by the frame's rollback.
    return insert(c, 1);
  });
  ASSERT_TRUE(testing_support::failed_with(r, CoreError::Kind::Storage, "UNIQUE constraint failed"));
  // Read after the rollback, which must not have replaced the code with its own outcome.
  EXPECT_TRUE(is_unique_violation(c_->tx.failure_code));
  EXPECT_EQ(count_rows(c_->conn, "t"), 0);
}

TEST_F(SqliteTxTest, OpenTransactionOrBrokenConnectionRunsNothing) {
  bool ran = false;
  auto body = [&](PooledConn&) -> Result<void> {
    ran = true;
    return {};
  };
  // Begun on the connection directly, past the session's helpers. The frame must still notice the
  // open transaction and refuse before it runs the body.
  ASSERT_TRUE(c_->conn.exec("BEGIN"));
  auto r = immediate_transaction(*c_, body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: already in a transaction");
  ASSERT_TRUE(c_->conn.exec("ROLLBACK"));

  // The ROLLBACK has just ended the transaction, so the mark alone is the reason for this second
  // refusal.
  c_->tx.broken = true;
  r = immediate_transaction(*c_, body);
  ASSERT_TRUE(testing_support::failed_with(r, CoreError::Kind::Storage, "broken transaction state"));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(c_->reusable());
}

TEST_F(SqliteTxTest, BeginOutlastsTheBusyTimeoutOfOneAttempt) {
  PooledConn other = open_conn(dir_.file("tx.db"));
  // Takes the write lock before the other session begins, so that session's first attempts have to
  // fail.
  ASSERT_TRUE(other.conn.exec("BEGIN IMMEDIATE"));
  // Each attempt gives up after 50 ms; the other writer holds the lock for
  // several attempts, then commits.
  PooledConn patient = open_conn(dir_.file("tx.db"), 50);
  std::atomic<bool> releasing{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Set before the COMMIT. The body can run only once the lock is free, so it must read true;
    // set afterwards, the body could get in first and read false.
    releasing = true;
    EXPECT_TRUE(other.conn.exec("COMMIT"));
  });
  bool ran_after_release = false;
  auto r = immediate_transaction(patient, [&](PooledConn& c) {
    ran_after_release = releasing.load();
    return insert(c, 1);
  });
  holder.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(ran_after_release);
  EXPECT_EQ(patient.tx.depth, 0u);
  EXPECT_EQ(count_rows(patient.conn, "t"), 1);
}

TEST_F(SqliteTxTest, ABusyWaitEndsAtItsTotal) {
  BusyWait wait(std::chrono::milliseconds(30));
  int tries = 0;
  while (wait.again(SQLITE_BUSY)) ++tries;
  EXPECT_GE(tries, 1);
  EXPECT_LE(tries, 3);  // 10 ms, then 20 ms: the total is spent
  BusyWait other;
  EXPECT_FALSE(other.again(SQLITE_CORRUPT));  // only a lock passes with time
  // Extended codes count as busy too: they carry the primary code, SQLITE_BUSY or SQLITE_LOCKED,
  // in their low byte.
  EXPECT_TRUE(is_busy(SQLITE_BUSY_SNAPSHOT));
  EXPECT_TRUE(is_busy(SQLITE_LOCKED_SHAREDCACHE));
}

TEST_F(SqliteTxTest, ExclusiveBeginIsPassedThrough) {
  // In WAL mode, which open_conn sets, SQLite treats EXCLUSIVE like IMMEDIATE, so what shows here
  // is that this begin is accepted and its work commits.
  auto r = with_transaction(*c_, WriteLock::Exclusive, [](PooledConn& c) { return insert(c, 5); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(count_rows(c_->conn, "t"), 1);
}

TEST_F(SqliteTxTest, FailedSavepointIsUndoneAndTheOuterWorkCommits) {
  auto r = immediate_transaction(*c_, [](PooledConn& c) -> Result<void> {
    if (auto i = insert(c, 1); !i) return i;
    // Only row 2 belongs to this savepoint. Undoing it leaves row 1, and 3 and 4 follow, so three
    // rows commit and none has v = 2.
    auto nested = nested_transaction(c, [](PooledConn& n) -> Result<void> {
      // The outer transaction is depth 1, and the savepoint inside it adds one.
      EXPECT_EQ(n.tx.depth, 2u);
      if (auto i = insert(n, 2); !i) return i;
      return fail(CoreError::other("inner"));
    });
    // The inner error is checked but not returned from the body, which is what lets the outer
    // transaction go on and commit.
    EXPECT_FALSE(nested);
    EXPECT_EQ(c.tx.depth, 1u);
    // A second savepoint at the same depth starts afresh.
    auto again = nested_transaction(c, [](PooledConn& n) { return insert(n, 3); });
    if (!again) return again;
    return insert(c, 4);
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(count_rows(c_->conn, "t"), 3);
  auto stmt = c_->conn.prepare("SELECT count(*) FROM t WHERE v = 2");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_int64(0), 0);
}

TEST_F(SqliteTxTest, NestedFailureReturnedUpRollsBackEverything) {
  auto r = immediate_transaction(*c_, [](PooledConn& c) -> Result<void> {
    if (auto i = insert(c, 1); !i) return i;
    // Returning the nested result makes the outer body fail as well, so row 1 is lost along with
    // the savepoint's row 2.
    return nested_transaction(c, [](PooledConn& n) -> Result<void> {
      if (auto i = insert(n, 2); !i) return i;
      return insert(n, 2);
    });
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_unique_violation(c_->tx.failure_code));
  EXPECT_EQ(count_rows(c_->conn, "t"), 0);
  EXPECT_TRUE(c_->reusable());
}

TEST_F(SqliteTxTest, SavepointOutsideATransactionIsRefused) {
  // In SQLite a SAVEPOINT outside a transaction would start one of its own, so the helper has to
  // refuse here instead of sending it.
  auto r = nested_transaction(*c_, [](PooledConn& n) { return insert(n, 1); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: not in a transaction");
  EXPECT_EQ(count_rows(c_->conn, "t"), 0);
}

// A `_tx` step checks that its frame opened a transaction before it writes.
TEST_F(SqliteTxTest, AStepRequiresAnOpenTransaction) {
  auto outside = c_->require_transaction("enqueue_tx");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(outside.error().message(), "storage error: enqueue_tx must run inside an open write transaction");
  auto inside = immediate_transaction(*c_, [](PooledConn& c) { return c.require_transaction("enqueue_tx"); });
  EXPECT_TRUE(inside) << inside.error().message();
}

TEST(SqliteTxCommitTest, RefusedCommitIsRolledBackAndReported) {
  // Under a rollback journal a COMMIT needs every reader gone; with a reader
  // mid-query and no busy wait it is refused and the frame must end the
  // transaction itself.
  TempDir dir;
  // Opened without open_conn, which would switch the file to WAL, where a reader does not hold up
  // a commit.
  auto writer_conn = SqliteConn::open(dir.file("journal.db"));
  auto reader = SqliteConn::open(dir.file("journal.db"));
  ASSERT_TRUE(writer_conn && reader);
  ASSERT_TRUE(writer_conn->exec("CREATE TABLE t (v INTEGER PRIMARY KEY); INSERT INTO t VALUES (1), (2)"));
  PooledConn writer(std::move(*writer_conn));
  auto read = reader->prepare("SELECT v FROM t");
  // One step into a result of two rows leaves the SELECT unfinished, so the reader keeps its
  // shared lock on the file.
  ASSERT_TRUE(read && read->step().value_or(false));
  auto r = immediate_transaction(writer, [](PooledConn& c) { return insert(c, 3); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: database is locked");
  // The refused COMMIT leaves SQLite inside the transaction, so this holds only because the frame
  // rolled back. After that the connection is fit for use again and only the two first rows
  // remain.
  EXPECT_FALSE(writer.conn.in_transaction());
  EXPECT_TRUE(writer.reusable());
  ASSERT_TRUE(read->reset());
  EXPECT_EQ(count_rows(writer.conn, "t"), 2);
}

// Through the session, so that armed faults see the statement.
Result<void> insert_through_session(PooledConn& c, int64_t v) {
  return c.exec_script("INSERT INTO t (v) VALUES (" + std::to_string(v) + ")");
}

TEST_F(SqliteTxTest, InjectedFaultsCommitNothingAndKeepTheDriverError) {
  struct Case {
    const char* name;
    const char* needle;
    Fault fault;
    // How many matching statements pass before the fault strikes. With 1, the body's first INSERT
    // goes through and the second fails; with 0, the first COMMIT fails.
    int skip;
    const char* message;
    bool reusable;
  };
  const Case cases[] = {
      {"busy statement", "INSERT", Fault::Busy, 1, "storage error: database is locked", true},
      {"busy commit", "COMMIT", Fault::Busy, 0, "storage error: database is locked", true},
      {"connection lost mid-body", "INSERT", Fault::ConnectionLost, 1, "storage error: disk I/O error", false},
      {"connection lost at commit", "COMMIT", Fault::ConnectionLost, 0,
       "storage error: disk I/O error; the rollback after the failed commit also failed: disk I/O error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own file, named after it, so no case sees another's rows. The table is
    // created before the faults are set and cannot trip them.
    PooledConn session = open_conn(dir_.file(std::string(c.name) + ".db"));
    ASSERT_TRUE(session.conn.exec("CREATE TABLE t (v INTEGER PRIMARY KEY)"));
    auto faults = std::make_shared<FaultPlan>();
    faults->arm(c.needle, c.fault, c.skip);
    session.set_faults(faults);
    auto r = immediate_transaction(session, [](PooledConn& s) -> Result<void> {
      if (auto i = insert_through_session(s, 1); !i) return i;
      return insert_through_session(s, 2);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
    EXPECT_EQ(r.error().message(), c.message);
    // Nothing is left armed, so the failure above came from the injected fault.
    EXPECT_EQ(faults->pending(), 0u);
    EXPECT_EQ(session.reusable(), c.reusable);
    // A lost connection is closed by its pool, taking the open transaction with it.
    PooledConn reader = open_conn(dir_.file(std::string(c.name) + ".db"));
    // Counted at once only where the frame could roll back; after a lost connection the count
    // waits until the session is closed below.
    if (c.reusable) {
      EXPECT_EQ(count_rows(reader.conn, "t"), 0);
    }
    { PooledConn closing = std::move(session); }
    // The move into the block above closed the session's connection, and SQLite rolls back an open
    // transaction on close. No row of the body may remain, whichever way the case ended.
    EXPECT_EQ(count_rows(reader.conn, "t"), 0);
  }
}

TEST(SqlitePoolFaultTest, LeasesCarryThePoolsFaultsAndALostConnectionIsReplaced) {
  TempDir dir;
  SqlitePoolOptions options;
  options.path = dir.file("pool.db");
  // With a single connection, the second checkout cannot be served by a spare one, so it has to
  // get a replacement for the lost one.
  options.max_size = 1;
  auto pool = SqlitePool::open(options, nullptr);
  ASSERT_TRUE(pool) << pool.error().message();
  auto faults = std::make_shared<FaultPlan>();
  (*pool)->set_faults(faults);
  faults->arm("SELECT", Fault::ConnectionLost);
  {
    auto lease = (*pool)->get();
    ASSERT_TRUE(lease);
    auto r = (*lease)->exec_script("SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "storage error: disk I/O error");
    // This text does not contain the armed SELECT. It fails because the connection stays lost once
    // the fault has struck.
    EXPECT_FALSE((*lease)->exec_script("CREATE TABLE t (v INTEGER)"));
  }
  auto lease = (*pool)->get();
  ASSERT_TRUE(lease);
  // The same text that met the fault now runs: the fault was used up and the new connection does
  // not inherit the loss.
  EXPECT_TRUE((*lease)->exec_script("SELECT 1")) << "the replacement connection is healthy";
  EXPECT_EQ((*pool)->open_count(), 1u);
}

}  // namespace
}  // namespace tarvon
