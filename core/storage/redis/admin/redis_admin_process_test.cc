// Managing jobs on Redis while other processes run them, each process with a
// store and connections of its own on one logical database:
//   - progress updates racing retries and requeues of the same running jobs
//     never leave a job that the claim no longer finds (a progress write of a
//     whole document read before the retry would put "Running" back into a
//     job that is pending again);
//   - a revoked task racing four claiming workers never archives a job that
//     a worker holds: every job ends either claimed and running, or archived
//     as revoked.
// Needs TARVON_TEST_REDIS_URL; skips without it, except where servers are
// required.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/redis_storage.h"
#include "core/testing/redis_store_fixture.h"

namespace tarvon {
namespace {

using testing_support::kChildDone;
using testing_support::kChildStoreError;

testing_support::ChildExit report_failure(const char* what, const CoreError& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
  return kChildStoreError;
}

class RedisAdminProcessTest : public testing_support::RedisStoreTest {
 protected:
  std::vector<std::string> enqueue_jobs(int n, const std::string& queue, const std::string& task) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      EnqueueRequest r;
      r.task_name = task;
      r.queue = queue;
      r.payload = "p";
      r.scheduled_at = 1;
      r.max_retries = 5;
      auto job = store_->enqueue(r);
      EXPECT_TRUE(job) << job.error().message();
      if (job) ids.push_back(job->id);
    }
    return ids;
  }
};

// One process sends progress updates without pause while two others move
// the same jobs back to pending (one by requeue, one by retry) and claim
// them again, round after round. Afterwards every job is requeued once
// more: each must then be pending by its document and found by the claim.
TEST_F(RedisAdminProcessTest, ProgressRacingRetriesAndRequeuesLeavesEveryJobClaimable) {
  constexpr int kJobs = 200;
  constexpr int kCycles = 25;
  const std::vector<std::string> ids = enqueue_jobs(kJobs, "q", "t");
  auto claimed = store_->claim_due_jobs({"q"}, now_unix_ms(), std::nullopt, kJobs, {}, std::string("w1"));
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_EQ(claimed->claimed.size(), static_cast<size_t>(kJobs));
  const std::string cyclers_done = store_->keys().make_key({"test", "cyclers_done"});

  auto progress = [&](const RedisStorage& s) {
    auto lease = s.acquire_connection();
    if (!lease) return report_failure("acquire_connection", lease.error());
    for (uint32_t p = 0;; p = (p + 7) % 101) {
      auto done = lease->command({"GET", cyclers_done});
      if (done && done->text() == "2") return kChildDone;
      for (const std::string& id : ids) {
        auto r = s.update_progress(id, p, std::nullopt);
        if (!r && r.error().kind() != CoreError::Kind::JobNotFound) return report_failure("update_progress", r.error());
      }
    }
  };
  // Puts its half of the jobs back to pending and claims due jobs again;
  // says it is done however it ends, so the progress processes stop.
  auto cycle = [&](const RedisStorage& s, bool by_retry) {
    for (int round = 0; round < kCycles; ++round) {
      for (size_t i = by_retry ? 1 : 0; i < ids.size(); i += 2) {
        if (by_retry) {
          auto r = s.schedule_retry(ids[i], 1, std::nullopt);
          if (!r && r.error().kind() != CoreError::Kind::JobNotFound) return report_failure("retry", r.error());
        } else if (auto r = s.requeue_job(ids[i], 1); !r) {
          return report_failure("requeue_job", r.error());
        }
      }
      auto again = s.claim_due_jobs({"q"}, now_unix_ms(), std::nullopt, kJobs, {}, std::string("cycler"));
      if (!again) return report_failure("claim_due_jobs", again.error());
    }
    return kChildDone;
  };
  auto cycler = [&](bool by_retry) {
    return [&, by_retry](const RedisStorage& s) {
      const testing_support::ChildExit outcome = cycle(s, by_retry);
      auto lease = s.acquire_connection();
      if (!lease || !lease->command({"INCR", cyclers_done})) return kChildStoreError;
      return outcome;
    };
  };
  const std::vector<int> exits = testing_support::run_store_bodies(*db_, {progress, cycler(false), cycler(true)}).exits;
  ASSERT_EQ(exits, std::vector<int>(3, kChildDone));

  for (const std::string& id : ids) ASSERT_TRUE(store_->requeue_job(id, 1)) << id;
  auto lease = store_->acquire_connection();
  ASSERT_TRUE(lease);
  int running_documents = 0;
  for (const std::string& id : ids) {
    auto job = load_job(*lease, store_->keys(), id);
    ASSERT_TRUE(job && *job) << id;
    if ((*job)->status != JobStatus::Pending) ++running_documents;
  }
  lease->release();
  EXPECT_EQ(running_documents, 0);
  std::set<std::string> found;
  for (int round = 0; round < 5 && found.size() < ids.size(); ++round) {
    auto again = store_->claim_due_jobs({"q"}, now_unix_ms(), std::nullopt, kJobs, {}, std::string("w2"));
    ASSERT_TRUE(again) << again.error().message();
    for (const Job& j : again->claimed) found.insert(j.id);
  }
  EXPECT_EQ(found.size(), ids.size());
}

