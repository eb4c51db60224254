// Replies the store never reads: the server runs a write, then the
// connection drops before its answer arrives. A loopback proxy between the
// store and the test server forwards every byte, except that, once armed,
// it swallows the answer to the next request carrying a marker and closes
// both sides, as a dropped connection does after the server acted.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/redis/jobs/claim/redis_claim_guard.h"
#include "core/storage/redis/redis_storage.h"
#include "core/testing/redis_store_fixture.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/reply_dropping_proxy.h"

namespace tarvon {
namespace {

using testing_support::ReplyDroppingProxy;

class RedisLostReplyTest : public testing_support::RedisStoreTest {
 protected:
  // A store of its own that reaches the test server through `proxy`.
  std::optional<RedisStorage> store_via(const ReplyDroppingProxy& proxy) {
    auto s = RedisStorage::open(std::string("redis://127.0.0.1:" + std::to_string(proxy.port) + "/" + std::to_string(db_->db())),
                                "tarvon:");
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return std::nullopt;
    return std::move(*s);
  }
  // The proxy to the test server (proxy_) and a store that reaches the
  // server through it (via_); false when either is missing.
  bool open_proxy() {
    const RedisSettings server = db_->settings();
    EXPECT_EQ(server.transport, RedisSettings::Transport::Tcp);
    if (server.transport != RedisSettings::Transport::Tcp) return false;
    proxy_ = std::make_unique<ReplyDroppingProxy>(server.host, server.port);
    via_ = store_via(*proxy_);
    return via_.has_value();
  }

