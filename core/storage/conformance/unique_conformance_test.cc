// Unique enqueue: one live job per key and namespace, the holder answered
// back, batches and racing writers: the same on every store.
#include <algorithm>
#include <functional>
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

// Checks that a store keeps at most one live job per unique key and namespace, whichever way the
// job arrives or ends. The tests enqueue keyed requests through store(), then compare the answers
// (the already_existed flag, the job id, the refusal text) with what the harness h() finds stored.
// Both sides matter, because a store could name the right holder and still write an extra record.
// Keys repeat freely from test to test, and the exact record counts assume that each test starts
// with no jobs.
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
  // A request without a namespace is a scope of its own, so the same key is free three times: in
  // none, in "a" and in "b".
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
  // The finished job is put in directly with its key still set, so the enqueue below must not be
  // turned away by a record that merely carries the key.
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

// The key lookup comes before the dependency check: a request that will not be stored has no need
// of valid dependencies.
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
  // The same request under a free key would need a new job, so now the dead dependency refuses it.
  // This shows that the success above came from the holder and not from a lenient dependency
  // check.
  r.unique_key = "other";
  auto refused = store().enqueue_unique({r});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::DependencyNotFound);
}

// The first request becomes the holder for the third within one call, so keys must be compared
// inside the batch as well as with stored jobs. Three requests give three answers in request order
// but two records.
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

// The valid request comes first, so a store that writes as it goes would leave "a" behind; the
// count of 0 demands all or nothing.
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
  // Index 1 is the job in "x". Naming the holder in "n" or "y" would mean the lookup ignored the
  // namespace.
  EXPECT_EQ(clash.error().message(), "unique key 'k' is held by live job " + (*apart)[1].id);
  // No stored job holds "j", so the refusal can only come from the first and third requests, which
  // share "x".
  auto twice = store().enqueue_batch({keyed("j", "x"), keyed("j", "y"), keyed("j", "x")});
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().message().ends_with(" of the same batch")) << twice.error().message();
  // One job from the first enqueue and three from the accepted batch; the two refused batches add
  // none.
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 4);
}

// The jobs each entry the store keeps for a unique key names are pending
// or running: a keyed job takes its entry with it on every road it ends
// by, and the key is free at once for a new job.
TEST_P(UniqueConformance, UniqueEntryEndsWithItsJobOnEveryRoad) {
  using End = std::function<Result<void>(const Storage&, const Job&)>;
  // Drops the value of a result and keeps its error, so calls with different return types fit the
  // one End signature.
  const auto done = [](auto r) -> Result<void> {
    if (!r) return fail(std::move(r.error()));
    return {};
  };
  // The job claimed (running) before `then` ends it.
  const auto claimed = [](End then) -> End {
    // Captures the step by copy, since the returned function outlives the parameter.
    return [then](const Storage& s, const Job& j) -> Result<void> {
      auto got = s.claim_due_jobs({j.queue}, now_unix_ms(), std::nullopt, 1, {}, std::string("w"));
      if (!got) return fail(std::move(got.error()));
      if (got->claimed.size() != 1) return fail(CoreError::other("the claim took no job"));
      // Passes on the job as the claim returned it, not the copy from the enqueue, which was taken
      // before it ran.
      return then(s, got->claimed.front());
    };
  };
  const struct Road {
    const char* name;
    End end;
  } roads[] = {
      {"cancelled", [&](const Storage& s, const Job& j) { return done(s.cancel_job(j.id, std::nullopt)); }},
      {"cancelled in a list", [&](const Storage& s, const Job& j) {
         return done(s.cancel_jobs(JobsCancel{.ids = {j.id}, .ns = std::nullopt, .reason = std::nullopt}));
       }},
      {"cancelled by request", [&](const Storage& s, const Job& j) { return s.mark_job_cancelled(j.id, std::nullopt); }},
      {"its queue purged", [&](const Storage& s, const Job& j) { return done(s.purge_queue(j.queue)); }},
      {"its task revoked", [&](const Storage& s, const Job& j) { return done(s.revoke_task(j.task_name)); }},
      {"expired", [&](const Storage& s, const Job& j) { return done(s.expire_pending_jobs(*j.expires_at + 1)); }},
      {"dead-lettered", [&](const Storage& s, const Job& j) {
         return done(s.move_to_dead_letter(j, "boom", std::nullopt, false));
       }},
      {"completed",
       claimed([&](const Storage& s, const Job& j) { return s.complete_job(j.id, std::nullopt, std::nullopt); })},
      {"dead-lettered while running", claimed([&](const Storage& s, const Job& j) {
         return done(s.move_to_dead_letter(j, "boom", std::nullopt, false));
       })},
      {"cancelled by request while running",
       claimed([&](const Storage& s, const Job& j) { return s.mark_job_cancelled(j.id, std::nullopt); })},
  };
  int n = 0;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    // Each road gets its own queue, task and keys (road 3 uses q3, t3 and k3-0 to k3-2), so
    // purging a queue or revoking a task cannot end the live jobs that earlier roads left.
    const std::string i = std::to_string(n++);
    std::vector<std::string> ended;
    for (int copy = 0; copy < 3; ++copy) {
      EnqueueRequest r = request("t" + i, std::nullopt, "q" + i);
      r.unique_key = "k" + i + "-" + std::to_string(copy);
      // An hour ahead, so the job is still valid for the roads that claim it. The expiry road
      // dereferences this field and passes a time one millisecond past it instead of waiting.
      r.expires_at = now_unix_ms() + 3'600'000;
      auto stored = store().enqueue_unique({r});
      ASSERT_TRUE(stored) << stored.error().message();
      ASSERT_FALSE(stored->front().already_existed);
      ended.push_back(stored->front().job.id);
      auto e = road.end(store(), stored->front().job);
      ASSERT_TRUE(e) << e.error().message();
      auto after = store().get_job(ended.back(), std::nullopt);
      ASSERT_TRUE(after);
      // A road may remove the job or keep it in an ended status; both pass.
      EXPECT_TRUE(!*after || ((*after)->status != JobStatus::Pending && (*after)->status != JobStatus::Running))
          << "the road left the job live";
    }
    // Looks for the ended ids instead of expecting an empty list, because replacement jobs from
    // earlier roads rightly keep their entries.
    for (const std::string& id : h().unique_entry_ids()) {
      EXPECT_EQ(std::count(ended.begin(), ended.end(), id), 0) << "the entry of ended job " << id << " is left";
    }
    EnqueueRequest again = request("t" + i, std::nullopt, "q" + i);
    again.unique_key = "k" + i + "-0";
    auto taken = store().enqueue_unique({again});
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_FALSE(taken->front().already_existed);
  }
  // A live keyed job keeps its entry.
  const std::vector<std::string> live = h().unique_entry_ids();
  // Each road left exactly one live job, its replacement, so a store that clears too many entries
  // fails here.
  EXPECT_EQ(live.size(), static_cast<size_t>(n));
}

