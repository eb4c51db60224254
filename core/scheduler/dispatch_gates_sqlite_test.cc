// The dispatch gates and caps of a poll round against a real SQLite store:
// each refusal puts the claimed job back to pending in its delay band,
// without an execution claim, and makes its due time a wake time. A
// refusal that holds its task, queue or namespace (gate_holds.h) counts as
// work for the round: the next claim, which leaves the held subject out,
// comes at once.
#include <gtest/gtest.h>

#include <functional>

#include "core/scheduler/dispatch.h"
#include "core/scheduler/register_breakers.h"
#include "core/testing/sqlite_scheduler.h"

namespace tarvon {
namespace {

using testing::ScriptedRandom;
using testing::SqliteScheduler;

// The job is pending again, due `delay` ms after t0, with no execution claim,
// nothing in flight and its due time on the wake list.
void expect_put_back(const SqliteScheduler& s, const std::string& id, int64_t delay) {
  EXPECT_EQ(s.status(id), 0) << id;
  EXPECT_EQ(s.scheduled_at(id), s.t0 + delay) << id;
  EXPECT_EQ(s.claims(id), 0) << id;
  EXPECT_EQ(s.state.in_flight().per_task("send"), 0u) << id;
}

TEST(DispatchGatesSqlite, TaskConcurrencyCapPutsBackInItsBand) {
  for (uint64_t r : {0u, 250u}) {
    SqliteScheduler s;
    TaskConfig t;
    t.max_concurrent = 2;
    s.state.set_task_config("send", t);
    s.add_running("r1");
    s.add_running("r2");
    s.add("a");
    s.random = ScriptedRandom{r};
    EXPECT_TRUE(s.poll());  // put back, the task held
    expect_put_back(s, "a", 500 + static_cast<int64_t>(r));
    EXPECT_EQ(s.channel->size(), 0u);
    EXPECT_FALSE(s.poll());
    EXPECT_EQ(s.state.wake_times().earliest(), s.t0 + 500 + static_cast<int64_t>(r));

    // With one running job fewer the cap of 2 lets it through (the store's
    // count includes the job itself).
    s.db.exec("DELETE FROM jobs WHERE id = 'r2'");
    s.clock.advance(750);
    EXPECT_TRUE(s.poll());
    EXPECT_EQ(s.channel->size(), 1u);
    EXPECT_EQ(s.claim_owner("a"), testing::kWorkerId);
  }
}

// A cap on the running jobs of the job's queue or of its namespace, counting
// the one already running, puts the claimed job back; so does a quota that
// does not read, which fails the cap lookup.
TEST(DispatchGatesSqlite, QueueAndNamespaceCapsOnRunningJobsPutTheJobBack) {
  struct Case {
    const char* name;
    std::function<void(SqliteScheduler&)> set_cap;
    bool one_running;
    uint64_t random;
    int64_t delay;
    bool held;  // a failed cap lookup holds nothing
  };
  const Case cases[] = {
      {"queue concurrency cap",
       [](SqliteScheduler& s) {
         QueueConfig q;
         q.max_concurrent = 1;
         s.state.set_queue_config("emails", q);
       },
       true, 100, 600, true},
      {"namespace quota",
       [](SqliteScheduler& s) {
         ASSERT_TRUE(s.db.store().set_setting("quota:default", R"({"max_running":1})"));
       },
       true, 0, 500, true},
      {"unreadable quota",
       [](SqliteScheduler& s) { ASSERT_TRUE(s.db.store().set_setting("quota:default", "not json")); }, false, 7,
       507, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqliteScheduler s;
    c.set_cap(s);
    if (c.one_running) s.add_running("r1");
    s.add("a");
    s.random = ScriptedRandom{c.random};
    EXPECT_EQ(s.poll(), c.held);
    expect_put_back(s, "a", c.delay);
  }
}

TEST(DispatchGatesSqlite, PerTaskInFlightCapHoldsTheSecondJobBack) {
  SqliteScheduler s;
  TaskConfig t;
  t.max_in_flight_per_task = 1;
  s.state.set_task_config("send", t);
  s.add("a", "send", "emails", s.t0 - 20);
  s.add("b", "send", "emails", s.t0 - 10);
  EXPECT_TRUE(s.poll());
  EXPECT_EQ(s.state.in_flight().per_task("send"), 1u);
  EXPECT_TRUE(s.poll());  // b is put back, and the task held
  EXPECT_EQ(s.status("b"), 0);
  EXPECT_EQ(s.scheduled_at("b"), s.t0 + 500);
  EXPECT_EQ(s.claims("b"), 0);
  EXPECT_EQ(s.channel->size(), 1u);
  EXPECT_EQ(s.status("a"), 1);
}

// Three jobs claimed in one batch against a bucket of two tokens: two are
// dispatched, the third deferred (1000 ms jittered by up to half) or, with
// on_excess drop, shed with the limit's reason.
TEST(DispatchGatesSqlite, RateLimitDefersOrDropsTheJobOverTheLimit) {
  struct Case {
    const char* name;
    bool queue_limit;
    bool drop;
    const char* reason;
  };
  const Case cases[] = {
      {"queue limit, defer", true, false, ""},
      {"queue limit, drop", true, true,
       "rate_limit: queue 'emails' is over its dispatch rate limit, and its on_excess is drop"},
      {"task limit, defer", false, false, ""},
      {"task limit, drop", false, true,
       "rate_limit: task 'send' is over its dispatch rate limit, and its on_excess is drop"},
  };
  for (const Case& tc : cases) {
    SchedulerConfig config;
    config.batch_size = 8;
    SqliteScheduler s(config);
    const TokenBucketLimit two{2, 0.0001};
    TaskConfig t;
    t.on_excess_drop = tc.drop;
    if (!tc.queue_limit) t.rate_limit = two;
    s.state.set_task_config("send", t);
    if (tc.queue_limit) s.state.set_queue_config("emails", QueueConfig{two, std::nullopt});
    s.add("a", "send", "emails", s.t0 - 30);
    s.add("b", "send", "emails", s.t0 - 20);
    s.add("c", "send", "emails", s.t0 - 10);
    s.random = ScriptedRandom{500};
    EXPECT_TRUE(s.poll()) << tc.name;
    EXPECT_EQ(s.channel->size(), 2u) << tc.name;
    EXPECT_EQ(s.claims("c"), 0) << tc.name;
    if (tc.drop) {
      EXPECT_EQ(s.status("c"), -1) << tc.name;
      EXPECT_EQ(s.dead_letter("error", "c"), tc.reason) << tc.name;
      EXPECT_EQ(s.dead_letter("metadata", "c"), R"({"shed":"rate_limit"})") << tc.name;
      EXPECT_EQ(s.dead_letter("shed", "c"), "1") << tc.name;
    } else {
      EXPECT_EQ(s.status("c"), 0) << tc.name;
      EXPECT_EQ(s.scheduled_at("c"), s.t0 + 1500) << tc.name;
      EXPECT_EQ(s.count("dead_letter"), 0) << tc.name;
    }
  }
}

// A job over its rate limit whose shedding the store refuses goes back to
// pending in the cap band rather than staying running unowned.
TEST(DispatchGatesSqlite, DropTheStoreRefusesPutsTheJobBack) {
  for (const bool batch : {false, true}) {
    SchedulerConfig config;
    if (batch) config.batch_size = 8;
    SqliteScheduler s(config);
    TaskConfig t;
    t.on_excess_drop = true;
    t.rate_limit = TokenBucketLimit{1, 0.0001};
    s.state.set_task_config("send", t);
    s.add("a", "send", "emails", s.t0 - 20);
    s.add("b", "send", "emails", s.t0 - 10);
    s.db.exec("CREATE TRIGGER refuse_shed BEFORE INSERT ON dead_letter BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    s.random = ScriptedRandom{200};
    s.poll();
    while (s.poll()) {
    }
    EXPECT_EQ(s.channel->size(), 1u) << batch;
    EXPECT_EQ(s.status("b"), 0) << batch;
    EXPECT_EQ(s.scheduled_at("b"), s.t0 + 700) << batch;
    EXPECT_EQ(s.claims("b"), 0) << batch;
    EXPECT_EQ(s.count("dead_letter"), 0) << batch;
  }
}

TEST(DispatchGatesSqlite, OpenBreakerDefersFiveToSevenAndAHalfSeconds) {
  for (uint64_t r : {0u, 2500u}) {
    SqliteScheduler s;
    TaskConfig t;
    t.circuit_breaker.enabled = true;
    t.circuit_breaker.threshold = 1;
    register_circuit_breakers(s.state, s.stores.breaker_store, "send", t);
    ASSERT_TRUE(s.result_store.record_breaker_failure("send"));
    auto breaker = s.db.store().get_circuit_breaker("send");
    ASSERT_TRUE(breaker && *breaker);
    ASSERT_EQ((*breaker)->state, static_cast<int32_t>(BreakerState::Open));
    s.add("a");
    s.random = ScriptedRandom{r};
    EXPECT_TRUE(s.poll());  // put back, the task held
    expect_put_back(s, "a", 5000 + static_cast<int64_t>(r));
  }
}

TEST(DispatchGatesSqlite, ClosedChannelPutsTheJobBackWithinAHundredAndFiftyMs) {
  SqliteScheduler s;
  s.channel->close();
  s.add("a");
  s.random = ScriptedRandom{50};
  EXPECT_FALSE(s.poll());
  expect_put_back(s, "a", 150);
  EXPECT_FALSE(s.state.leases().lookup("a"));
  EXPECT_TRUE(s.state.in_flight().empty());
}

TEST(DispatchGatesSqlite, FullChannelUndoesTheDispatch) {
  SqliteScheduler s({}, 1);
  Job filler;
  filler.id = "filler";
  ASSERT_EQ(s.channel->try_send(DispatchedJob{std::move(filler), {}}), TrySend::Ok);
  s.add("a");
  auto claimed = s.poll_store.claim_due_jobs_singly({"emails"}, s.t0, std::nullopt, {}, testing::kWorkerId);
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->claimed.size(), 1u);
  ASSERT_EQ(claimed->epochs.size(), 1u);
  ASSERT_TRUE(claimed->epochs.front());
  PollContext ctx = s.poll_context();
  RoundCounts counts;
  auto sent = dispatch_claimed_job(ctx, claimed->claimed.front(), s.t0, *claimed->epochs.front(), counts, *s.channel);
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
  expect_put_back(s, "a", 100);
  EXPECT_FALSE(s.state.leases().lookup("a"));
  EXPECT_TRUE(s.state.in_flight().empty());
}

// A claimed job whose gate check cannot reach the store goes back to pending
// in the cap band (500 to 750 ms), in the per-job path and in the batch path
// (whose execution claim is released too): none stays running unowned.
TEST(DispatchGatesSqlite, FailedGateCheckPutsTheClaimedJobBack) {
  struct Case {
    const char* name;
    bool batch;
    bool breaker;  // the breaker check fails; else the queue's bucket
  };
  const Case cases[] = {
      {"per job, rate limit", false, false},
      {"per job, breaker", false, true},
      {"batch, rate limit", true, false},
      {"batch, breaker", true, true},
  };
  for (const Case& tc : cases) {
    SchedulerConfig config;
    if (tc.batch) config.batch_size = 4;
    SqliteScheduler s(config);
    TaskConfig t;
    t.circuit_breaker.enabled = tc.breaker;
    s.state.set_task_config("send", t);
    if (!tc.breaker) s.state.set_queue_config("emails", QueueConfig{TokenBucketLimit{5, 1}, std::nullopt});
    s.db.exec(tc.breaker ? "DROP TABLE circuit_breakers" : "DROP TABLE rate_limits");
    s.add("a");
    s.random = ScriptedRandom{200};
    EXPECT_FALSE(s.poll()) << tc.name;
    EXPECT_EQ(s.status("a"), 0) << tc.name;
    EXPECT_EQ(s.scheduled_at("a"), s.t0 + 700) << tc.name;
    EXPECT_EQ(s.claims("a"), 0) << tc.name;
    EXPECT_EQ(s.channel->size(), 0u) << tc.name;
  }
}

}  // namespace
}  // namespace tarvon