  std::unique_ptr<ReplyDroppingProxy> proxy_;
  std::optional<RedisStorage> via_;
};

TEST_F(RedisLostReplyTest, JobsOfAClaimWhoseAnswerIsLostArePendingAgain) {
  ASSERT_TRUE(open_proxy());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto job = store().enqueue(testing::request("t", std::nullopt, "q"));
    ASSERT_TRUE(job) << job.error().message();
    ids.push_back(job->id);
  }
  // The owner's name travels only in the claim's request.
  proxy_->arm("lost-answer-owner");
  const int64_t now = now_unix_ms();
  auto lost = via_->claim_due_jobs({"q"}, now, std::nullopt, 10, {}, std::string("lost-answer-owner"));
  ASSERT_TRUE(proxy_->fired());
  ASSERT_FALSE(lost);
  // The worker whose call failed is alive and dispatched nothing: its next
  // round, or any worker's, finds the jobs due again, none left running
  // under a claim nobody acts on.
  auto again = store().claim_due_jobs({"q"}, now, std::nullopt, 10, {}, std::string("next-round"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->claimed.size(), 3u);
  for (size_t i = 0; i < again->claimed.size(); ++i) {
    ASSERT_LT(i, again->epochs.size());
    EXPECT_TRUE(again->epochs[i].has_value()) << again->claimed[i].id;
  }
  for (const std::string& id : ids) {
    auto claim = run({"GET", keys().exec_claim(id)});
    ASSERT_FALSE(claim.is_nil()) << id;
    EXPECT_EQ(std::string(claim.text()).rfind("next-round:", 0), 0u) << id;
  }
}

// A claim whose answer is lost while the server cannot be reached for the
// put-back either: the store keeps the lost claims and puts them back
// before its next claim, so that the jobs come due again instead of staying
// running under a live owner that never dispatched them.
TEST_F(RedisLostReplyTest, ALostClaimThatCannotBePutBackAtOnceIsPutBackBeforeTheNextClaim) {
  ASSERT_TRUE(open_proxy());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store().enqueue(testing::request("t", std::nullopt, "q")));
  const int64_t now = now_unix_ms();
  proxy_->arm("lost-answer-owner", true);
  auto lost = via_->claim_due_jobs({"q"}, now, std::nullopt, 10, {}, std::string("lost-answer-owner"));
  ASSERT_TRUE(proxy_->fired());
  ASSERT_FALSE(lost);
  ASSERT_EQ(run({"SCARD", keys().status_set(JobStatus::Running)}).integer(), 3);
  EXPECT_EQ(via_->unanswered_claims().size(), 1u);
  // Still unreachable: the next claim fails, the lost claims stay kept.
  auto refused = via_->claim_due_jobs({"q"}, now, std::nullopt, 10, {}, std::string("lost-answer-owner"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(run({"SCARD", keys().status_set(JobStatus::Running)}).integer(), 3);
  proxy_->admit();
  // The pool dials again once its pause after the refused dials has passed:
  // the claims that follow put the jobs back, and claim them again.
  auto again = via_->claim_due_jobs({"q"}, now + 1, std::nullopt, 10, {}, std::string("lost-answer-owner"));
  for (int tries = 0; (!again || again->claimed.empty()) && tries < 200; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    again = via_->claim_due_jobs({"q"}, now + 1, std::nullopt, 10, {}, std::string("lost-answer-owner"));
  }
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->claimed.size(), 3u);
  EXPECT_EQ(via_->unanswered_claims().size(), 0u);
}

// The maintenance tick hands the job of a dead worker to itself. When the
// answer to that hand-over is lost after the server made it, the call must
// not report a failure while the claim is its caller's after all: the
// caller, alive, would never act on a claim it does not know it holds, and
// no other worker would count the job as an orphan again.
TEST_F(RedisLostReplyTest, AHandOverWhoseAnswerIsLostIsEitherReportedOrUndone) {
  ASSERT_TRUE(open_proxy());
  auto job = store().enqueue(testing::request("t", std::nullopt, "q"));
  ASSERT_TRUE(job) << job.error().message();
  auto claimed = store().claim_due_jobs({"q"}, now_unix_ms(), std::nullopt, 10, {}, std::string("dead-owner"));
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_EQ(claimed->claimed.size(), 1u);
  // A hand-over that does not apply loads the script, so that the request
  // whose answer is lost is the one that runs it.
  auto warm = via_->reclaim_execution(job->id, "not-the-owner", "warm-up");
  ASSERT_TRUE(warm) << warm.error().message();
  ASSERT_FALSE(warm->has_value());
  // The new owner's name travels only in the hand-over's request.
  proxy_->arm("lost-answer-owner");
  auto moved = via_->reclaim_execution(job->id, "dead-owner", "lost-answer-owner");
  ASSERT_TRUE(proxy_->fired());
  auto held = run({"GET", keys().exec_claim(job->id)});
  ASSERT_FALSE(held.is_nil());
  const ClaimValue claim = read_claim_value(held.text());
  if (!moved) {
    EXPECT_EQ(claim.owner, "dead-owner") << "the hand-over failed, yet the claim moved: " << moved.error().message();
    return;
  }
  ASSERT_TRUE(moved->has_value());
  EXPECT_EQ(claim.owner, "lost-answer-owner");
  EXPECT_EQ(claim.epoch, **moved);
}

// Writes whose answer is lost after the server stored them: the error says
// what may have been stored and carries the ids (one job's, or a batch's),
// so that the caller looks for them before sending them again.
TEST_F(RedisLostReplyTest, AWriteWhoseAnswerIsLostNamesTheJobsItMayHaveStored) {
  ASSERT_TRUE(open_proxy());
  // A batch of one other task loads the batch script, so that the request
  // whose answer is lost is the one that runs it.
  std::vector<EnqueueRequest> warm{testing::request("warm-up", std::nullopt, "q"),
                                   testing::request("warm-up", std::nullopt, "q")};
  ASSERT_TRUE(via_->enqueue_batch(warm));
  std::vector<EnqueueRequest> batch;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    batch.push_back(testing::request("lost-answer-batch", std::nullopt, "q"));
    batch.back().id = "lost-answer-job-" + std::to_string(i);
    ids.push_back(*batch.back().id);
  }
  // The task's name travels only in the batch's request.
  proxy_->arm("lost-answer-batch");
  auto lost = via_->enqueue_batch(batch);
  ASSERT_TRUE(proxy_->fired());
  ASSERT_FALSE(lost);
  const std::string text = lost.error().message();
  EXPECT_NE(text.find("so the batch may have been stored: look for its 3 jobs (" + ids[0] + ", " + ids[1] + ", " +
                      ids[2] + ") before sending it again"),
            std::string::npos)
      << text;
  EXPECT_EQ(lost.error().unsettled_jobs(), ids) << text;
  EXPECT_EQ(lost.error().unsettled_job(), "") << text;
  for (const std::string& id : ids) {
    auto job = store().get_job(id, std::nullopt);
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_TRUE(job->has_value()) << id;
  }

