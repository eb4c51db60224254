// Unique enqueue: one live job per key and namespace, the holder answered
// back, batches and racing writers: the same on every store.
#include <set>
#include <string>
#include <vector>

#include "core/storage/conformance/enqueue_requests.h"
#include "core/base/clock.h"
#include "core/storage/conformance/store_harness.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/racers.h"

namespace tarvon::conformance {
namespace {

EnqueueRequest keyed(const std::string& key, std::optional<std::string> ns = std::nullopt) {
  EnqueueRequest r = request("task", std::move(ns));
  r.unique_key = key;
  return r;
}

TEST_P(UniqueConformance, UniqueSecondEnqueueReturnsTheHolder) {
  auto first = store().enqueue_unique({keyed("k")});
  auto second = store().enqueue_unique({keyed("k")});
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->front().already_existed);
  EXPECT_TRUE(second->front().already_existed);
  EXPECT_EQ(second->front().job.id, first->front().job.id);
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 1);
}

TEST_P(UniqueConformance, UniqueKeysAreScopedByNamespace) {
  for (const auto& ns : {std::optional<std::string>(), std::optional<std::string>("a"),
                         std::optional<std::string>("b")}) {
    auto out = store().enqueue_unique({keyed("k", ns)});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_FALSE(out->front().already_existed);
  }
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 3);
}

// A holder that finished (still live, not yet archived) no longer holds
// its key.
TEST_P(UniqueConformance, UniqueFinishedHolderFreesTheKey) {
  Job done = testing::pending_job("finished");
  done.unique_key = "k";
  done.status = JobStatus::Complete;
  done.completed_at = 1;
  h().put_job(done);
  auto second = store().enqueue_unique({keyed("k")});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->front().already_existed);
  EXPECT_NE(second->front().job.id, "finished");
}

TEST_P(UniqueConformance, UniqueHolderIsReturnedEvenWhenTheDependenciesAreDead) {
  Job dead = testing::pending_job("dead");
  dead.status = JobStatus::Dead;
  h().put_job(dead);
  ASSERT_TRUE(store().enqueue_unique({keyed("k")}));
  EnqueueRequest r = keyed("k");
  r.depends_on = {"dead"};
  auto out = store().enqueue_unique({r});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->front().already_existed);
  r.unique_key = "other";
  auto refused = store().enqueue_unique({r});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::DependencyNotFound);
}

TEST_P(UniqueConformance, UniqueBatchWithTheSameKeyTwiceGivesOneJob) {
  auto out = store().enqueue_unique_batch({keyed("k"), request(), keyed("k")});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_FALSE((*out)[0].already_existed);
  EXPECT_FALSE((*out)[1].already_existed);
  EXPECT_TRUE((*out)[2].already_existed);
  EXPECT_EQ((*out)[2].job.id, (*out)[0].job.id);
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 2);
}

TEST_P(UniqueConformance, UniqueBatchWithARefusedDependencyStoresNothing) {
  EnqueueRequest bad = keyed("b");
  bad.depends_on = {"missing"};
  auto out = store().enqueue_unique_batch({keyed("a"), bad});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CoreError::Kind::DependencyNotFound);
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 0);
}

// A plain batch refuses a key taken in its own namespace only (the
// refusal itself: EnqueueConformance.EnqueueBatchRefusedInALaterGroupStoresNothing).
TEST_P(UniqueConformance, UniquePlainBatchClashesOnlyWithinANamespace) {
  ASSERT_TRUE(store().enqueue_unique({keyed("k", "n")}));
  auto apart = store().enqueue_batch({keyed("k"), keyed("k", "x"), keyed("k", "y")});
  ASSERT_TRUE(apart) << apart.error().message();
  auto clash = store().enqueue_batch({keyed("k", "x")});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "unique key 'k' is held by live job " + (*apart)[1].id);
  auto twice = store().enqueue_batch({keyed("j", "x"), keyed("j", "y"), keyed("j", "x")});
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().message().ends_with(" of the same batch")) << twice.error().message();
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 4);
}

TEST_P(UniqueConformance, UniqueThreadsRacingForOneKeyGetOneJob) {
  const auto results =
      testing_support::results_of_racers(8, [&](int) { return store().clone().enqueue_unique({keyed("race")}); });
  std::set<std::string> ids;
  int inserted = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    ids.insert(r->front().job.id);
    inserted += r->front().already_existed ? 0 : 1;
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(inserted, 1);
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 1);
}

}  // namespace
}  // namespace tarvon::conformance