// A plain batch whose keys span several of a store's write steps is
// refused by a key held outside it in any of them, with the holder named,
// and stores nothing; the unique batch answers that holder and stores the
// rest.
TEST_P(UniqueConformance, UniqueLongBatchMeetsAHeldKeyInAnyOfItsParts) {
  constexpr int kJobs = 2500;
  auto holder = store().enqueue_unique({keyed("k2400")});
  ASSERT_TRUE(holder) << holder.error().message();
  const std::string held_by = holder->front().job.id;
  std::vector<EnqueueRequest> batch;
  // Keys run from k0 to k2499, and only k2400, near the end, is already held.
  for (int i = 0; i < kJobs; ++i) batch.push_back(keyed("k" + std::to_string(i)));
  auto refused = store().enqueue_batch(batch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unique key 'k2400' is held by live job " + held_by);
  // Only the holder remains: the 2400 free keys ahead of the clash must leave nothing behind.
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 1);
  auto answered = store().enqueue_unique_batch(batch);
  ASSERT_TRUE(answered) << answered.error().message();
  ASSERT_EQ(answered->size(), static_cast<size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_EQ((*answered)[i].already_existed, i == 2400) << i;
  }
  EXPECT_EQ((*answered)[2400].job.id, held_by);
  // 2499 new jobs plus the earlier holder make 2500.
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), kJobs);
  // Jobs stored by the unique batch must block a plain batch too, again with the holder named.
  auto again = store().enqueue_batch({keyed("k17"), keyed("fresh")});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "unique key 'k17' is held by live job " + (*answered)[17].job.id);
}

TEST_P(UniqueConformance, UniqueThreadsRacingForOneKeyGetOneJob) {
  const auto results =
      testing_support::results_of_racers(8, [&](int) { return store().clone().enqueue_unique({keyed("race")}); });
  std::set<std::string> ids;
  int inserted = 0;
  for (const auto& r : results) {
    // Losing the race is no error: each of the eight racers must get an answer.
    ASSERT_TRUE(r) << r.error().message();
    ids.insert(r->front().job.id);
    inserted += r->front().already_existed ? 0 : 1;
  }
  // All eight answers name one job, and exactly one racer reports having created it.
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(inserted, 1);
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 1);
}

}  // namespace
}  // namespace tarvon::conformance
