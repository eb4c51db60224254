// The claim loop over a scripted per-queue step: the order of queues and
// jobs, what each queue is asked for, the put-back after a failed later
// queue; and the candidate verdict at its boundaries.
#include "core/storage/claim_loop.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/log_capture.h"
#include "core/testing/test_support.h"

namespace tarvon {
namespace {

using testing_support::ids_of;

constexpr const char* kTarget = "tarvon_core::storage";

// Only the id is set, because the tests tell jobs apart by id alone; the other fields keep the
// defaults of Job.
Job loop_job(const std::string& id) {
  Job j;
  j.id = id;
  return j;
}

// One queue's script: the jobs it has to give (taken in order, at most
// `wanted` per ask), the jobs it expires on its first ask, or a failure.
struct Script {
  std::vector<std::string> ready = {};
  std::vector<std::string> expires = {};
  // Looked at before the two lists, so a failing queue gives out nothing even if its lists are
  // filled, as the contract of a failed step demands.
  bool fails = false;
};

// Holds its own copy of the queue name, since QueueClaim carries only a reference that need not
// outlive the step. The defaulted equality lets a test compare the whole list of asks, order
// included, in one expectation.
struct Ask {
  std::string queue;
  int64_t wanted;
  int64_t candidates;
  bool newest_first;
  bool operator==(const Ask&) const = default;
};

// The scripted stores' side of the loop: answers each step from its script,
// giving each claimed job an epoch from its position when `owner` is set,
// and records what it was asked and what it was handed back.
struct ScriptedQueues {
  std::map<std::string, Script> scripts;
  bool owner = true;
  bool put_back_fails = false;
  std::vector<Ask> asks = {};
  std::vector<ClaimedJobs> handed_back = {};
  // Runs on across queues instead of restarting for each, so the merged epochs show whether they
  // still line up with the jobs: a1 and a2 get 1 and 2, b1 then gets 3.
  int64_t next_epoch = 1;

  // The returned callback captures this object, which must therefore outlive it. Steps use up the
  // scripts, so a second ask of a queue sees only what the first one left.
  ClaimQueueStep step() {
    return [this](const QueueClaim& ask) -> Result<ClaimedJobs> {
      // Recorded before the failure check, so that a failing queue counts among the queues asked.
      asks.push_back(Ask{ask.queue, ask.wanted, ask.candidates, ask.newest_first});
      // A queue without a script gets an empty one here: it succeeds with no jobs, which is how
      // the tests get empty queues.
      Script& s = scripts[ask.queue];
      if (s.fails) return fail(CoreError::storage("queue " + ask.queue + " failed"));
      ClaimedJobs out;
      for (const std::string& id : s.expires) out.expired.push_back(loop_job(id));
      s.expires.clear();
      while (!s.ready.empty() && static_cast<int64_t>(out.claimed.size()) < ask.wanted) {
        out.claimed.push_back(loop_job(s.ready.front()));
        s.ready.erase(s.ready.begin());
        // Without an owner the list of epochs stays empty; it is not padded with one empty entry
        // per job.
        if (owner) out.epochs.push_back(next_epoch++);
      }
      return out;
    };
  }

  PutBackClaims put_back() {
    return [this](const ClaimedJobs& claimed) -> Result<void> {
      // Recorded before the refusal, so a put-back that fails can still be counted as attempted.
      handed_back.push_back(claimed);
      if (put_back_fails) return fail(CoreError::storage("put-back refused"));
      return {};
    };
  }

