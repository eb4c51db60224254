// The run road on Redis raced by processes, each with its own store and
// connections on one logical database: a completion racing a requeue and a
// retry of the same running jobs leaves each job either completed once
// (archived, no live trace) or pending again (live, not archived), never
// both and never half of either.
// Needs TARVON_TEST_REDIS_URL; skips without it, except where servers are
// required.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/redis/redis_storage.h"
#include "core/testing/redis_store_fixture.h"

namespace tarvon {
namespace {

using testing_support::kChildDone;
using testing_support::kChildStoreError;

// A store error other than the job being gone ends the child.
template <typename T>
int tolerate_not_found(const Result<T>& r, const char* what) {
  if (r || r.error().kind() == CoreError::Kind::JobNotFound) return kChildDone;
  std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
  return kChildStoreError;
}

using RedisRunRoadProcessTest = testing_support::RedisStoreTest;

TEST_F(RedisRunRoadProcessTest, CompletionRacingRequeueAndRetryLeavesEachJobCompletedOnceOrPending) {
  constexpr int kJobs = 400;
  std::vector<std::string> ids;
  for (int i = 0; i < kJobs; ++i) {
    EnqueueRequest r;
    r.task_name = "t";
    r.payload = "p";
    r.scheduled_at = 1;
    r.max_retries = 3;
    auto job = store_->enqueue(r);
    ASSERT_TRUE(job) << job.error().message();
    ids.push_back(job->id);
  }
  auto claimed = store_->claim_due_jobs({"default"}, now_unix_ms(), std::nullopt, kJobs, {}, std::string("w1"));
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_EQ(claimed->claimed.size(), static_cast<size_t>(kJobs));

  const bool raced = testing_support::run_store_bodies(*db_, {
      [&ids](RedisStorage& s) {
        for (const std::string& id : ids) {
          if (int e = tolerate_not_found(s.complete_job(id, Bytes("done"), std::nullopt), "complete_job")) return e;
        }
        return static_cast<int>(kChildDone);
      },
      [&ids](RedisStorage& s) {
        for (const std::string& id : ids) {
          auto r = s.requeue_job(id, 5);
          if (!r) {
            std::fprintf(stderr, "requeue_job: %s\n", r.error().message().c_str());
            return static_cast<int>(kChildStoreError);
          }
        }
        return static_cast<int>(kChildDone);
      },
      [&ids](RedisStorage& s) {
        // The retry path walks the ids from the other end.
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
          if (int e = tolerate_not_found(s.schedule_retry(*it, 7, std::nullopt), "schedule_retry")) return e;
        }
        return static_cast<int>(kChildDone);
      },
  }).all_exited_with(kChildDone);
  ASSERT_TRUE(raced);

  RedisConn& c = *conn_;
  auto member = [&c](const std::string& key, const std::string& id) {
    auto r = c.command({"SISMEMBER", key, id});
    return r && r->integer() == 1;
  };
  auto exists = [&c](const std::string& key) {
    auto r = c.command({"EXISTS", key});
    return r && r->integer() == 1;
  };
  const RedisKeys& k = store_->keys();
  int completed = 0;
  int pending = 0;
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const bool live = exists(k.job(id));
    const bool archived = exists(k.archived(id));
    ASSERT_NE(live, archived) << "live and archived at once, or neither";
    // A job the race completed is archived and indexed nowhere live; one
    // it put back is pending, queued and free of claims.
    ++(archived ? completed : pending);
    auto job = store_->get_job(id, std::nullopt);
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((*job)->status, archived ? JobStatus::Complete : JobStatus::Pending);
    EXPECT_EQ(member(k.archived_status_set(JobStatus::Complete), id), archived);
    EXPECT_EQ(member(k.status_set(JobStatus::Pending), id), !archived);
    EXPECT_FALSE(member(k.status_set(JobStatus::Running), id));
    auto queued = c.command({"ZSCORE", k.claim_ready(std::nullopt, "default", "t"), id});
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->is_nil(), archived);
    if (!archived) {
      EXPECT_FALSE(exists(k.exec_claim(id)));
    }
  }
  EXPECT_EQ(completed + pending, kJobs);
  std::printf("[race] completed %d, pending again %d of %d\n", completed, pending, kJobs);
}

}  // namespace
}  // namespace tarvon
