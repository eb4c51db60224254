// A long dependency list on Redis: what the server does per call (no call
// carries more than one slice of the list), and dependencies that finish,
// die or are cancelled between the slices, made to happen there through the
// write-step seam, which is asked before each slice. The answers a long
// list gets are the same on every store (the conformance suite).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/uuid7.h"
#include "core/storage/redis/redis_dependency_links.h"
#include "core/storage/redis/redis_storage.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/redis_store_fixture.h"
#include "core/testing/redis_test_db.h"
#include "core/testing/test_support.h"

namespace tarvon {
namespace {

using testing_support::OwnRedisServer;

constexpr size_t kSlice = kDependencyLinkSlice;

EnqueueRequest on_queue(const std::string& queue) { return testing::request("task", std::nullopt, queue); }

// `n` jobs on queue "deps", claimed (running: each one a dependency the
// new job waits for), in enqueue order.
std::vector<std::string> running_deps(const RedisStorage& store, size_t n) {
  std::vector<std::string> ids;
  for (size_t from = 0; from < n; from += kSlice) {
    std::vector<EnqueueRequest> rs(std::min(kSlice, n - from), on_queue("deps"));
    auto jobs = store.enqueue_batch(rs);
    EXPECT_TRUE(jobs) << jobs.error().message();
    if (!jobs) return ids;
    for (const Job& j : *jobs) ids.push_back(j.id);
  }
  size_t claimed = 0;
  while (claimed < n) {
    auto got = store.claim_due_jobs({"deps"}, now_unix_ms(), std::nullopt, static_cast<uint32_t>(kSlice), {},
                                    std::string("w1"));
    EXPECT_TRUE(got) << got.error().message();
    if (!got || got->claimed.empty()) break;
    claimed += got->claimed.size();
  }
  EXPECT_EQ(claimed, n);
  return ids;
}

std::vector<std::string> claim_ids(const RedisStorage& store, const std::string& queue) {
  auto got = store.claim_due_jobs({queue}, now_unix_ms(), std::nullopt, 10, {}, std::string("w2"));
  EXPECT_TRUE(got) << got.error().message();
  std::vector<std::string> ids;
  if (got) {
    for (const Job& c : got->claimed) ids.push_back(c.id);
  }
  return ids;
}

void complete(const RedisStorage& store, const std::vector<std::string>& ids) {
  std::vector<JobCompletion> done;
  for (const std::string& id : ids) done.push_back(JobCompletion{id, "task", std::nullopt, 1});
  auto ok = store.complete_jobs(done, std::nullopt);
  ASSERT_TRUE(ok) << ok.error().message();
}

class RedisDependencyLinksTest : public testing_support::RedisStoreTest {
 protected:
  // Arms the seam: `at_step(n)` runs before the n-th write step from now
  // (1: the first slice), on a store of its own, so that what it does is
  // not asked of the seam again.
  void before_steps(std::function<void(int, RedisStorage&)> at_step) {
    other_ = open_store();
    ASSERT_TRUE(other_);
    steps_ = 0;
    // The store asks a copy of the fault each time: the count lives here.
    store_->set_write_fault([this, at_step](int64_t) -> std::optional<RedisError> {
      at_step(++steps_, *other_);
      return std::nullopt;
    });
  }
  bool exists(const std::string& key) { return run({"EXISTS", key}).integer() == 1; }

