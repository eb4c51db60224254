/*
 * Exercises the front against real SQLite files, with a new store in its own temporary directory
 * for each test. Stores open through open_storage, either migrated at once or left without a
 * schema for the tests that need that state. The tests then check migration and the contract
 * floor, what clones share, when a ready job wakes the dispatcher, and that archiving reaches the
 * backend. Where the front cannot produce a state, sqlite_backend gives access to the connection
 * underneath.
 */
#include "core/storage/storage.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/migrations/job_migrations.h"
#include "core/testing/test_support.h"
#include "core/base/notify.h"
#include "core/storage/contract.h"
#include "core/storage/wake.h"
#include "core/storage/sqlite/sqlite_storage.h"
#include "core/base/clock.h"

namespace tarvon {
namespace {

using std::chrono::milliseconds;
using testing_support::TempDir;

// A function that returns a value cannot use ASSERT_TRUE, which returns void on failure, hence
// EXPECT_TRUE with the store's message.
Storage open_storage(const std::string& path, bool migrate = true) {
  auto store = SqliteStorage::open(path, 8, migrate);
  EXPECT_TRUE(store) << store.error().message();
  return sqlite_front(*store);
}

// One store goes through several floors in turn. A floor of 2 passes, spaces around it included,
// and 3 is refused, so this build's contract is 2; the text 2.0 is no valid floor and gives
// Config, not ContractTooOld.
TEST(StorageTest, MigrateReportsThenChecksTheContractFloor) {
  TempDir dir;
  Storage storage = open_storage(dir.file("s.db"), false);
  auto first = storage.migrate();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->applied.size(), list_migrations().size());

  ASSERT_TRUE(storage.set_setting(kContractFloorKey, " 2 "));
  auto passes = storage.migrate();
  ASSERT_TRUE(passes) << passes.error().message();
  // The first call applied every migration, so the second has only the floor left to check.
  EXPECT_TRUE(passes->applied.empty());

  ASSERT_TRUE(storage.set_setting(kContractFloorKey, "3"));
  auto refused = storage.migrate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::ContractTooOld);
  EXPECT_EQ(storage.check_storage_contract().error().kind(), CoreError::Kind::ContractTooOld);

  ASSERT_TRUE(storage.set_setting(kContractFloorKey, "2.0"));
  EXPECT_EQ(storage.migrate().error().kind(), CoreError::Kind::Config);
  EXPECT_TRUE(storage.is_migrated().value());
}

TEST(StorageTest, ContractCheckOnAFreshStorePasses) {
  TempDir dir;
  Storage storage = open_storage(dir.file("c.db"));
  EXPECT_TRUE(storage.check_storage_contract());
}

// A failed read must not pass for an unset floor, which would let the check succeed on a store
// without a schema.
TEST(StorageTest, ContractReadErrorIsReturnedUnchanged) {
  TempDir dir;
  Storage storage = open_storage(dir.file("u.db"), false);  // no dashboard_settings table yet
  auto r = storage.check_storage_contract();
  ASSERT_TRUE(testing_support::failed_with(r, CoreError::Kind::Storage, "no such table"));
}

TEST(StorageTest, ClonesShareStoreAndWakeState) {
  TempDir dir;
  Storage storage = open_storage(dir.file("k.db"));
  Storage clone = storage.clone();
  ASSERT_TRUE(clone.set_setting("k", "v"));
  EXPECT_EQ(storage.get_setting("k").value(), std::optional<std::string>("v"));
  ASSERT_NE(sqlite_backend(storage), nullptr);
  // Addresses are compared because equal contents would not prove that both handles use the same
  // object.
  EXPECT_EQ(&storage.wake_hint(), &clone.wake_hint());
  EXPECT_EQ(&storage.quota_cache(), &clone.quota_cache());
  EXPECT_EQ(&sqlite_backend(storage)->pool(), &sqlite_backend(clone)->pool());
}

TEST(StorageTest, NotifyJobReadyWakesOnlyForDueJobs) {
  TempDir dir;
  Storage storage = open_storage(dir.file("n.db"));
  const Storage& s = storage;
  // The job is due 60 seconds ahead, so neither a notification nor a due time may be left behind.
  storage.notify_job_ready(std::nullopt, "default", now_unix_ms() + 60'000);
  EXPECT_FALSE(s.dispatch_notify().wait_for(milliseconds(0)));
  auto idle = s.wake_hint().take();
  EXPECT_FALSE(idle.due_now);
  EXPECT_TRUE(idle.due_times.empty());

  storage.notify_job_ready(std::string("ns"), "default", now_unix_ms());
  EXPECT_TRUE(s.dispatch_notify().wait_for(milliseconds(0)));
  EXPECT_FALSE(s.dispatch_notify().wait_for(milliseconds(0)));
  auto woken = s.wake_hint().take();
  EXPECT_TRUE(woken.due_now);
  EXPECT_TRUE(woken.due_times.empty());
}

// The row is inserted with completed_at 5 to test the exact boundary: a cutoff of 5 leaves the job
// live, since 5 is not before 5, and a cutoff of 6 archives it.
TEST(StorageTest, ArchiveDispatchesToTheBackend) {
  TempDir dir;
  Storage storage = open_storage(dir.file("a.db"));
  auto r = sqlite_backend(storage)->with_connection([](PooledConn& c) {
    return c.conn.exec(
        "INSERT INTO jobs (id, task_name, payload, status, created_at, scheduled_at, completed_at) "
        "VALUES ('j', 't', x'', 2, 1, 1, 5)");
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(storage.archive_old_jobs(5).value(), 0u);
  EXPECT_EQ(storage.archive_old_jobs(6).value(), 1u);
}

}  // namespace
}  // namespace tarvon
