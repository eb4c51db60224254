/*
 * Tests the SQLite store on real database files in temporary directories: opening and migrating,
 * archiving, rollback, contention between threads, deadlines, and the wording of failures. The
 * helpers run raw SQL through the store's own pooled connections, so a test can plant rows and
 * read back what the store did with them. Waits are provoked by holding the resource first, either
 * a database lock or the only pooled connection, and then starting the call that needs it.
 * Failures to open are observed from a forked child, because file permissions do not bind root.
 */
#include "core/storage/sqlite/sqlite_storage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "core/base/call_deadline.h"
#include "core/migrations/job_migrations.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/store_fixture.h"
#include "core/testing/test_support.h"

namespace tarvon {
namespace {

using std::chrono::milliseconds;
using testing::query_int;
using testing_support::TempDir;

// The largest int64, used as the argument of archive_old_jobs so that no completion time can lie
// beyond it.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

SqliteStorage open_store(const std::string& path, bool migrate = true) {
  auto store = SqliteStorage::open(path, 8, migrate);
  EXPECT_TRUE(store) << store.error().message();
  return std::move(*store);
}

// An error and an empty result both fail the check, because value_or(false) folds them together.
// The text is read while the statement still stands on its row.
std::string query_text(PooledConn& c, const std::string& sql) {
  auto stmt = c.conn.prepare(sql);
  EXPECT_TRUE(stmt && stmt->step().value_or(false)) << sql;
  return stmt ? stmt->column_text(0) : "";
}

// ASSERT_TRUE returns only from this helper. The calling test is marked as failed but runs on.
void exec(const SqliteStorage& s, const std::string& sql) {
  auto r = s.with_connection([&](PooledConn& c) { return c.conn.exec(sql); });
  ASSERT_TRUE(r) << sql << ": " << r.error().message();
}

// A job row; completed_at < 0 leaves it NULL.
void insert_job(const SqliteStorage& s, const std::string& table, const std::string& id, int status,
                int64_t completed_at) {
  const std::string done = completed_at < 0 ? "NULL" : std::to_string(completed_at);
  // The id is spliced into the SQL as it is, so it must not contain a single quote.
  exec(s, "INSERT INTO " + table + " (id, task_name, payload, status, created_at, scheduled_at, completed_at) " +
              "VALUES ('" + id + "', 'task', x'00', " + std::to_string(status) + ", 1, 1, " + done + ")");
}

bool in_table(const SqliteStorage& s, const std::string& table, const std::string& id) {
  // Asks for exactly one row, so an id found twice would count as absent.
  return query_int(s, "SELECT count(*) FROM " + table + " WHERE id = '" + id + "'") == 1;
}

TEST(SqliteStorageTest, FreshFileInMissingDirectoriesOpensMigratedWithPragmasOnEveryConnection) {
  TempDir dir;
  // Two directory levels are missing, so making only the last one would not be enough.
  const std::string path = dir.file(".tarvon/nested/tarvon.db");
  SqliteStorage store = open_store(path);
  EXPECT_TRUE(std::filesystem::exists(path));
  auto migrated = store.is_migrated();
  ASSERT_TRUE(migrated);
  EXPECT_TRUE(*migrated);
  // The ledger has to hold one row for each listed migration.
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM schema_migrations"),
            static_cast<int64_t>(list_migrations().size()));

