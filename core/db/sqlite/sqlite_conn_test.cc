#include "core/db/sqlite/sqlite_conn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/testing/test_support.h"

namespace tarvon {
namespace {

using testing_support::TempDir;

// Each test on a connection of its own to a new database file.
class SqliteConnFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(conn_) << conn_.error().message(); }

  TempDir dir_;
  Result<SqliteConn> conn_ = SqliteConn::open(dir_.file("db.sqlite"));
};

// The statement cache, on the same kind of connection.
class SqliteConnCacheTest : public SqliteConnFileTest {};

TEST_F(SqliteConnFileTest, RoundTripsEveryBoundType) {
  ASSERT_TRUE(conn_->exec("CREATE TABLE t (i integer, d double, s text, b blob, n text)"));
  auto insert = conn_->prepare("INSERT INTO t VALUES (?, ?, ?, ?, ?)");
  ASSERT_TRUE(insert);
  const std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(insert->bind_int64(1, -9007199254740993LL));
  ASSERT_TRUE(insert->bind_double(2, 0.25));
  ASSERT_TRUE(insert->bind_text(3, "h\xC3\xA9llo"));
  ASSERT_TRUE(insert->bind_blob(4, bytes));
  ASSERT_TRUE(insert->bind_null(5));
  auto done = insert->step();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  EXPECT_EQ(conn_->changes(), 1);

  auto select = conn_->prepare("SELECT i, d, s, b, n, typeof(b) FROM t");
  ASSERT_TRUE(select);
  auto row = select->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(select->column_count(), 6);
  EXPECT_EQ(select->column_int64(0), -9007199254740993LL);
  EXPECT_EQ(select->column_double(1), 0.25);
  EXPECT_EQ(select->column_text(2), "h\xC3\xA9llo");
  EXPECT_EQ(select->column_blob(3), bytes);
  EXPECT_TRUE(select->is_null(4));
  EXPECT_EQ(select->column_opt_text(4), std::nullopt);
  EXPECT_EQ(select->column_opt_int64(0), -9007199254740993LL);
  EXPECT_EQ(select->column_text(5), "blob");
  EXPECT_EQ(select->column_name(2), "s");
  auto end = select->step();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(SqliteConnFileTest, EmptyBlobStaysABlobNotNull) {
  auto stmt = conn_->prepare("SELECT typeof(?), length(?1)");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind_blob(1, ""));
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_text(0), "blob");
  EXPECT_EQ(stmt->column_int64(1), 0);
}

TEST_F(SqliteConnFileTest, FailuresCarrySqliteMessage) {
  auto bad = conn_->exec("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(bad.error().text(), "near \"SELEC\": syntax error");
  auto prepared = conn_->prepare("SELECT nope FROM missing");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), "storage error: no such table: missing");
  EXPECT_EQ(conn_->last_error_message(), "no such table: missing");
}

