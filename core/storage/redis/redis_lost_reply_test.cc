// Replies the store never reads: the server runs a write, then the
// connection drops before its answer arrives. A loopback proxy between the
// store and the test server forwards every byte, except that, once armed,
// it swallows the answer to the next request carrying a marker and closes
// both sides, as a dropped connection does after the server acted.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/clock.h"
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
};

TEST_F(RedisLostReplyTest, JobsOfAClaimWhoseAnswerIsLostArePendingAgain) {
  const RedisSettings server = db_->settings();
  ASSERT_EQ(server.transport, RedisSettings::Transport::Tcp);
  ReplyDroppingProxy proxy(server.host, server.port);
  auto via = store_via(proxy);
  ASSERT_TRUE(via);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto job = store().enqueue(testing::request("t", std::nullopt, "q"));
    ASSERT_TRUE(job) << job.error().message();
    ids.push_back(job->id);
  }
  // The owner's name travels only in the claim's request.
  proxy.arm("lost-answer-owner");
  const int64_t now = now_unix_ms();
  auto lost = via->claim_due_jobs({"q"}, now, std::nullopt, 10, {}, std::string("lost-answer-owner"));
  ASSERT_TRUE(proxy.fired());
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

}  // namespace
}  // namespace tarvon