  // All eight leases are kept at the same time. Giving one back before taking the next could yield
  // the same connection again and leave others unchecked.
  std::vector<SqliteLease> leases;
  for (int i = 0; i < 8; ++i) {
    auto lease = store.pool().get();
    ASSERT_TRUE(lease) << lease.error().message();
    leases.push_back(std::move(*lease));
  }
  for (auto& lease : leases) {
    EXPECT_EQ(query_text(*lease, "PRAGMA journal_mode"), "wal");
    // The pragma's 5000 ms stand, but the pool polls the lock every
    // millisecond (SqliteConn::set_busy_polling) in SQLite's handler's place,
    // which the pragma reads as 0.
    EXPECT_EQ(query_text(*lease, "PRAGMA busy_timeout"), "0");
    // 67108864 bytes is 64 * 1024 * 1024, that is 64 MiB.
    EXPECT_EQ(query_text(*lease, "PRAGMA journal_size_limit"), "67108864");
    EXPECT_EQ(query_text(*lease, "PRAGMA synchronous"), "1");  // NORMAL
    EXPECT_EQ(query_text(*lease, "PRAGMA temp_store"), "2");   // MEMORY
  }
  EXPECT_EQ(store.pool().open_count(), 8u);
}

// The table count comes after is_migrated(), so it also shows that asking the question on an empty
// database does not create the migrations ledger.
TEST(SqliteStorageTest, OpenWithoutMigrationCreatesNothingAndProbeCreatesNothing) {
  TempDir dir;
  SqliteStorage store = open_store(dir.file("plain.db"), false);
  auto migrated = store.is_migrated();
  ASSERT_TRUE(migrated);
  EXPECT_FALSE(*migrated);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM sqlite_master"), 0);
}

// Archiving does not depend on there being new migrations. The first run has no jobs to move and
// reports 0; then a job with status 2 and a completion time is planted, and the second run applies
// nothing yet moves that job.
TEST(SqliteStorageTest, SecondMigrateAppliesNothingButStillArchives) {
  TempDir dir;
  SqliteStorage store = open_store(dir.file("m.db"), false);
  auto first = store.migrate();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->applied.size(), list_migrations().size());
  EXPECT_EQ(first->applied.front(), "0001_initial");
  EXPECT_EQ(first->workflow_applied.size(), 6u);
  EXPECT_FALSE(first->schemaless);
  EXPECT_EQ(first->archived_jobs, 0u);

  insert_job(store, "jobs", "done", 2, 10);
  auto second = store.migrate();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->applied.empty());
  EXPECT_TRUE(second->workflow_applied.empty());
  EXPECT_EQ(second->archived_jobs, 1u);
  EXPECT_TRUE(in_table(store, "archived_jobs", "done"));
}

TEST(SqliteStorageTest, OpeningArchivesTerminalJobsAndLeavesTheRest) {
  TempDir dir;
  const std::string path = dir.file("a.db");
  {
    SqliteStorage store = open_store(path);
    insert_job(store, "jobs", "pending", 0, -1);
    insert_job(store, "jobs", "running", 1, -1);
    insert_job(store, "jobs", "complete", 2, 100);
    insert_job(store, "jobs", "failed", 3, 100);
    insert_job(store, "jobs", "dead", 4, 100);
    insert_job(store, "jobs", "cancelled", 5, 100);
    // Has the same status as "complete" but no completion time, and is expected to stay in jobs.
    insert_job(store, "jobs", "complete-no-time", 2, -1);
  }
  // Opening migrates by default, and that migration does the archiving. Statuses 2, 4 and 5 with a
  // completion time move; status 3 stays although it has one too.
  SqliteStorage store = open_store(path);
  for (const char* id : {"complete", "dead", "cancelled"}) {
    EXPECT_TRUE(in_table(store, "archived_jobs", id)) << id;
    EXPECT_FALSE(in_table(store, "jobs", id)) << id;
  }
  for (const char* id : {"pending", "running", "failed", "complete-no-time"}) {
    EXPECT_TRUE(in_table(store, "jobs", id)) << id;
    EXPECT_FALSE(in_table(store, "archived_jobs", id)) << id;
  }
}