TEST(SqliteConnTest, OpenOfMissingDirectoryFails) {
  TempDir dir;
  auto conn = SqliteConn::open(dir.file("absent/db.sqlite"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "unable to open database file");
}

TEST(SqliteConnTest, PathsAreNeverReadAsUrisOrInMemoryNames) {
  // Relative to the working directory: a URI reading, or SQLite's reading
  // of the name ":memory:", would open an in-memory database of the
  // connection's own (a pool of them would hold as many databases, all
  // gone at exit) and leave no file behind.
  const std::string names[] = {"file:tarvon-uri-" + std::to_string(getpid()) + ".sqlite?mode=memory", ":memory:"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::filesystem::remove(name);
    {
      auto conn = SqliteConn::open(name);
      ASSERT_TRUE(conn) << conn.error().message();
      ASSERT_TRUE(conn->exec("CREATE TABLE t (x integer)"));
    }
    EXPECT_TRUE(std::filesystem::exists(name));
    {
      auto again = SqliteConn::open(name);
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_TRUE(again->exec("INSERT INTO t VALUES (1)"));
    }
    std::filesystem::remove(name);
  }
}

TEST_F(SqliteConnFileTest, RecognisesUniqueAndPrimaryKeyViolations) {
  ASSERT_TRUE(conn_->exec("CREATE TABLE t (k text PRIMARY KEY, u text UNIQUE, n text NOT NULL)"));
  ASSERT_TRUE(conn_->exec("INSERT INTO t VALUES ('a', 'x', 'n')"));

  struct Case {
    const char* sql;
    bool unique;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES ('a', 'y', 'n')", true},   // primary key
      {"INSERT INTO t VALUES ('b', 'x', 'n')", true},   // unique column
      {"INSERT INTO t VALUES ('c', 'z', NULL)", false}, // not null is no unique violation
      {"SELEC 1", false},
  };
  for (const auto& c : cases) {
    auto r = conn_->exec(c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(is_unique_violation(conn_->last_extended_code()), c.unique) << c.sql;
    // The error value itself keeps the mark after the connection moves on.
    EXPECT_EQ(r.error().is_unique_violation(), c.unique) << c.sql;
  }
  // A prepared statement's step failure carries it too.
  auto stmt = conn_->prepare("INSERT INTO t VALUES ('a', 'q', 'n')");
  ASSERT_TRUE(stmt);
  auto step = stmt->step();
  ASSERT_FALSE(step);
  EXPECT_TRUE(step.error().is_unique_violation());
  EXPECT_EQ(step.error().driver_code(), SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST(SqliteConnTest, TracksTransactionsAndBusyTimeout) {
  TempDir dir;
  auto a = SqliteConn::open(dir.file("db.sqlite"));
  auto b = SqliteConn::open(dir.file("db.sqlite"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->exec("CREATE TABLE t (x integer)"));
  EXPECT_FALSE(a->in_transaction());
  ASSERT_TRUE(a->exec("BEGIN IMMEDIATE"));
  EXPECT_TRUE(a->in_transaction());
  ASSERT_TRUE(b->set_busy_timeout(50));
  auto busy = b->exec("BEGIN IMMEDIATE");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "database is locked");
  EXPECT_EQ(busy.error().store_condition(), (StoreCondition{.unavailable = true}));
  ASSERT_TRUE(a->exec("COMMIT"));
  EXPECT_TRUE(b->exec("BEGIN IMMEDIATE; COMMIT"));
}

// What a failure says of the store, by its code: a file that waiting will
// not mend is lasting, one that cannot take work now is unavailable, and a
// refused statement is neither. Extended codes count by their primary code;
// the constraints that make a write wrong are marked integrity.
TEST(SqliteStoreConditionTest, EachCodeIsJudged) {
  struct Case {
    int code;
    bool lasting;
    bool unavailable;
    bool integrity = false;
  };
  const Case cases[] = {
      {SQLITE_CORRUPT, true, false},
      {SQLITE_NOTADB, true, false},
      {SQLITE_ERROR, true, false},
      {SQLITE_PERM, true, false},
      {SQLITE_READONLY, true, false},
      {SQLITE_READONLY_DBMOVED, true, false},
      {SQLITE_AUTH, true, false},
      {SQLITE_CANTOPEN, true, false},
      {SQLITE_BUSY, false, true},
      {SQLITE_BUSY_SNAPSHOT, false, true},
      {SQLITE_LOCKED, false, true},
      {SQLITE_IOERR, false, true},
      {SQLITE_IOERR_WRITE, false, true},
      {SQLITE_FULL, false, true},
      {SQLITE_PROTOCOL, false, true},
      {SQLITE_TOOBIG, false, false},
      {SQLITE_CONSTRAINT_UNIQUE, false, false, true},
      {SQLITE_CONSTRAINT_PRIMARYKEY, false, false, true},
      {SQLITE_CONSTRAINT_FOREIGNKEY, false, false, true},
      {SQLITE_CONSTRAINT_NOTNULL, false, false, true},
      {SQLITE_CONSTRAINT_CHECK, false, false, true},
      {SQLITE_CONSTRAINT, false, false},
      {SQLITE_CONSTRAINT_TRIGGER, false, false},
      {SQLITE_MISMATCH, false, false},
      {0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const CoreError e = sqlite_error("text", c.code);
    EXPECT_EQ(e.store_condition().lasting, c.lasting);
    EXPECT_EQ(e.store_condition().unavailable, c.unavailable);
    EXPECT_EQ(e.store_condition().integrity, c.integrity);
    EXPECT_EQ(sqlite_store_condition(c.code), e.store_condition());
    EXPECT_EQ(e.driver_code(), c.code);
    EXPECT_EQ(e.is_unique_violation(), c.code == SQLITE_CONSTRAINT_UNIQUE || c.code == SQLITE_CONSTRAINT_PRIMARYKEY);
  }
}

// The errors of a real file carry the judgement: a missing table and a file
// that is no database last, a broken constraint is an integrity refusal (a
// write lock held by another connection: TracksTransactionsAndBusyTimeout).
TEST_F(SqliteConnFileTest, RealFailuresCarryTheirStoreCondition) {
  ASSERT_TRUE(conn_->exec("CREATE TABLE t (k text PRIMARY KEY)"));
  ASSERT_TRUE(conn_->exec("INSERT INTO t VALUES ('a')"));
  auto missing = conn_->prepare("SELECT * FROM missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().store_condition(), (StoreCondition{.lasting = true}));
  auto duplicate = conn_->exec("INSERT INTO t VALUES ('a')");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().store_condition(), (StoreCondition{.integrity = true}));
  ASSERT_TRUE(conn_->exec("CREATE TABLE n (v text NOT NULL CHECK (v <> 'x'))"));
  auto null = conn_->exec("INSERT INTO n VALUES (NULL)");
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().store_condition(), (StoreCondition{.integrity = true}));
  auto checked = conn_->exec("INSERT INTO n VALUES ('x')");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().store_condition(), (StoreCondition{.integrity = true}));

  const std::string junk = dir_.file("junk.sqlite");
  {
    std::ofstream out(junk, std::ios::binary);
    out << std::string(4096, 'j');
  }
  auto c = SqliteConn::open(junk);
  ASSERT_TRUE(c) << c.error().message();
  auto not_a_db = c->exec("SELECT * FROM sqlite_master");
  ASSERT_FALSE(not_a_db);
  EXPECT_EQ(not_a_db.error().driver_code(), SQLITE_NOTADB);
  EXPECT_EQ(not_a_db.error().store_condition(), (StoreCondition{.lasting = true}));
}

TEST_F(SqliteConnFileTest, MovedConnectionKeepsWorking) {
  SqliteConn conn = std::move(*conn_);
  EXPECT_EQ(conn_->raw(), nullptr);
  EXPECT_TRUE(conn.exec("CREATE TABLE t (x integer)"));
}

TEST_F(SqliteConnCacheTest, CachedStatementsComeBackResetAndUnbound) {
  ASSERT_TRUE(conn_->exec("CREATE TABLE t (a integer)"));
  const std::string insert = "INSERT INTO t VALUES (?)";

  for (int i = 0; i < 3; ++i) {
    auto stmt = conn_->prepare_cached(insert);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_int64(1, i));
    ASSERT_TRUE(stmt->step());
  }
  // A lent statement is unbound when it comes back: stepping it binds NULL.
  {
    auto stmt = conn_->prepare_cached(insert);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step());
  }
  auto sum = conn_->prepare_cached("SELECT count(a), count(*), sum(a) FROM t");
  ASSERT_TRUE(sum);
  ASSERT_TRUE(*sum->step());
  EXPECT_EQ(sum->column_int64(0), 3);
  EXPECT_EQ(sum->column_int64(1), 4);
  EXPECT_EQ(sum->column_int64(2), 3);
  // While one handle of a text is out, a second is a fresh statement that
  // works on its own.
  auto second = conn_->prepare_cached("SELECT count(a), count(*), sum(a) FROM t");
  ASSERT_TRUE(second);
  ASSERT_TRUE(*second->step());
  EXPECT_EQ(second->column_int64(1), 4);

}

TEST_F(SqliteConnCacheTest, AMovedConnectionKeepsItsCache) {
  SqliteConn moved = std::move(*conn_);
  ASSERT_TRUE(moved.exec("CREATE TABLE t (a integer)"));
  for (int i = 0; i < 2; ++i) {
    auto stmt = moved.prepare_cached("SELECT count(*) FROM t");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->column_int64(0), 0);
  }
  auto bad = moved.prepare_cached("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Storage);
}

}  // namespace
}  // namespace tarvon