  // A dead letter's retry: its new job is named.
  auto job = store().enqueue(testing::request("lost-answer-retry", std::nullopt, "q"));
  ASSERT_TRUE(job) << job.error().message();
  ASSERT_TRUE(store().move_to_dead_letter(*job, "boom", std::nullopt, false));
  auto dead = store().dead_letters(10, 0, std::nullopt);
  ASSERT_TRUE(dead) << dead.error().message();
  ASSERT_EQ(dead->size(), 1u);
  ASSERT_TRUE(open_proxy());
  // The retry's transaction carries the task's name in the new job.
  proxy_->arm("lost-answer-retry");
  auto retried = via_->retry_dead(dead->front().id, std::nullopt);
  ASSERT_TRUE(proxy_->fired());
  ASSERT_FALSE(retried);
  const std::string& retry = retried.error().unsettled_job();
  ASSERT_FALSE(retry.empty()) << retried.error().message();
  EXPECT_NE(retried.error().message().find("; its transaction was sent whole, so the job " + retry +
                                           " may have been stored: look for it before sending it again"),
            std::string::npos)
      << retried.error().message();
  auto stored = store().get_job(retry, std::nullopt);
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_TRUE(stored->has_value()) << retry;
  EXPECT_EQ((*stored)->status, JobStatus::Pending);
}

// A worker's batch of results: when the answer to the completion is lost
// after the server ran it, the call must not report a failure while the
// jobs are complete: the worker would then settle each job on its own,
// find it no longer running and drop its result as superseded, so the
// completion is never reported and its events never sent.
TEST_F(RedisLostReplyTest, ACompletionWhoseAnswerIsLostIsEitherReportedOrUndone) {
  ASSERT_TRUE(open_proxy());
  std::vector<FencedCompletion> batch;
  for (int i = 0; i < 3; ++i) {
    auto job = store().enqueue(testing::request("t", std::nullopt, "q"));
    ASSERT_TRUE(job) << job.error().message();
  }
  auto claimed = store().claim_due_jobs({"q"}, now_unix_ms(), std::nullopt, 10, {}, std::string("w1"));
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_EQ(claimed->claimed.size(), 3u);
  ASSERT_EQ(claimed->epochs.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    batch.push_back({claimed->claimed[i].id, "lost-answer-task", Bytes("r"), 5,
                     ResultFence{"w1", claimed->claimed[i].retry_count, claimed->epochs[i]}});
  }
  // A completion whose fence does not hold loads the script, so that the
  // request whose answer is lost is the one that runs it.
  const Job& third = claimed->claimed[2];
  auto warm = via_->complete_jobs_fenced(
      {{third.id, "t", Bytes("r"), 1, ResultFence{"not-the-owner", third.retry_count, claimed->epochs[2]}}},
      std::nullopt);
  ASSERT_TRUE(warm) << warm.error().message();
  ASSERT_EQ(*warm, std::vector<CompletionVerdict>{CompletionVerdict::ClaimLost});
  // The task's name travels only in the completion's request.
  proxy_->arm("lost-answer-task");
  auto done = via_->complete_jobs_fenced(batch, std::nullopt);
  ASSERT_TRUE(proxy_->fired());
  for (size_t i = 0; i < batch.size(); ++i) {
    const std::string& id = batch[i].job_id;
    auto job = store().get_job(id, std::nullopt);
    ASSERT_TRUE(job) << job.error().message();
    ASSERT_TRUE(*job) << id;
    if (!done) {
      EXPECT_EQ((*job)->status, JobStatus::Running)
          << id << ": the completion failed, yet the job is complete: " << done.error().message();
      continue;
    }
    ASSERT_EQ(done->size(), batch.size());
    EXPECT_EQ((*done)[i], CompletionVerdict::Completed) << id;
    EXPECT_EQ((*job)->status, JobStatus::Complete) << id;
  }
}

// A single enqueue with a unique key, its key free or held by a pending
// job past its expiry, is one script call (after the call that answered the
// expired holder): when its answer is lost, its error says that the job
// may have been stored and names it, and the job was stored under that id.
TEST_F(RedisLostReplyTest, AKeyedEnqueueWhoseAnswerIsLostNamesTheJobItMayHaveStored) {
  ASSERT_TRUE(open_proxy());
  for (const bool over_expired : {false, true}) {
    SCOPED_TRACE(over_expired ? "over an expired holder" : "its key free");
    const std::string key = over_expired ? "lost-answer-expired" : "lost-answer-free";
    EnqueueRequest r = testing::request("t", std::nullopt, "q");
    r.unique_key = key;
    // The request whose answer is lost: the one that carries the marker,
    // the holder's id once a call has answered the expired holder.
    std::string marker = key;
    std::optional<std::string> holder;
    if (over_expired) {
      EnqueueRequest h = r;
      h.expires_at = now_unix_ms() - 1000;
      auto held = store().enqueue_unique(h);
      ASSERT_TRUE(held) << held.error().message();
      holder = held->job.id;
      marker = *holder;
    }
    proxy_->arm(marker);
    auto lost = via_->enqueue_unique(r);
    ASSERT_TRUE(proxy_->fired());
    ASSERT_FALSE(lost);
    const std::string id = lost.error().unsettled_job();
    ASSERT_FALSE(id.empty()) << lost.error().message();
    EXPECT_NE(lost.error().message().find("its call was sent, so the job " + id + " may have been stored"),
              std::string::npos)
        << lost.error().message();
    auto stored = store().get_job(id, std::nullopt);
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_TRUE(*stored) << id;
    EXPECT_EQ((*stored)->status, JobStatus::Pending);
    EXPECT_EQ((*stored)->unique_key, key);
    if (holder) {
      auto ended = store().get_job(*holder, std::nullopt);
      ASSERT_TRUE(ended && *ended);
      EXPECT_EQ((*ended)->status, JobStatus::Cancelled);
    }
  }
}

}  // namespace
}  // namespace tarvon