// The insert succeeds before the body fails, so the absent setting proves a rollback rather than a
// write that never happened. The body's error must come back with its own kind and text, not
// wrapped as a storage error.
TEST(SqliteStorageTest, FailingBodyRollsBackAndReturnsItsOwnKind) {
  TempDir dir;
  SqliteStorage store = open_store(dir.file("f.db"));
  auto r = store.with_immediate_transaction([](PooledConn& c) -> Result<void> {
    if (auto w = c.conn.exec("INSERT INTO dashboard_settings (key, value, updated_at) VALUES ('x', 'y', 1)"); !w) {
      return w;
    }
    return fail(CoreError::claim_lost("job-7"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::ClaimLost);
  EXPECT_EQ(r.error().message(), "execution claim lost for job job-7");
  EXPECT_FALSE(store.get_setting("x").value().has_value());
  // An error returned by the body must not cost the pool a connection.
  EXPECT_EQ(store.pool().open_count(), 8u);
}

// Each of 8 threads adds 1 to the counter 40 times, so it must end at 320. If two transactions
// read the same value, one increment would be lost and the sum would fall short. The settings and
// archive calls mix other operations of the store into the same contention.
TEST(SqliteStorageTest, EightThreadsReadingThenWritingNeverSeeALockedDatabase) {
  TempDir dir;
  SqliteStorage store = open_store(dir.file("busy.db"));
  exec(store, "CREATE TABLE counter (n INTEGER NOT NULL)");
  exec(store, "INSERT INTO counter VALUES (0)");
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::vector<std::string> errors;
  std::mutex errors_mu;
  // The threads share the error list, so each push takes the mutex. Only the main thread reads it,
  // after the joins.
  auto note = [&](const CoreError& e) {
    std::lock_guard<std::mutex> lock(errors_mu);
    errors.push_back(e.message());
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Read, then write what was read: lost updates or lock failures show.
        auto bumped = store.with_immediate_transaction([](PooledConn& c) -> Result<void> {
          auto stmt = c.conn.prepare("SELECT n FROM counter");
          if (!stmt) return fail(stmt.error());
          if (auto row = stmt->step(); !row) return fail(row.error());
          // Taken out of the row before stmt is reassigned, which replaces the SELECT with the
          // UPDATE.
          const int64_t n = stmt->column_int64(0);
          stmt = c.conn.prepare("UPDATE counter SET n = " + std::to_string(n + 1));
          if (!stmt) return fail(stmt.error());
          if (auto done = stmt->step(); !done) return fail(done.error());
          return {};
        });
        if (!bumped) note(bumped.error());
        const std::string key = "t" + std::to_string(t);
        if (auto w = store.set_setting(key, std::to_string(i)); !w) note(w.error());
        if (auto r = store.get_setting(key); !r) note(r.error());
        if (auto a = store.archive_old_jobs(kMax); !a) note(a.error());
      }
    });
  }
  for (auto& th : threads) th.join();
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(errors.empty()) << errors.size() << " failures, first: " << errors.front();
  EXPECT_EQ(query_int(store, "SELECT n FROM counter"), kThreads * kRounds);
}

// The only connection is held for the whole test, so each call waits out the 100 ms and must then
// report the pool, not the database. A migration needs a connection as well and fails the same
// way.
TEST(SqliteStorageTest, OperationsFailWithThePoolErrorWhenNoConnectionIsFree) {
  TempDir dir;
  auto store = testing::open_single_connection_store(dir.file("t.db"), milliseconds(100));
  ASSERT_TRUE(store) << store.error().message();
  auto held = store->pool().get();
  ASSERT_TRUE(held);
  auto r = store->get_setting("k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connection pool error: timed out waiting for connection");
  auto m = store->migrate();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), CoreError::Kind::Pool);
}

// Sets SQLite's waits for a busy database to minutes for the test's life:
// a wait that a call deadline does not end would outlast the test.
class LongBusyWaits {
 public:
  // The initialisers read the current values before the body overwrites them, and the destructor
  // puts those values back for the tests that follow.
  LongBusyWaits() : total_(busy_wait_total()), each_(connection_busy_timeout()) {
    set_busy_wait_total(std::chrono::minutes(10));
    set_connection_busy_timeout(std::chrono::minutes(10));
  }
  ~LongBusyWaits() {
    set_busy_wait_total(total_);
    set_connection_busy_timeout(each_);
  }

 private:
  std::chrono::milliseconds total_;
  std::chrono::milliseconds each_;
};

