// The layout marker this build writes, and the upkeep of a key space where
// jobs that ended under an older build left their marks beside them:
// members of jobs:cancel_requested and unique-key entries naming jobs no
// longer pending or running go; those of live jobs, and keys of another
// family, stay.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/keys/redis_keys.h"
#include "core/storage/redis/upgrade/redis_upgrade.h"
#include "core/storage/redis/redis_storage.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/redis_store_fixture.h"

namespace tarvon {
namespace {


std::set<std::string> set_of(RedisReply r) {
  std::set<std::string> out;
  for (size_t i = 0; i < r.size(); ++i) out.emplace(r.at(i).text());
  return out;
}

// The marks an older build leaves as its jobs end, staged beside one live
// flagged job and one live keyed job (whose entry's holder is `live_id`).
class RedisEndedMarksUpgradeTest : public testing_support::RedisStoreTest {
 protected:
  void stage_left_marks() {
    const RedisKeys& k = keys();
    Job running = testing::running_job("run");
    running.cancel_requested = true;
    EnqueueRequest keyed = testing::request();
    keyed.unique_key = "live";
    auto stored = store().enqueue_unique(keyed);
    ASSERT_TRUE(stored) << stored.error().message();
    live_id = stored->job.id;
    transaction({{"SET", k.job("run"), write_job_fields(running)}, {"SADD", k.status_set(JobStatus::Running), "run"}});
    const std::string gone = "0190a3b4-0000-7000-8000-0000000000e1";
    transaction({{"SADD", k.cancel_requested(), "run", "archived-one", gone},
                 {"SET", k.archived("archived-one"), "{}"},
                 {"SET", k.unique_key(std::nullopt, "ended"), gone},
                 {"SET", k.unique_key(std::string("n"), "ended"), "archived-one"}});
  }

  void expect_only_live_marks() {
    const RedisKeys& k = keys();
    EXPECT_EQ(set_of(run({"SMEMBERS", k.cancel_requested()})), std::set<std::string>{"run"});
    EXPECT_EQ(run({"EXISTS", k.unique_key(std::nullopt, "ended")}).integer(), 0);
    EXPECT_EQ(run({"EXISTS", k.unique_key(std::string("n"), "ended")}).integer(), 0);
    EXPECT_EQ(run({"GET", k.unique_key(std::nullopt, "live")}).text(), live_id);
    EXPECT_EQ(run({"EXISTS", k.archived("archived-one")}).integer(), 1);
  }

  std::string live_id;
};

// The previous release reads marker 4; this build writes it, and marks a
// store marked 5 (the same layout) back.
TEST_F(RedisEndedMarksUpgradeTest, TheStoreIsMarkedWithTheVersionThePreviousReleaseReads) {
  const RedisKeys& k = keys();
  for (const char* marker : {"4", "5"}) {
    SCOPED_TRACE(marker);
    run({"SET", k.keyspace_version(), marker});
    ASSERT_TRUE(open_store());
    EXPECT_EQ(run({"GET", k.keyspace_version()}).text(), "4");
  }
  EXPECT_EQ(kRedisKeyspaceVersion, 4);
}

// The open leaves the marks an older build left, with its upkeep's lease
// free as held: it answers without the scan of the key space that finds
// them. The retention pass removes them: the cancel flags at every pass,
// the unique-key entries at the first pass after the sweep's rest (here
// let go as ten minutes would), so that marks left again while this build
// runs (an older process of the same fleet) go too.
TEST_F(RedisEndedMarksUpgradeTest, TheRetentionPassRemovesTheMarksOfEndedJobsAndTheOpenLeavesThem) {
  const RedisKeys& k = keys();
  run({"SET", k.keyspace_version(), "4"});
  ASSERT_NO_FATAL_FAILURE(stage_left_marks());
  const std::set<std::string> staged_flags = set_of(run({"SMEMBERS", k.cancel_requested()}));
  for (bool lease_free : {true, false}) {
    SCOPED_TRACE(lease_free ? "upkeep lease free" : "upkeep lease held");
    if (lease_free) run({"DEL", k.keyspace_upkeep()});
    ASSERT_TRUE(open_store());
    EXPECT_EQ(run({"EXISTS", k.keyspace_upkeep()}).integer(), 1);
    EXPECT_EQ(set_of(run({"SMEMBERS", k.cancel_requested()})), staged_flags);
    EXPECT_EQ(run({"EXISTS", k.unique_key(std::nullopt, "ended")}).integer(), 1);
    EXPECT_EQ(run({"EXISTS", k.unique_key(std::string("n"), "ended")}).integer(), 1);
  }
  auto store = open_store();
  ASSERT_TRUE(store);
  auto purged = store->purge_completed_with_ttl(std::nullopt);
  ASSERT_TRUE(purged) << purged.error().message();
  expect_only_live_marks();

  transaction({{"SADD", k.cancel_requested(), "archived-one"},
               {"SET", k.unique_key(std::nullopt, "ended"), "archived-one"}});
  purged = store->purge_completed_with_ttl(std::nullopt);
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_EQ(set_of(run({"SMEMBERS", k.cancel_requested()})), std::set<std::string>{"run"});
  EXPECT_EQ(run({"EXISTS", k.unique_key(std::nullopt, "ended")}).integer(), 1);
  run({"DEL", k.unique_sweep()});
  purged = store->purge_completed_with_ttl(std::nullopt);
  ASSERT_TRUE(purged) << purged.error().message();
  expect_only_live_marks();
  EXPECT_EQ(run({"EXISTS", k.unique_sweep()}).integer(), 1);
}

}  // namespace
}  // namespace tarvon