  std::optional<RedisStorage> other_;
  int steps_ = 0;
};

// A dependency that completes after its slice was linked releases the job
// when it is the last; one that completed before its slice counts as
// finished; until the last slice is linked the job is nowhere a claim looks.
TEST_F(RedisDependencyLinksTest, DependenciesCompletingBetweenSlicesNeverHoldTheJob) {
  const std::vector<std::string> deps = running_deps(store(), 3 * kSlice);
  const std::string linked_early = deps[1];           // in the first slice
  const std::string linked_late = deps[2 * kSlice + 1];  // in the third
  int steps = 0;
  std::vector<std::string> claimed_meanwhile;
  before_steps([&](int step, RedisStorage& other) {
    steps = step;
    if (step == 2) complete(other, {linked_early, linked_late});
    if (step == 3) claimed_meanwhile = claim_ids(other, "fan_in");
  });
  EnqueueRequest r = on_queue("fan_in");
  r.depends_on = deps;
  auto job = store().enqueue(r);
  store().set_write_fault(nullptr);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(steps, 4);  // three slices, then the step that stores the job
  EXPECT_TRUE(claimed_meanwhile.empty());
  const std::string waits = keys().job_blocked_by(job->id);
  EXPECT_EQ(run({"SCARD", waits}).integer(), static_cast<int64_t>(deps.size() - 2));
  EXPECT_EQ(run({"SISMEMBER", waits, linked_early}).integer(), 0);
  EXPECT_EQ(run({"SISMEMBER", waits, linked_late}).integer(), 0);
  EXPECT_EQ(run({"SCARD", keys().job_depends_on(job->id)}).integer(), static_cast<int64_t>(deps.size()));

  std::vector<std::string> rest;
  for (const std::string& d : deps) {
    if (d != linked_early && d != linked_late) rest.push_back(d);
  }
  complete(store(), std::vector<std::string>(rest.begin(), rest.end() - 1));
  EXPECT_TRUE(claim_ids(store(), "fan_in").empty());
  complete(store(), {rest.back()});
  EXPECT_EQ(claim_ids(store(), "fan_in"), std::vector<std::string>{job->id});
}

// Every dependency completes after its slice was linked, before the job is
// stored: no release could place a job that did not exist yet, so the step
// after the store places it, claimable at once.
TEST_F(RedisDependencyLinksTest, AJobWhoseDependenciesAllCompletedWhileLinkingIsClaimableAtOnce) {
  const std::vector<std::string> deps = running_deps(store(), 2 * kSlice);
  before_steps([&](int step, RedisStorage& other) {
    if (step == 3) complete(other, deps);  // after both slices, before the store step
  });
  EnqueueRequest r = on_queue("fan_in");
  r.depends_on = deps;
  auto job = store().enqueue(r);
  store().set_write_fault(nullptr);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(steps_, 3);
  EXPECT_FALSE(exists(keys().job_blocked_by(job->id)));
  EXPECT_EQ(claim_ids(store(), "fan_in"), std::vector<std::string>{job->id});
}

// A dependency that dies or is cancelled after its slice was linked, before
// the job is stored, finds no job to cancel: the job is cancelled once
// stored, as that cascade would have done. One that dies before its slice
// refuses the enqueue, and the slices already linked are taken back.
TEST_F(RedisDependencyLinksTest, DependenciesEndingBetweenSlicesCancelOrRefuseTheJob) {
  struct Case {
    const char* name;
    size_t victim;  // index of the dependency that ends at the second step
    bool dead;      // dead-lettered, else cancelled
    const char* error;  // the job's, or nullptr for a refused enqueue
  };
  const Case cases[] = {
      {"dead_after_its_slice", 3, true, "dependency failed: "},
      {"cancelled_after_its_slice", 4, false, "dependency cancelled: "},
      {"dead_before_its_slice", 2 * kSlice + 3, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> deps = running_deps(store(), 3 * kSlice);
    const std::string victim = deps[c.victim];
    before_steps([&](int step, RedisStorage& other) {
      if (step != 2) return;
      if (c.dead) {
        auto job = other.get_job(victim, std::nullopt);
        ASSERT_TRUE(job && *job);
        ASSERT_TRUE(other.move_to_dead_letter(**job, "boom", std::nullopt, false));
      } else {
        ASSERT_TRUE(other.mark_job_cancelled(victim, std::nullopt));
      }
    });
    EnqueueRequest r = on_queue("fan_in");
    r.id = new_uuid7();
    r.depends_on = deps;
    auto job = store().enqueue(r);
    store().set_write_fault(nullptr);
    if (c.error == nullptr) {
      ASSERT_FALSE(job);
      EXPECT_EQ(job.error().kind(), CoreError::Kind::DependencyNotFound);
      EXPECT_EQ(job.error().message(), "dependency not found: job " + victim + " is missing, dead or cancelled");
      EXPECT_FALSE(exists(keys().job(*r.id)));
      for (const std::string& key : {keys().job_depends_on(*r.id), keys().job_blocked_by(*r.id),
                                     keys().job_dependents(deps[0]), keys().job_dependents(deps[kSlice])}) {
        EXPECT_FALSE(exists(key)) << key;
      }
      continue;
    }
    ASSERT_TRUE(job) << job.error().message();
    auto ended = store().get_job(job->id, std::nullopt);
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->status, JobStatus::Cancelled);
    EXPECT_EQ((*ended)->error, c.error + victim);
    EXPECT_TRUE(claim_ids(store(), "fan_in").empty());
  }
}

// The server's calls for a long list: none carries more than one slice of
// it (the old single step WATCHed two keys per dependency), each runs in a
// time bounded by its slice, and the job waits for its dependencies. The
// server is the test's own, so its slow log holds this enqueue's calls
// only; the time bound is generous, far above one slice's work and far
// below what one step over the whole list took.
TEST(RedisDependencyLinksServerTest, NoCallOfALongEnqueueCarriesMoreThanOneSlice) {
  auto server = OwnRedisServer::start();
  ASSERT_TRUE(server) << server.error();
  auto opened = RedisStorage::open("unix://" + (*server)->socket_path(), std::string(kRedisKeyPrefix));
  ASSERT_TRUE(opened) << opened.error().message();
  const RedisStorage& store = *opened;
  auto admin = RedisConn::open((*server)->settings(), RedisTimeouts{});
  ASSERT_TRUE(admin);
  constexpr size_t kDeps = 10 * kSlice;
  const std::vector<std::string> deps = running_deps(store, kDeps);
  ASSERT_EQ(deps.size(), kDeps);
  ASSERT_TRUE(admin->command({"CONFIG", "SET", "slowlog-log-slower-than", "0"}));
  ASSERT_TRUE(admin->command({"CONFIG", "SET", "slowlog-max-len", "100000"}));
  ASSERT_TRUE(admin->command({"SLOWLOG", "RESET"}));
  EnqueueRequest r = on_queue("fan_in");
  r.depends_on = deps;
  auto job = store.enqueue(r);
  ASSERT_TRUE(job) << job.error().message();
  auto log = admin->command({"SLOWLOG", "GET", "-1"});
  ASSERT_TRUE(log);
  ASSERT_GT(log->size(), 20u);  // the slices of linking and settling at least
  size_t most_args = 0;
  int64_t longest_us = 0;
  std::string widest;
  for (size_t i = 0; i < log->size(); ++i) {
    const ReplyView e = log->at(i);
    const ReplyView args = e.at(3);
    const std::string name(args.at(0).text());
    if (name == "SLOWLOG" || name == "CONFIG") continue;
    size_t n = args.size();
    // A long call shows its first arguments and "... (<k> more arguments)".
    const std::string last(args.at(args.size() - 1).text());
    if (last.starts_with("... (")) n = args.size() - 1 + std::stoul(last.substr(5));
    if (n > most_args) {
      most_args = n;
      widest = name;
    }
    longest_us = std::max<int64_t>(longest_us, e.at(2).integer());
  }
  EXPECT_LE(most_args, kSlice + 16) << widest;
  EXPECT_LT(longest_us, 1'000'000);
  auto waits = admin->command({"SCARD", opened->keys().job_blocked_by(job->id)});
  ASSERT_TRUE(waits);
  EXPECT_EQ(waits->integer(), static_cast<int64_t>(kDeps));
}

}  // namespace
}  // namespace tarvon