// A thread's call deadline (core/base/call_deadline.h) ends each wait of its
// store calls, and the call fails as on a busy database or an exhausted
// pool: the wait for the lock another process holds, set while the call
// waits, or its own bound per wait; the wait for the turn at the write gate
// that a writer of this process holds while it waits for that lock; the
// wait for a pooled connection. Each would last minutes here otherwise.
TEST(SqliteStorageTest, ACallDeadlineEndsEveryWaitOfTheCall) {
  // Declared ahead of the stores, so that they open with the long waits in force, and destroyed
  // after them.
  const LongBusyWaits long_waits;
  TempDir dir;
  const std::string path = dir.file("held.db");
  // Two connections, so that a writer stuck on the lock does not empty the pool. The second writer
  // then has to fail as busy instead of running out of connections.
  auto opened = SqliteStorage::open(path, 2, true);
  ASSERT_TRUE(opened) << opened.error().message();
  const SqliteStorage& store = *opened;
  // This connection lies outside the pool and knows nothing of the write gate, so like another
  // process it meets the store only at SQLite's lock. It holds that lock until the COMMIT further
  // down.
  auto other = SqliteConn::open(path);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("BEGIN EXCLUSIVE"));
  // Accepts only a failure whose driver code says busy; a pool timeout would not pass.
  auto busy = [](const Result<Job>& r) { return !r && is_busy(r.error().driver_code()); };

  auto stopped = std::make_shared<CallDeadline>();
  auto waiting = std::async(std::launch::async, [&] {
    // Set inside the worker, because the deadline belongs to the thread that makes the call.
    const ScopedCallDeadline bounded(stopped);
    return store.enqueue(testing::request());
  });
  // The deadline is moved to the present from outside, after the worker was started. Whether the
  // worker is already waiting or has yet to begin, it must notice and fail.
  stopped->set_at_most(std::chrono::steady_clock::now());
  // The store's own waits last ten minutes, so an answer within 60 seconds can only come from the
  // deadline.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(busy(waiting.get()));

  // An unbounded writer of this process waits for the lock, holding the
  // turn, while a bounded one comes.
  auto unbounded = std::async(std::launch::async, [&] { return store.enqueue(testing::request()); });
  // The order in which the two writers arrive is not fixed, and need not be. While the lock is
  // held, the bounded one ends as busy either at the gate or at SQLite's lock.
  auto bounded = std::async(std::launch::async, [&] {
    // No shared deadline here, only a bound of 100 ms on each single wait.
    const ScopedCallDeadline each_wait(nullptr, milliseconds(100));
    return store.enqueue(testing::request());
  });
  ASSERT_EQ(bounded.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(busy(bounded.get()));
  // Only now is the lock released. The unbounded writer must then succeed, which shows that the
  // bounded one giving up did not disturb the queue.
  ASSERT_TRUE(other->exec("COMMIT"));
  ASSERT_EQ(unbounded.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(unbounded.get());

  // The third kind of wait: the pool's timeout is ten minutes and its one connection is held, so
  // the 100 ms bound has to end the wait. The error is then the pool's, not a busy database.
  auto single = testing::open_single_connection_store(dir.file("one.db"), std::chrono::minutes(10));
  ASSERT_TRUE(single) << single.error().message();
  auto held = single->pool().get();
  ASSERT_TRUE(held);
  auto pooled = std::async(std::launch::async, [&] {
    const ScopedCallDeadline each_wait(nullptr, milliseconds(100));
    return single->get_setting("k");
  });
  ASSERT_EQ(pooled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto answer = pooled.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), CoreError::Kind::Pool);
}

TEST(SqliteStorageTest, OpenFailsWhenTheDirectoryCannotBeMade) {
  TempDir dir;
  ASSERT_TRUE(SqliteStorage::open(dir.file("blocker"), 1, false));  // a file where a directory should be
  // The path leads through "blocker", which is a regular file, so making "blocker/sub" fails
  // before a connection is tried.
  auto options = SqliteStorage::pool_options(dir.file("blocker/sub/db.sqlite"), 1);
  options.connection_timeout = milliseconds(50);
  auto store = SqliteStorage::open_with(options, false);
  ASSERT_TRUE(testing_support::failed_with(store, CoreError::Kind::Storage, "cannot create the directory"));
}

