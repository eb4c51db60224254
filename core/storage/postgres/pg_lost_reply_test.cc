// Answers the PostgreSQL store never reads: the server commits a
// transaction, then the connection drops before the answer to its COMMIT
// arrives. A loopback proxy between the store and the test server forwards
// every byte, except that, once armed, it swallows the answer to the next
// COMMIT and closes both sides. Needs TARVON_TEST_PG_URL; skips without it.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/reply_dropping_proxy.h"
#include "core/testing/store_fixture.h"
#include "core/storage/postgres/postgres_storage.h"

namespace tarvon {
namespace {

using testing::PgStoreFixture;
using testing_support::ReplyDroppingProxy;

// The parts of a libpq URL the proxy and the second store need.
struct PgAddress {
  std::string host;
  int port = 5432;
  std::string user;
  std::string dbname;
};

std::optional<PgAddress> parse_address(const std::string& url) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
  if (options == nullptr) {
    PQfreemem(error);
    return std::nullopt;
  }
  PgAddress out;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string key = o->keyword;
    if (key == "host" || key == "hostaddr") out.host = o->val;
    if (key == "port") out.port = std::stoi(o->val);
    if (key == "user") out.user = o->val;
    if (key == "dbname") out.dbname = o->val;
  }
  PQconninfoFree(options);
  if (out.host.empty()) out.host = "127.0.0.1";
  return out;
}

class PgLostReplyTest : public PgStoreFixture<> {
 protected:
  // A store of its own on the test's database that reaches the server
  // through `proxy`; a connection it cannot make fails after `dial_wait`.
  std::optional<PostgresStorage> store_via(const ReplyDroppingProxy& proxy, const PgAddress& at,
                                           std::chrono::milliseconds dial_wait = std::chrono::seconds(10)) {
    std::string conninfo = "host=127.0.0.1 port=" + std::to_string(proxy.port) + " dbname=" + at.dbname;
    if (!at.user.empty()) conninfo += " user=" + at.user;
    PgPoolOptions options;
    options.url = conninfo;
    options.schema = schema_;
    options.max_size = 2;
    options.connection_timeout = dial_wait;
    auto s = PostgresStorage::open_with(std::move(options), false);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return std::nullopt;
    return std::move(*s);
  }
};

using ClaimCall = std::function<Result<ClaimedJobs>(const PostgresStorage&, int64_t now, const std::string& owner)>;

TEST_F(PgLostReplyTest, JobsOfAClaimWhoseCommitAnswerIsLostArePendingAgain) {
  struct Case {
    const char* name;
    size_t jobs;
    ClaimCall claim;
  };
  const std::vector<Case> cases{
      {"batch", 3,
       [](const PostgresStorage& s, int64_t now, const std::string& owner) {
         return s.claim_due_jobs({"q"}, now, std::nullopt, 10, {}, owner);
       }},
      {"single", 1,
       [](const PostgresStorage& s, int64_t now, const std::string& owner) -> Result<ClaimedJobs> {
         auto one = s.claim_due_jobs_singly({"q"}, now, std::nullopt, {}, owner);
         if (!one) return fail(std::move(one.error()));
         ClaimedJobs out;
         if (one->claimed) out.claimed.push_back(std::move(*one->claimed));
         if (one->epoch) out.epochs.push_back(one->epoch);
         return out;
       }},
  };
  const auto at = parse_address(url());
  ASSERT_TRUE(at) << "unreadable test URL";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyDroppingProxy proxy(at->host, at->port);
    auto via = store_via(proxy, *at);
    ASSERT_TRUE(via);
    std::vector<std::string> ids;
    for (size_t i = 0; i < c.jobs; ++i) {
      auto job = store_->enqueue(testing::request("t", std::nullopt, "q"));
      ASSERT_TRUE(job) << job.error().message();
      ids.push_back(job->id);
    }
    const int64_t now = now_unix_ms();
    // The claim's transaction ends with the first COMMIT sent after this.
    proxy.arm("COMMIT");
    auto lost = c.claim(*via, now, "lost-answer-owner");
    ASSERT_TRUE(proxy.fired());
    ASSERT_FALSE(lost);
    // The worker whose call failed is alive and dispatched nothing: its next
    // round, or any worker's, finds the jobs due again, none left running
    // under a claim nobody acts on.
    auto again = store_->claim_due_jobs({"q"}, now, std::nullopt, 10, {}, std::string("next-round"));
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_EQ(again->claimed.size(), c.jobs);
    for (size_t i = 0; i < again->claimed.size(); ++i) {
      ASSERT_LT(i, again->epochs.size());
      EXPECT_TRUE(again->epochs[i].has_value()) << again->claimed[i].id;
    }
    // Settled, so that the next case starts from an empty queue.
    for (const std::string& id : ids) ASSERT_TRUE(store_->complete_job(id, std::nullopt, std::nullopt));
  }
}

