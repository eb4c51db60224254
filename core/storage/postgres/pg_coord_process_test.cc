// Eight processes, each with its own connection, racing for one named lock
// on PostgreSQL over many rounds: at no moment do two of them hold it (the
// race and its check are in lock_race.h). Needs TARVON_TEST_PG_URL; skips
// without it, except where servers are required.
#include <gtest/gtest.h>

#include <string>

#include "core/storage/postgres/postgres_storage.h"
#include "core/testing/lock_race.h"
#include "core/testing/store_fixture.h"
#include "core/testing/test_support.h"

namespace tarvon {
namespace {

using testing::PgStoreFixture;

class PgLockProcessRaceTest : public PgStoreFixture<::testing::Test, 1> {
 protected:
  void SetUp() override {
    // Migrated here, then closed: the racers are forked from a process that
    // holds no connection.
    ASSERT_NO_FATAL_FAILURE(PgStoreFixture::SetUp());
    if (IsSkipped()) return;
    close_store();
  }
};

TEST_F(PgLockProcessRaceTest, EightProcessesRacingForOneLockNeverHoldItTogether) {
  // Each racer opens its connection, then waits for the release that frees
  // them all at once.
  const std::string url = this->url();
  testing_support::expect_lock_held_in_turn(testing_support::run_store_processes(
      testing_support::kLockRacers, [&] { return PostgresStorage::open(url, 1, schema_, false); },
      testing_support::race_for_lock<PostgresStorage>));
}

}  // namespace
}  // namespace tarvon