  Result<ClaimedJobs> claim(const std::vector<std::string>& queues, uint32_t batch,
                            const std::unordered_set<std::string>& lifo = {}) {
    return claim_across_queues(queues, batch, lifo, step(), put_back(), kTarget);
  }
};

TEST(ClaimLoop, AsksQueuesInOrderForWhatIsStillWantedAndKeepsTheOrderOfJobs) {
  ScriptedQueues q;
  q.scripts["a"] = Script{.ready = {"a1", "a2"}, .expires = {"ax"}};
  q.scripts["b"] = Script{.ready = {"b1", "b2", "b3", "b4"}};
  q.scripts["c"] = Script{.ready = {"c1"}};
  // With a batch of 5, a is asked for 5 and gives 2, which leaves 3 for b. The candidates follow
  // what is still wanted, four per job: 20 for a, 12 for b. Only b is in the LIFO set, so only its
  // ask is newest first, and b4 stays in its script.
  auto got = q.claim({"a", "b", "c"}, 5, {"b"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ids_of(got->claimed), (std::vector<std::string>{"a1", "a2", "b1", "b2", "b3"}));
  EXPECT_EQ(ids_of(got->expired), (std::vector<std::string>{"ax"}));
  EXPECT_EQ(got->epochs, (std::vector<std::optional<int64_t>>{1, 2, 3, 4, 5}));
  // The batch is full after b: c is never asked.
  EXPECT_EQ(q.asks, (std::vector<Ask>{{"a", 5, 20, false}, {"b", 3, 12, true}}));
  EXPECT_TRUE(q.handed_back.empty());
}

TEST(ClaimLoop, AnEmptyBatchAsksNoQueueAndEmptyQueuesAreAllAsked) {
  ScriptedQueues q;
  auto none = q.claim({"a", "b"}, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->claimed.empty());
  EXPECT_TRUE(q.asks.empty());

  // The same object serves again: the empty batch recorded no ask, so the list below comes from
  // this call alone. As a yields nothing, b is asked for the full 3 too.
  auto empty = q.claim({"a", "b"}, 3);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->claimed.empty());
  EXPECT_EQ(q.asks, (std::vector<Ask>{{"a", 3, 12, false}, {"b", 3, 12, false}}));
}

TEST(ClaimLoop, AFailedLaterQueueHandsBackTheEarlierQueuesJobsBeforeTheError) {
  for (bool owner : {true, false}) {
    SCOPED_TRACE(owner ? "with an owner" : "without an owner");
    ScriptedQueues q;
    q.owner = owner;
    q.scripts["a"] = Script{.ready = {"a1", "a2"}, .expires = {"ax"}};
    q.scripts["b"] = Script{.ready = {"b1"}};
    q.scripts["c"] = Script{.fails = true};
    q.scripts["d"] = Script{.ready = {"d1"}};
    auto got = q.claim({"a", "b", "c", "d"}, 10);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), CoreError::storage("queue c failed").message());
    ASSERT_EQ(q.handed_back.size(), 1u);
    // One put-back carries the jobs of both earlier queues together, in claim order, instead of
    // one call per queue.
    EXPECT_EQ(ids_of(q.handed_back[0].claimed), (std::vector<std::string>{"a1", "a2", "b1"}));
    EXPECT_EQ(q.handed_back[0].epochs.size(), owner ? 3u : 0u);
    // Nothing is asked after the failure.
    EXPECT_EQ(q.asks.size(), 3u);
  }
}

// The put-back is not called at all here, not even with an empty list.
TEST(ClaimLoop, AFailedFirstQueueHasNothingToHandBack) {
  ScriptedQueues q;
  q.scripts["a"] = Script{.fails = true};
  q.scripts["b"] = Script{.ready = {"b1"}};
  auto got = q.claim({"a", "b"}, 4);
  ASSERT_FALSE(got);
  EXPECT_TRUE(q.handed_back.empty());
  EXPECT_EQ(q.asks.size(), 1u);
}

// The jobs stay running under the caller's claims: they are returned, so
// that they are dispatched, and both failures are logged.
TEST(ClaimLoop, AFailedPutBackIsLoggedAndTheJobsClaimedSoFarReturned) {
  testing::LogCapture logs;
  ScriptedQueues q;
  q.put_back_fails = true;
  q.scripts["a"] = Script{.ready = {"a1"}, .expires = {"ax"}};
  q.scripts["b"] = Script{.fails = true};
  auto got = q.claim({"a", "b"}, 4);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ids_of(got->claimed), (std::vector<std::string>{"a1"}));
  // The expired jobs are returned as well: their step has already ended them, and the caller would
  // otherwise not learn of it.
  EXPECT_EQ(ids_of(got->expired), (std::vector<std::string>{"ax"}));
  EXPECT_EQ(q.handed_back.size(), 1u);
  EXPECT_EQ(q.asks.size(), 2u);
  // The step's error stands in parentheses and the put-back's follows the colon. The latter is
  // checked on its own below, so the text around it may vary.
  EXPECT_TRUE(logs.contains("claimed jobs could not be put back after a failed claim (" +
                            CoreError::storage("queue b failed").message() + "): "));
  EXPECT_TRUE(logs.contains("put-back refused"));
}