// An enqueue whose COMMIT answer is lost: the server committed, the caller
// cannot know it. The error says so and names the job, on the error too,
// so that the caller looks for it instead of sending a second copy.
TEST_F(PgLostReplyTest, AnEnqueueWhoseCommitAnswerIsLostNamesWhatMayHaveBeenStored) {
  using Enqueue = std::function<Result<void>(const PostgresStorage&, const std::vector<EnqueueRequest>&)>;
  struct Case {
    const char* name;
    size_t jobs;
    Enqueue call;
  };
  const std::vector<Case> cases{
      {"single", 1,
       [](const PostgresStorage& s, const std::vector<EnqueueRequest>& r) -> Result<void> {
         auto job = s.enqueue(r[0]);
         if (!job) return fail(std::move(job.error()));
         return {};
       }},
      {"keyed", 1,
       [](const PostgresStorage& s, const std::vector<EnqueueRequest>& r) -> Result<void> {
         EnqueueRequest keyed = r[0];
         keyed.unique_key = "lost-answer-key";
         auto job = s.enqueue_unique(keyed);
         if (!job) return fail(std::move(job.error()));
         return {};
       }},
      {"batch of one", 1,
       [](const PostgresStorage& s, const std::vector<EnqueueRequest>& r) -> Result<void> {
         auto jobs = s.enqueue_batch(r);
         if (!jobs) return fail(std::move(jobs.error()));
         return {};
       }},
      {"batch", 3,
       [](const PostgresStorage& s, const std::vector<EnqueueRequest>& r) -> Result<void> {
         auto jobs = s.enqueue_batch(r);
         if (!jobs) return fail(std::move(jobs.error()));
         return {};
       }},
  };
  const auto at = parse_address(url());
  ASSERT_TRUE(at) << "unreadable test URL";
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyDroppingProxy proxy(at->host, at->port);
    auto via = store_via(proxy, *at);
    ASSERT_TRUE(via);
    std::vector<EnqueueRequest> requests;
    for (size_t i = 0; i < c.jobs; ++i) {
      requests.push_back(testing::request("t", std::nullopt, "q"));
      requests.back().id = "lost-answer-job-" + std::to_string(++made);
    }
    proxy.arm("COMMIT");
    auto lost = c.call(*via, requests);
    ASSERT_TRUE(proxy.fired());
    ASSERT_FALSE(lost);
    const std::string text = lost.error().message();
    std::vector<std::string> ids;
    for (const EnqueueRequest& r : requests) ids.push_back(*r.id);
    const std::string told = c.jobs == 1 ? "so the job " + ids[0] + " may have been stored: look for it before sending it again"
                                         : "so the batch may have been stored: look for its 3 jobs (" + ids[0] + ", " +
                                               ids[1] + ", " + ids[2] + ") before sending it again";
    EXPECT_NE(text.find("; its COMMIT was sent, " + told), std::string::npos) << text;
    EXPECT_EQ(lost.error().unsettled_job(), c.jobs == 1 ? ids[0] : std::string()) << text;
    EXPECT_EQ(lost.error().unsettled_jobs(), ids) << text;
    // It was stored: what the caller is told to look for is there.
    for (const EnqueueRequest& r : requests) {
      auto job = store_->get_job(*r.id, std::nullopt);
      ASSERT_TRUE(job) << job.error().message();
      EXPECT_TRUE(job->has_value()) << *r.id;
    }
  }
}

// A dead letter's retry whose COMMIT answer is lost: the new job stands,
// and the error names it, so that the caller looks for it instead of
// retrying again (which finds the entry gone).
TEST_F(PgLostReplyTest, ARetryWhoseCommitAnswerIsLostNamesTheNewJob) {
  const auto at = parse_address(url());
  ASSERT_TRUE(at) << "unreadable test URL";
  ReplyDroppingProxy proxy(at->host, at->port);
  auto via = store_via(proxy, *at);
  ASSERT_TRUE(via);
  auto job = store_->enqueue(testing::request("t", std::nullopt, "q"));
  ASSERT_TRUE(job) << job.error().message();
  ASSERT_TRUE(store_->move_to_dead_letter(*job, "boom", std::nullopt, false));
  auto dead = store_->dead_letters(10, 0, std::nullopt);
  ASSERT_TRUE(dead) << dead.error().message();
  ASSERT_EQ(dead->size(), 1u);
  proxy.arm("COMMIT");
  auto lost = via->retry_dead(dead->front().id, std::nullopt);
  ASSERT_TRUE(proxy.fired());
  ASSERT_FALSE(lost);
  const std::string& retry = lost.error().unsettled_job();
  ASSERT_FALSE(retry.empty()) << lost.error().message();
  EXPECT_NE(lost.error().message().find("; its COMMIT was sent, so the job " + retry +
                                        " may have been stored: look for it before sending it again"),
            std::string::npos)
      << lost.error().message();
  auto stored = store_->get_job(retry, std::nullopt);
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_TRUE(stored->has_value()) << retry;
  EXPECT_EQ((*stored)->status, JobStatus::Pending);
}

