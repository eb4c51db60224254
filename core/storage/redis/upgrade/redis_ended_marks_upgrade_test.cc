// The upgrade of a key space where jobs that ended under an earlier build
// left their marks beside them: members of jobs:cancel_requested and
// unique-key entries naming jobs no longer pending or running go; those of
// live jobs, and keys of another family, stay.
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

using RedisEndedMarksUpgradeTest = testing_support::RedisStoreTest;

std::set<std::string> set_of(RedisReply r) {
  std::set<std::string> out;
  for (size_t i = 0; i < r.size(); ++i) out.emplace(r.at(i).text());
  return out;
}

TEST_F(RedisEndedMarksUpgradeTest, AVersion4KeySpaceLosesTheMarksOfEndedJobs) {
  const RedisKeys& k = keys();
  // Live: one running and flagged, one pending and keyed.
  Job running = testing::running_job("run");
  running.cancel_requested = true;
  EnqueueRequest keyed = testing::request();
  keyed.unique_key = "live";
  auto stored = store().enqueue_unique(keyed);
  ASSERT_TRUE(stored) << stored.error().message();
  const std::string live_id = stored->job.id;
  transaction({{"SET", k.job("run"), write_job_fields(running)}, {"SADD", k.status_set(JobStatus::Running), "run"}});
  // Ended or gone: their marks, as an earlier build left them.
  const std::string gone = "0190a3b4-0000-7000-8000-0000000000e1";
  transaction({{"SADD", k.cancel_requested(), "run", "archived-one", gone},
               {"SET", k.archived("archived-one"), "{}"},
               {"SET", k.unique_key(std::nullopt, "ended"), gone},
               {"SET", k.unique_key(std::string("n"), "ended"), "archived-one"},
               {"SET", k.keyspace_version(), "4"}});
  ASSERT_TRUE(open_store());
  EXPECT_EQ(run({"GET", k.keyspace_version()}).text(), std::to_string(kRedisKeyspaceVersion));
  EXPECT_EQ(set_of(run({"SMEMBERS", k.cancel_requested()})), std::set<std::string>{"run"});
  EXPECT_EQ(run({"EXISTS", k.unique_key(std::nullopt, "ended")}).integer(), 0);
  EXPECT_EQ(run({"EXISTS", k.unique_key(std::string("n"), "ended")}).integer(), 0);
  EXPECT_EQ(run({"GET", k.unique_key(std::nullopt, "live")}).text(), live_id);
  EXPECT_EQ(run({"EXISTS", k.archived("archived-one")}).integer(), 1);
}

}  // namespace
}  // namespace tarvon