// The message of a store that failed to open at `path`, as a process
// without root's rights sees it (a child that drops them when this one has
// them): root may write into any folder.
std::string open_failure_seen_unprivileged(const std::string& path) {
  // Parent and child share no memory after the fork, so the message travels back through a pipe.
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  // The child leaves through _exit, so the exit handlers and buffered output it inherited from the
  // test process are not run a second time.
  if (child == 0) {
    ::close(fds[0]);
    // The group is changed first, since a process that has given up root's user id may no longer
    // change its group. If either call fails, the child writes nothing, and the empty text fails
    // the caller's comparison.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto store = SqliteStorage::open(path, 1, false);
    const std::string text = store ? "opened" : store.error().message();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The loop ends when read returns 0, which happens once no write end is open; that is why the
  // parent closes its own copy first.
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // The child is waited for only after the pipe is drained. In the opposite order, a message
  // larger than the pipe's buffer would block both processes.
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

// SQLite says only "unable to open database file"; the store adds what the
// file system tells of the file and its folder.
TEST(SqliteStorageTest, AFileThatCannotBeOpenedIsExplained) {
  TempDir dir;
  namespace fs = std::filesystem;
  // The child may run under another user id, so others need read and search rights on the
  // temporary directory to reach the files in it.
  fs::permissions(dir.file(""), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  // No write bit for the owner either. When the tests run without root, the child is the owner and
  // must still be refused.
  const auto read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  fs::create_directory(dir.file("ro"));
  fs::permissions(dir.file("ro"), read_only);
  fs::create_directory(dir.file("a-folder"));
  // Created and migrated while still writable, so that the later failure comes from the
  // permissions and not from an empty file.
  ASSERT_TRUE(SqliteStorage::open(dir.file("locked.db"), 1, true));
  fs::permissions(dir.file("locked.db"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string cant_open = "unable to open database file: ";
  // The cases carry two different SQLite messages. A read-only file can still be opened and fails
  // at a write, which is why open_failure consults the file system for SQLITE_READONLY as well as
  // for SQLITE_CANTOPEN.
  const struct {
    std::string file;
    std::string why;
  } cases[] = {
      {"ro/new.db", cant_open + "the file does not exist and its folder " + dir.file("ro") +
                        " is not writable by this process, so a new store cannot be made there"},
      {"a-folder", cant_open + "it is a folder, not a file"},
      {"locked.db", "attempt to write a readonly database: the file is not writable by this process"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_failure_seen_unprivileged(dir.file(c.file)),
              "storage error: cannot open the SQLite store " + dir.file(c.file) + ": " + c.why)
        << c.file;
  }
  // Entries cannot be deleted from a folder that lacks write permission, so the owner's rights are
  // restored before the test ends.
  fs::permissions(dir.file("ro"), fs::perms::owner_all);
}

// A write the disk fails, as SQLite itself reports it (SQLITE_IOERR_WRITE
// at the commit): the operation fails with SQLite's words, the connection
// is not judged broken and the write is not made again, nothing of it is
// stored, and the next operation works, on the same pooled connection.
TEST(SqliteStorageTest, AWriteTheDiskFailsIsNotTakenForABrokenConnection) {
  testing::SqliteTestStore h(1);
  h.fail_write_step(1, conformance::StepFault::Failed);
  auto failed = h.store().enqueue_batch({testing::request("a"), testing::request("b")});
  ASSERT_FALSE(failed) << "the failed commit was made again";
  // Zero faults left over proves that the planted fault was really met.
  EXPECT_EQ(h.unfired_faults(), 0u);
  EXPECT_NE(failed.error().text().find("disk I/O error"), std::string::npos) << failed.error().message();
  // The extended code is kept whole: SQLITE_IOERR_WRITE is 10 + 3 * 256 = 778, so a comparison
  // with plain SQLITE_IOERR, 10, would need the low byte only.
  EXPECT_EQ(failed.error().driver_code(), SQLITE_IOERR_WRITE);
  EXPECT_EQ(failed.error().store_condition(), StoreCondition{.unavailable = true});
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM jobs"), 0);
  auto next = h.store().enqueue({testing::request("c")});
  ASSERT_TRUE(next) << next.error().message();
  // Exactly one row: the two jobs of the failed batch must not turn up along with the next commit.
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM jobs"), 1);
}

TEST(SqliteStorageTest, CopiesShareThePool) {
  TempDir dir;
  SqliteStorage a = open_store(dir.file("w.db"));
  SqliteStorage b = a;
  // Equal addresses mean one pool object, so the copy has opened no connections of its own.
  EXPECT_EQ(&a.pool(), &b.pool());
}

}  // namespace
}  // namespace tarvon
