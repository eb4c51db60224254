// A long dependency list on Redis: what the server does per call (no call
// carries more than one slice of the list), and dependencies that finish,
// die or are cancelled between the slices, made to happen there through the
// write-step seam, which is asked before each slice. The answers a long
// list gets are the same on every store (the conformance suite).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/uuid7.h"
#include "core/storage/redis/jobs/enqueue/redis_dependency_links.h"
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
  // `stop_at`: the step whose fault answers an error (0: none), as a
  // process killed there would stop.
  void before_steps(std::function<void(int, RedisStorage&)> at_step, int stop_at = 0) {
    other_ = open_store();
    ASSERT_TRUE(other_);
    steps_ = 0;
    // The store asks a copy of the fault each time: the count lives here.
    store_->set_write_fault([this, at_step, stop_at](int64_t) -> std::optional<RedisError> {
      const int step = ++steps_;
      at_step(step, *other_);
      if (step == stop_at) return RedisError{RedisError::Kind::Eof, "killed by the test", 0};
      return std::nullopt;
    });
  }
  bool exists(const std::string& key) { return run({"EXISTS", key}).integer() == 1; }
  int64_t pttl(const std::string& key) { return run({"PTTL", key}).integer(); }

  std::optional<RedisStorage> other_;
  int steps_ = 0;
};

// The three enqueues that store a job linked ahead: the plain transaction,
// and the unique and debounced scripts.
enum class Path { Plain, Unique, Debounced };

const char* path_name(Path p) {
  switch (p) {
    case Path::Plain: return "plain";
    case Path::Unique: return "unique";
    case Path::Debounced: return "debounced";
  }
  return "?";
}

// Enqueues a job on "fan_in" with id `id` and `deps` by `path`; the
// debounced one is due a millisecond after it was created.
Result<Job> enqueue_by(const RedisStorage& store, Path path, const std::string& id,
                       const std::vector<std::string>& deps) {
  EnqueueRequest r = on_queue("fan_in");
  r.id = id;
  r.depends_on = deps;
  if (path == Path::Plain) return store.enqueue(r);
  if (path == Path::Unique) {
    r.unique_key = "key-" + id;
    auto got = store.enqueue_unique(r);
    if (!got) return fail(std::move(got.error()));
    return std::move(got->job);
  }
  r.debounce_key = "group-" + id;
  DebounceOptions o;
  o.window_ms = 1;
  o.max_wait_ms = 1;
  return store.enqueue_debounced(r, o);
}

// The write step that stores the job: after the one slice that links its
// dependencies, itself after the debounced enqueue's target lookup.
int store_step(Path p) { return p == Path::Debounced ? 3 : 2; }

// Waits until `job` is due (the debounced one is, a millisecond on).
void wait_until_due(const Job& job) {
  while (now_unix_ms() <= job.scheduled_at) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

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
  EXPECT_EQ(steps, 5);  // three slices, the step that stores the job, the settle pass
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
  EXPECT_EQ(steps_, 4);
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

// A process killed right after the step that stored the job (the settle
// pass never runs) strands nothing: the store step took the linking mark
// out, so a job whose dependencies all completed while it was linked is
// claimable at once, and one still waiting is released by its last
// dependency's completion.
TEST_F(RedisDependencyLinksTest, AKillAfterTheStoreStepLeavesTheJobClaimable) {
  for (Path path : {Path::Plain, Path::Unique, Path::Debounced}) {
    for (bool all_done : {true, false}) {
      SCOPED_TRACE(std::string(path_name(path)) + (all_done ? " all done" : " one left"));
      const std::vector<std::string> deps = running_deps(store(), kWatchedDependencyLimit + 6);
      const std::vector<std::string> first(deps.begin(), deps.end() - 1);
      // One slice links, then the job is stored, then the settle pass.
      const int stored = store_step(path);
      before_steps([&](int step, RedisStorage& other) {
        if (step == stored) complete(other, all_done ? deps : first);
      }, stored + 1);
      const std::string id = new_uuid7();
      auto job = enqueue_by(store(), path, id, deps);
      store().set_write_fault(nullptr);
      ASSERT_TRUE(job) << job.error().message();
      ASSERT_EQ(job->id, id);
      EXPECT_EQ(steps_, stored + 1);
      wait_until_due(*job);
      if (!all_done) {
        EXPECT_EQ(run({"SMEMBERS", keys().job_blocked_by(id)}).size(), 1u);
        EXPECT_TRUE(claim_ids(store(), "fan_in").empty());
        complete(store(), {deps.back()});
      }
      EXPECT_FALSE(exists(keys().job_blocked_by(id)));
      EXPECT_EQ(claim_ids(store(), "fan_in"), std::vector<std::string>{id});
    }
  }
}

// The sets a job linked ahead owns expire until the step that stores it:
// a process killed before that step leaves them for a while only; the
// store step makes them lasting.
TEST_F(RedisDependencyLinksTest, TheSetsOfAJobLinkedAheadExpireUntilItIsStored) {
  for (Path path : {Path::Plain, Path::Unique, Path::Debounced}) {
    SCOPED_TRACE(path_name(path));
    const std::vector<std::string> deps = running_deps(store(), kWatchedDependencyLimit + 6);
    const std::string id = new_uuid7();
    std::vector<int64_t> before_store;
    const int stored = store_step(path);
    before_steps([&](int step, RedisStorage&) {
      if (step != stored) return;
      before_store = {pttl(keys().job_blocked_by(id)), pttl(keys().job_depends_on(id))};
    });
    auto job = enqueue_by(store(), path, id, deps);
    store().set_write_fault(nullptr);
    ASSERT_TRUE(job) << job.error().message();
    ASSERT_EQ(before_store.size(), 2u);
    for (int64_t ms : before_store) {
      EXPECT_GT(ms, 0);
      EXPECT_LE(ms, kLinkedAheadLifetimeSeconds * 1000);
    }
    EXPECT_EQ(run({"SISMEMBER", keys().job_dependents(deps[0]), id}).integer(), 1);  // the edge was there
    EXPECT_EQ(pttl(keys().job_blocked_by(id)), -1);
    EXPECT_EQ(pttl(keys().job_depends_on(id)), -1);
    EXPECT_EQ(run({"SCARD", keys().job_blocked_by(id)}).integer(), static_cast<int64_t>(deps.size()));
    auto listed = store().get_dependents(deps[0], std::nullopt);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(*listed, std::vector<std::string>{id});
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