TEST_F(RedisAdminProcessTest, RevokingATaskRacingFourClaimingWorkersNeverArchivesAHeldJob) {
  constexpr int kJobs = 400;
  const std::vector<std::string> ids = enqueue_jobs(kJobs, "q", "t");
  char dir_template[] = "/tmp/tarvon-revoke-race-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);

  std::vector<std::function<int(RedisStorage&)>> bodies;
  for (int w = 0; w < 4; ++w) {
    const std::string owner = "worker-" + std::to_string(w);
    const std::filesystem::path out = dir / owner;
    bodies.push_back([owner, out](const RedisStorage& s) {
      std::ofstream held(out);
      for (int empty_rounds = 0; empty_rounds < 2;) {
        auto got = s.claim_due_jobs({"q"}, now_unix_ms(), std::nullopt, 7, {}, owner);
        if (!got) return report_failure("claim_due_jobs", got.error());
        empty_rounds = got->claimed.empty() ? empty_rounds + 1 : 0;
        for (const Job& j : got->claimed) held << j.id << "\n";
        held.flush();
      }
      return kChildDone;
    });
  }
  bodies.push_back([](const RedisStorage& s) {
    auto n = s.revoke_task("t");
    return n ? kChildDone : report_failure("revoke_task", n.error());
  });
  ASSERT_EQ(testing_support::run_store_bodies(*db_, bodies).exits, std::vector<int>(5, kChildDone));

  std::multiset<std::string> held;
  for (int w = 0; w < 4; ++w) {
    std::ifstream in(dir / ("worker-" + std::to_string(w)));
    for (std::string id; std::getline(in, id);) held.insert(id);
  }
  std::filesystem::remove_all(dir);
  auto lease = store_->acquire_connection();
  ASSERT_TRUE(lease);
  int revoked = 0;
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    auto live = load_job(*lease, store_->keys(), id);
    auto archived = load_archived_job(*lease, store_->keys(), id);
    ASSERT_TRUE(live && archived);
    if (held.count(id) == 1) {
      ASSERT_TRUE(*live);
      EXPECT_EQ((*live)->status, JobStatus::Running);
      EXPECT_FALSE(*archived);
    } else {
      EXPECT_EQ(held.count(id), 0u);
      ASSERT_TRUE(*archived);
      EXPECT_EQ((*archived)->error, "revoked");
      EXPECT_FALSE(*live);
      ++revoked;
    }
  }
  EXPECT_EQ(static_cast<size_t>(revoked) + held.size(), ids.size());
}

}  // namespace
}  // namespace tarvon