TEST(ClaimLoop, SingleClaimTakesTheFirstJobAnyQueueYieldsWithTheExpiriesBeforeIt) {
  ScriptedQueues q;
  q.scripts["a"] = Script{.expires = {"ax"}};
  q.scripts["b"] = Script{.ready = {"b1", "b2"}, .expires = {"bx"}};
  q.scripts["c"] = Script{.ready = {"c1"}};
  auto got = claim_first_across_queues({"a", "b", "c"}, {"a"}, q.step());
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->claimed);
  EXPECT_EQ(got->claimed->id, "b1");
  // Queue a claimed nothing and so used up no epoch, which leaves 1 for b1.
  EXPECT_EQ(got->epoch, std::optional<int64_t>(1));
  EXPECT_EQ(ids_of(got->expired), (std::vector<std::string>{"ax", "bx"}));
  // A single claim reads 100 candidates, not the 4 that a batch of one would read.
  EXPECT_EQ(q.asks, (std::vector<Ask>{{"a", 1, 100, true}, {"b", 1, 100, false}}));

  // Finding no job in any queue is a success with no claimed job and no epoch, not an error.
  ScriptedQueues empty;
  auto nothing = claim_first_across_queues({"a", "b"}, {}, empty.step());
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->claimed);
  EXPECT_FALSE(nothing->epoch);
  EXPECT_EQ(empty.asks.size(), 2u);

  ScriptedQueues failing;
  failing.scripts["a"] = Script{.fails = true};
  EXPECT_FALSE(claim_first_across_queues({"a", "b"}, {}, failing.step()));
  EXPECT_EQ(failing.asks.size(), 1u);
}

TEST(ClaimLoop, CandidatesLookedAtPerQueue) {
  struct Case {
    int64_t wanted;
    int64_t candidates;
  };
  // The cap is on the jobs wanted: 200 counts as 100 and gives 400, not 800. The pair 100 and 400
  // is the last one below the cap's effect.
  for (const Case& c : {Case{0, 0}, Case{1, 4}, Case{7, 28}, Case{100, 400}, Case{200, 400}}) {
    EXPECT_EQ(batch_claim_candidates(c.wanted), c.candidates) << c.wanted;
  }
}

TEST(ClassifyCandidate, ExpiryFirstThenDependencies) {
  constexpr int64_t now = 1'000'000;
  struct Case {
    const char* name;
    std::optional<int64_t> expires_at;
    bool dependencies_complete;
    CandidateVerdict verdict;
  };
  // The rows at now - 1, now and now + 1 pin the strict comparison. The last row fixes the order
  // of the checks: both Expire and Block would fit it, and testing dependencies first would leave
  // an expired job pending as blocked.
  const Case cases[] = {
      {"no expiry, no dependencies", std::nullopt, true, CandidateVerdict::Take},
      {"expires at now", now, true, CandidateVerdict::Take},
      {"expires after now", now + 1, true, CandidateVerdict::Take},
      {"expired a millisecond ago", now - 1, true, CandidateVerdict::Expire},
      {"dependencies not complete", std::nullopt, false, CandidateVerdict::Block},
      {"expires at now, dependencies not complete", now, false, CandidateVerdict::Block},
      {"expires after now, dependencies not complete", now + 1, false, CandidateVerdict::Block},
      {"expired, dependencies not complete", now - 1, false, CandidateVerdict::Expire},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_candidate(ClaimCandidate{.expires_at = c.expires_at,
                                                .dependencies_complete = c.dependencies_complete},
                                 now),
              c.verdict)
        << c.name;
  }
}

}  // namespace
}  // namespace tarvon