// A claim whose COMMIT answer is lost while the server cannot be reached
// for the put-back either: the store keeps the lost claims and puts them
// back before its next claim, so that the jobs come due again instead of
// staying running under a live owner that never dispatched them.
TEST_F(PgLostReplyTest, ALostClaimThatCannotBePutBackAtOnceIsPutBackBeforeTheNextClaim) {
  const auto at = parse_address(url());
  ASSERT_TRUE(at) << "unreadable test URL";
  ReplyDroppingProxy proxy(at->host, at->port);
  auto via = store_via(proxy, *at, std::chrono::milliseconds(300));
  ASSERT_TRUE(via);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->enqueue(testing::request("t", std::nullopt, "q")));
  const int64_t now = now_unix_ms();
  proxy.arm("COMMIT", true);
  auto lost = via->claim_due_jobs({"q"}, now, std::nullopt, 10, {}, std::string("lost-answer-owner"));
  ASSERT_TRUE(proxy.fired());
  ASSERT_FALSE(lost);
  auto conn = PgConn::connect(url());
  ASSERT_TRUE(conn) << conn.error().message();
  const std::string running = "SELECT COUNT(*) FROM " + table("jobs") + " WHERE status = 1";
  ASSERT_EQ(value(*conn, running), "3") << "the claim was not committed after all";
  // Still unreachable: the next claim fails, the lost claims stay kept.
  auto refused = via->claim_due_jobs({"q"}, now, std::nullopt, 10, {}, std::string("lost-answer-owner"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(value(*conn, running), "3");
  proxy.admit();
  // The pool dials again once its pause after the refused dials has passed:
  // the claims that follow put the jobs back, and claim them again.
  auto again = via->claim_due_jobs({"q"}, now, std::nullopt, 10, {}, std::string("lost-answer-owner"));
  for (int tries = 0; (!again || again->claimed.empty()) && tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    again = via->claim_due_jobs({"q"}, now, std::nullopt, 10, {}, std::string("lost-answer-owner"));
  }
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->claimed.size(), 3u);
  for (size_t i = 0; i < again->claimed.size(); ++i) {
    ASSERT_LT(i, again->epochs.size());
    EXPECT_TRUE(again->epochs[i].has_value()) << again->claimed[i].id;
  }
}

// The maintenance tick hands the job of a dead worker to itself. When the
// answer to that hand-over is lost after the server made it, the call must
// not report a failure while the claim is its caller's after all: the
// caller, alive, would never act on a claim it does not know it holds, and
// no other worker would count the job as an orphan again.
TEST_F(PgLostReplyTest, AHandOverWhoseAnswerIsLostIsEitherReportedOrUndone) {
  const auto at = parse_address(url());
  ASSERT_TRUE(at) << "unreadable test URL";
  ReplyDroppingProxy proxy(at->host, at->port);
  auto via = store_via(proxy, *at);
  ASSERT_TRUE(via);
  auto job = store_->enqueue(testing::request("t", std::nullopt, "q"));
  ASSERT_TRUE(job) << job.error().message();
  auto claimed = store_->claim_due_jobs({"q"}, now_unix_ms(), std::nullopt, 10, {}, std::string("dead-owner"));
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_EQ(claimed->claimed.size(), 1u);
  // The new owner's name travels only in the hand-over's request.
  proxy.arm("lost-answer-owner");
  auto moved = via->reclaim_execution(job->id, "dead-owner", "lost-answer-owner");
  ASSERT_TRUE(proxy.fired());
  auto conn = PgConn::connect(url());
  ASSERT_TRUE(conn) << conn.error().message();
  const std::string claim = value(*conn, "SELECT worker_id || '/' || epoch FROM " + table("execution_claims") +
                                             " WHERE job_id = '" + job->id + "'");
  if (!moved) {
    EXPECT_EQ(claim.substr(0, claim.find('/')), "dead-owner")
        << "the hand-over failed, yet the claim moved: " << moved.error().message();
    return;
  }
  ASSERT_TRUE(moved->has_value());
  EXPECT_EQ(claim, "lost-answer-owner/" + std::to_string(**moved));
}

}  // namespace
}  // namespace tarvon
