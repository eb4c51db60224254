/*
 * Drives a real EventsHub with scripted sinks and checks which counter each event ends in. A test
 * starts a Fixture, which pairs sink "s0" with script 0, "s1" with script 1 and so on, then
 * publishes and reads sink_stats() and the batches its scripts recorded. The hub owns the sinks,
 * but each Script is shared with the test, so it can be read after its delivery thread has gone.
 * Closing a script's gate holds a thread inside deliver(), which makes queue contents and batch
 * sizes predictable. Opening the gate before a long shutdown lets the queue drain, while leaving
 * it closed forces the deadline path.
 */
#include "core/events/hub.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/log_capture.h"

namespace tarvon {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// What a scripted sink did, shared with the test so that it stays readable
// after the sink (owned by its delivery thread) is gone.
struct Script {
  std::mutex mu;
  // One condition variable carries three conditions: a call arrived, the gate opened, the sink was
  // destroyed. Every change therefore uses notify_all, since waking a single waiter could pick one
  // whose condition is still false.
  std::condition_variable cv;
  std::vector<std::vector<SharedJobEvent>> batches;  // every call, in order
  // Set by the sink's destructor. A delivery thread holds its sink until it ends, so this doubles
  // as the sign that a detached thread, which nobody can join, has finished.
  bool destroyed = false;
  bool gate_open = true;
  // The answer to call number `call` (0-based).
  std::function<DeliveryOutcome(size_t call)> answer = [](size_t) { return DeliveryOutcome::delivered(); };

  void open_gate() {
    std::lock_guard<std::mutex> lock(mu);
    gate_open = true;
    cv.notify_all();
  }
  // True once n calls have entered deliver(); the last of them may still be held at the gate. The
  // 20 s limit turns a hang into a failed assertion.
  bool wait_calls(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, seconds(20), [&] { return batches.size() >= n; });
  }
  bool wait_destroyed() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, seconds(20), [&] { return destroyed; });
  }
  // One number per call, so a batch that is retried appears once for each attempt.
  std::vector<size_t> sizes() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<size_t> out;
    for (const auto& b : batches) out.push_back(b.size());
    return out;
  }
};

// Records each batch before it waits at the gate, so a test can see a delivery that is still in
// progress. All its state is in the shared Script, because the sink itself dies with its delivery
// thread.
class ScriptedSink : public EventSink {
 public:
  explicit ScriptedSink(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~ScriptedSink() override {
    std::lock_guard<std::mutex> lock(script_->mu);
    script_->destroyed = true;
    script_->cv.notify_all();
  }
  DeliveryOutcome deliver(const std::vector<SharedJobEvent>& events) override {
    size_t call;
    {
      // The lock ends with this block, so the answer below may sleep or throw without blocking a
      // test that wants to read the script.
      std::unique_lock<std::mutex> lock(script_->mu);
      // Read before the push, so the first call is number 0, as the answers expect.
      call = script_->batches.size();
      script_->batches.push_back(events);
      script_->cv.notify_all();
      // Has no time limit: a test that closes the gate must open it again for the thread to end.
      // The wait releases the mutex, so wait_calls() and sizes() work meanwhile.
      script_->cv.wait(lock, [&] { return script_->gate_open; });
    }
    return script_->answer(call);
  }

 private:
  std::shared_ptr<Script> script_;
};

// The Redis settings only make a valid configuration. Where the fixture builds the sinks nothing
// connects, but the kind still shows up as "redis_streams" in the expected records.
SinkConfig sink(std::string name, Delivery delivery = {}, Filter filter = {}, bool include_payload = false) {
  return RedisSinkConfig{.name = std::move(name),
                         .url_env = "EVENTS_URL",
                         .stream = "events",
                         .filter = std::move(filter),
                         .include_payload = include_payload,
                         .delivery = delivery};
}

// No namespace, queue "q" and task "t"; the filter tests rely on these values and on Completed
// being the default kind.
JobEvent hub_event(std::string id, JobEventKind kind = JobEventKind::Completed) {
  return JobEvent::make(kind, std::move(id), std::nullopt, "q", "t");
}

// The hub is declared last and so destroyed first, while the scripts, bounds and mutex that its
// callbacks reach through this still exist. For the same reason a Fixture must not be moved after
// start().
struct Fixture {
  std::vector<std::shared_ptr<Script>> scripts;
  std::vector<uint64_t> bounds;  // retry bounds drawn, in order
  std::mutex bounds_mu;
  // The wait answered for every retry, whatever the bound; 0 retries at once and keeps the tests
  // fast.
  uint64_t delay_ms = 0;
  std::unique_ptr<EventsHub> hub;

  void start(std::vector<SinkConfig> sinks) {
    EventsConfig config{.source = "/test", .sinks = std::move(sinks)};
    for (size_t i = 0; i < config.sinks.size(); ++i) scripts.push_back(std::make_shared<Script>());
    EventsHubOptions options;
    options.build_sink = [this](const SinkConfig& c, const std::string&) -> SinkBuildResult {
      // Ends only on a match, so sinks must be named "s0", "s1" and so on without a gap, one for
      // each script.
      for (size_t i = 0;; ++i) {
        if (sink_name(c) == "s" + std::to_string(i)) return std::make_unique<ScriptedSink>(scripts[i]);
      }
    };
    options.draw_delay_ms = [this](uint64_t bound) {
      // Each sink has its own delivery thread, and any of them may draw a delay at the same time
      // as another.
      std::lock_guard<std::mutex> lock(bounds_mu);
      bounds.push_back(bound);
      return delay_ms;
    };
    auto started = EventsHub::start(std::move(config), std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error().text();
    hub = std::move(*started);
  }

  // Publishes `id` and waits until sink 0 is delivering it, held at its
  // closed gate: what is published next waits in the channel.
  bool hold_delivery_of(std::string id) {
    // The gate is closed before the publish, so the delivery cannot slip past it.
    scripts[0]->gate_open = false;
    hub->publish(hub_event(std::move(id)));
    return scripts[0]->wait_calls(1);
  }
};

// Leaves out queued: those events have not reached an end yet. Once queued is 0, this sum must
// equal the number of events the filter admitted.
uint64_t settled(const SinkStatsRecord& r) {
  return r.delivered + r.dropped_buffer_full + r.dropped_rejected + r.dropped_failed + r.dropped_shutdown;
}

TEST(EventsHubTest, FullChannelCountsDroppedBufferFull) {
  Fixture f;
  f.start({sink("s0", Delivery{.buffer = 2})});
  // With "a" out of the channel, both places of the buffer are free: "b" and "c" take them, "d"
  // and "e" find it full.
  ASSERT_TRUE(f.hold_delivery_of("a"));  // out of the channel
  for (const char* id : {"b", "c", "d", "e"}) f.hub->publish(hub_event(id));
  auto stats = f.hub->sink_stats();
  // An event stays in queued until its batch is settled, so "a" in delivery counts along with "b"
  // and "c".
  EXPECT_EQ(stats[0].queued, 3u);
  EXPECT_EQ(stats[0].dropped_buffer_full, 2u);
  // Must come before shutdown(), which would otherwise wait out its 20 s and count the three
  // events as dropped.
  f.scripts[0]->open_gate();
  f.hub->shutdown(seconds(20));
  stats = f.hub->sink_stats();
  // The numbers follow the record's order: delivered, buffer full, rejected, failed, shutdown,
  // queued.
  EXPECT_EQ(stats[0], (SinkStatsRecord{"s0", "redis_streams", 3, 2, 0, 0, 0, 0}));
  std::vector<std::string> ids;
  for (const auto& b : f.scripts[0]->batches) {
    for (const auto& e : b) ids.push_back(e->job_id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(EventsHubTest, QueuedEventsGoInBatchesOfMaxBatch) {
  Fixture f;
  f.start({sink("s0", Delivery{.max_batch = 10})});
  // While "first" is held, all 25 events pile up in the channel. Without this the thread would
  // take them as they came, and the batch sizes would depend on timing.
  ASSERT_TRUE(f.hold_delivery_of("first"));
  for (int i = 0; i < 25; ++i) f.hub->publish(hub_event(std::to_string(i)));
  f.scripts[0]->open_gate();
  f.hub->shutdown(seconds(20));
  // The held event went alone; the 25 behind it split into 10, 10 and 5.
  EXPECT_EQ(f.scripts[0]->sizes(), (std::vector<size_t>{1, 10, 10, 5}));
  EXPECT_EQ(f.hub->sink_stats()[0].delivered, 26u);
  EXPECT_EQ(f.scripts[0]->batches[3].back()->job_id, "24");  // publication order kept
}

TEST(EventsHubTest, RetryableAnswersBackOffThenFail) {
  testing::LogCapture logs;
  Fixture f;
  f.start({sink("s0", Delivery{.max_attempts = 3})});
  f.scripts[0]->answer = [](size_t) { return DeliveryOutcome::retryable("boom"); };
  f.hub->publish(hub_event("a"));
  f.hub->shutdown(seconds(20));
  EXPECT_EQ(f.scripts[0]->sizes(), (std::vector<size_t>{1, 1, 1}));
  // Three attempts have two waits between them, with bounds 100 and 200 ms. No delay is drawn
  // after the last attempt.
  EXPECT_EQ(f.bounds, (std::vector<uint64_t>{100, 200}));
  // The failed counter goes up by events, not attempts: three calls, one failure.
  EXPECT_EQ(f.hub->sink_stats()[0], (SinkStatsRecord{"s0", "redis_streams", 0, 0, 0, 1, 0, 0}));
  EXPECT_TRUE(logs.contains("events sink 's0' dropped 1 event(s) as failed: 3 attempt(s), last: boom"));
  bool target_seen = false;
  for (const auto& r : logs.records()) target_seen |= r.target == "tarvon_core::events::hub" && r.level == LogLevel::Warn;
  EXPECT_TRUE(target_seen);
}

TEST(EventsHubTest, RetryBoundDoublesUpToTenSeconds) {
  // Attempt 7 gives 100 * 2^6 = 6400; attempt 8 would give 12800 and is held to 10000. The large
  // attempts check that the doubling neither overflows nor wraps back to a small wait.
  const std::vector<std::pair<uint32_t, uint64_t>> cases = {{1, 100},  {2, 200},   {3, 400},  {7, 6400},
                                                             {8, 10000}, {33, 10000}, {40, 10000}, {UINT32_MAX, 10000}};
  for (auto [attempt, bound] : cases) EXPECT_EQ(retry_delay_bound_ms(attempt), bound) << attempt;
}

TEST(EventsHubTest, ThrowingSinkIsRejectedAndTheThreadGoesOn) {
  testing::LogCapture logs;
  Fixture f;
  f.start({sink("s0")});
  f.scripts[0]->answer = [](size_t call) -> DeliveryOutcome {
    if (call == 0) throw std::runtime_error("bang");
    if (call == 1) return DeliveryOutcome::rejected("no such stream");
    return DeliveryOutcome::delivered();
  };
  f.hub->publish(hub_event("a"));
  // Waiting for each call before the next publish keeps every event in a batch of its own, so call
  // 0 is "a", call 1 is "b" and call 2 is "c".
  ASSERT_TRUE(f.scripts[0]->wait_calls(1));
  f.hub->publish(hub_event("b"));
  ASSERT_TRUE(f.scripts[0]->wait_calls(2));
  f.hub->publish(hub_event("c"));
  f.hub->shutdown(seconds(20));
  // The exception and the plain rejection both count as rejected, and neither is retried: a retry
  // of "a" would have used up call 1.
  EXPECT_EQ(f.hub->sink_stats()[0], (SinkStatsRecord{"s0", "redis_streams", 1, 0, 2, 0, 0, 0}));
  EXPECT_TRUE(logs.contains("events sink 's0' dropped 1 event(s) as rejected: the sink backend panicked"));
  EXPECT_TRUE(logs.contains("events sink 's0' dropped 1 event(s) as rejected: no such stream"));
  EXPECT_FALSE(logs.contains("delivery thread panicked"));
}

TEST(EventsHubTest, DrainZeroEndsARetryWaitAtOnce) {
  testing::LogCapture logs;
  Fixture f;
  f.delay_ms = 3'600'000;  // an hour: only the deadline can end the wait
  f.start({sink("s0", Delivery{.max_attempts = 5})});
  f.scripts[0]->answer = [](size_t) { return DeliveryOutcome::retryable("boom"); };
  f.hub->publish(hub_event("a"));
  // Makes sure "a" went out alone, so "b", "c" and "d" are still queued when the shutdown comes.
  ASSERT_TRUE(f.scripts[0]->wait_calls(1));
  for (const char* id : {"b", "c", "d"}) f.hub->publish(hub_event(id));
  f.hub->shutdown(milliseconds(0));
  ASSERT_TRUE(f.scripts[0]->wait_destroyed());  // the thread ended long before the hour
  EXPECT_EQ(f.scripts[0]->sizes(), (std::vector<size_t>{1}));
  // All four count as shutdown: "a", whose retries were cut short, and the three that were never
  // tried.
  EXPECT_EQ(f.hub->sink_stats()[0], (SinkStatsRecord{"s0", "redis_streams", 0, 0, 0, 0, 4, 0}));
  // The woken thread and the closing shutdown race for the counters; either
  // way the events are counted once and said once.
  const bool by_thread = logs.contains("dropped 1 event(s) as shutdown: shutdown deadline reached while retrying: boom");
  const bool by_shutdown = logs.contains("events sink 's0' dropped 4 event(s): shutdown deadline reached");
  // Comparing two bools for inequality demands exactly one of the messages.
  EXPECT_NE(by_thread, by_shutdown);
}

TEST(EventsHubTest, DeliveryRunningAtTheDeadlineIsDetachedAndItsLateAnswerCountsNothing) {
  testing::LogCapture logs;
  Fixture f;
  f.start({sink("s0")});
  ASSERT_TRUE(f.hold_delivery_of("a"));
  f.hub->publish(hub_event("b"));
  // The gate is still closed, so the 20 ms run out with the thread inside deliver().
  f.hub->shutdown(milliseconds(20));
  // Both the event in delivery and the one still queued are counted as shutdown, which brings
  // queued to 0.
  const SinkStatsRecord closed{"s0", "redis_streams", 0, 0, 0, 0, 2, 0};
  EXPECT_EQ(f.hub->sink_stats()[0], closed);
  EXPECT_TRUE(logs.contains("events sink 's0' dropped 2 event(s): shutdown deadline reached"));
  f.scripts[0]->open_gate();  // the late answer: delivered
  // The sink goes away only when the thread ends, after its late answer has been handled;
  // comparing the counters earlier could miss a wrong change.
  ASSERT_TRUE(f.scripts[0]->wait_destroyed());
  EXPECT_EQ(f.hub->sink_stats()[0], closed);
}

// With the hub gone there are no counters to read, so the script, which the fixture still holds,
// is the only witness.
TEST(EventsHubTest, DetachedThreadOutlivesTheHub) {
  Fixture f;
  f.start({sink("s0")});
  ASSERT_TRUE(f.hold_delivery_of("a"));
  f.hub->publish(hub_event("b"));
  f.hub->shutdown(milliseconds(0));
  f.hub.reset();  // the thread still holds its sink, channel and counters
  f.scripts[0]->open_gate();
  ASSERT_TRUE(f.scripts[0]->wait_destroyed());
  EXPECT_EQ(f.scripts[0]->sizes(), (std::vector<size_t>{1}));  // "b" was drained, not delivered
}

TEST(EventsHubTest, SecondShutdownAndLatePublishes) {
  Fixture f;
  Filter only_failed{.types = {"job.failed"}};
  f.start({sink("s0"), sink("s1", {}, only_failed)});
  f.hub->publish(hub_event("a"));
  f.hub->shutdown(seconds(20));
  // Must change nothing: a repeated shutdown would otherwise disturb the counters compared below.
  f.hub->shutdown(seconds(20));
  f.hub->publish(hub_event("b"));
  f.hub->publish(hub_event("c", JobEventKind::Failed));
  auto stats = f.hub->sink_stats();
  // "a" was delivered before the shutdown; "b" and "c" came after it and count as dropped.
  EXPECT_EQ(stats[0], (SinkStatsRecord{"s0", "redis_streams", 1, 0, 0, 0, 2, 0}));
  // The filter is applied even after shutdown: s1 refuses "a" and "b" uncounted, and only the
  // failed event "c" is counted as dropped.
  EXPECT_EQ(stats[1], (SinkStatsRecord{"s1", "redis_streams", 0, 0, 0, 0, 1, 0}));
}

TEST(EventsHubTest, FilterAdmitsByTypeNamespaceQueueAndTask) {
  // The event "plain" has no namespace, yet this filter admits it: an absent namespace matches
  // "default". Every list that is filled in must match, and an empty list admits everything.
  Filter failed_default{.namespaces = {"default"}, .types = {"job.failed"}};
  Filter by_queue_task{.queues = {"q"}, .tasks = {"t"}};
  JobEvent plain = hub_event("a", JobEventKind::Failed);
  JobEvent billing = plain;
  billing.ns = "billing";
  JobEvent completed = hub_event("a", JobEventKind::Completed);
  JobEvent other_task = plain;
  // Differs from "t" in case only, so names are compared exactly.
  other_task.task = "T";
  struct Case {
    // The cases hold references, so the filters and events are named locals that outlive the
    // table.
    const Filter& filter;
    const JobEvent& ev;
    bool admitted;
  };
  const Filter none;
  const std::vector<Case> cases = {
      {none, billing, true},           {failed_default, plain, true},    {failed_default, billing, false},
      {failed_default, completed, false}, {by_queue_task, plain, true}, {by_queue_task, other_task, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(filter_admits_event(cases[i].filter, cases[i].ev), cases[i].admitted) << i;
  }
}

TEST(EventsHubTest, SinksWithoutPayloadShareOneCopy) {
  // Set up before start(), because the message about payloads is logged while the hub starts.
  testing::LogCapture logs;
  Fixture f;
  f.start({sink("s0"), sink("s1"), sink("s2", {}, {}, true), sink("s3", {}, Filter{.queues = {"elsewhere"}})});
  EXPECT_TRUE(f.hub->any_payload());
  EXPECT_TRUE(logs.contains("events sink 's2' sends job payloads"));
  JobEvent e = hub_event("a");
  e.payload = std::string(1 << 20, 'x');
  // Passes a copy, so "e" keeps its payload for the comparisons below.
  f.hub->publish(e);
  f.hub->shutdown(seconds(20));
  const SharedJobEvent got0 = f.scripts[0]->batches.at(0).at(0);
  const SharedJobEvent got1 = f.scripts[1]->batches.at(0).at(0);
  const SharedJobEvent got2 = f.scripts[2]->batches.at(0).at(0);
  // Equal addresses, not just equal contents: the payload is stripped once per publish and both
  // sinks share the result.
  EXPECT_EQ(got0.get(), got1.get());
  EXPECT_FALSE(got0->payload.has_value());
  EXPECT_EQ(*got0, without_payload(e));
  EXPECT_EQ(*got2, e);
  EXPECT_TRUE(f.scripts[3]->batches.empty());
  EXPECT_EQ(settled(f.hub->sink_stats()[3]), 0u);  // a refusing filter counts nothing
}

TEST(EventsHubTest, StartBuildsEverySinkOrFailsWithTheFirstError) {
  auto first = std::make_shared<Script>();
  EventsHubOptions options;
  options.build_sink = [&](const SinkConfig& c, const std::string& source) -> SinkBuildResult {
    EXPECT_EQ(source, "/test");
    if (sink_name(c) == "s0") return std::make_unique<ScriptedSink>(first);
    // "s1" goes to the real builder, which fails because the variable its configuration names has
    // just been unset.
    return build_event_sink(c, source);
  };
  ::unsetenv("EVENTS_URL");
  auto failed = EventsHub::start(EventsConfig{.source = "/test", .sinks = {sink("s0"), sink("s1")}}, options);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "events sink 's1': url_env names 'EVENTS_URL', which is unset or empty");
  // The sink built before the failure is already gone when start() returns, without having
  // received a call.
  EXPECT_TRUE(first->destroyed);
  EXPECT_TRUE(first->batches.empty());

  // The variable is still unset here, yet the error is about the source: the configuration is
  // checked before a sink is built.
  auto invalid = EventsHub::start(EventsConfig{.source = "", .sinks = {sink("s0")}});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().text(), "events config source must not be empty");
}

TEST(EventsHubTest, HugeBufferAllocatesNothingUpFront) {
  Fixture f;
  // A channel that reserved its whole capacity at the start could not be created with this size.
  f.start({sink("s0", Delivery{.buffer = UINT64_MAX, .max_batch = 1000})});
  f.hub->publish(hub_event("a"));
  f.hub->shutdown(seconds(20));
  EXPECT_EQ(f.hub->sink_stats()[0].delivered, 1u);
}

// Many publishers against sinks that succeed, fail, reject, throw or stall
// at random: every admitted event ends in exactly one counter.
TEST(EventsHubTest, EveryAdmittedEventIsSettledOnce) {
  for (int round = 0; round < 4; ++round) {
    // Seeded by the round, so each round draws the same sink settings on every run; only thread
    // timing varies.
    std::mt19937_64 rng(round);
    Fixture f;
    f.delay_ms = 1;
    std::vector<SinkConfig> sinks;
    for (int i = 0; i < 4; ++i) {
      // Buffers of 1 to 64, 1 to 3 attempts and batches of 1 to 8 are small enough for full
      // channels and used-up retries to occur.
      sinks.push_back(sink("s" + std::to_string(i),
                           Delivery{.buffer = 1 + rng() % 64,
                                    .max_attempts = static_cast<uint32_t>(1 + rng() % 3),
                                    .max_batch = 1 + rng() % 8},
                           i == 3 ? Filter{.types = {"job.failed"}} : Filter{}));
    }
    f.start(std::move(sinks));
    for (size_t i = 0; i < f.scripts.size(); ++i) {
      auto seed = std::make_shared<std::atomic<uint64_t>>(round * 100 + i);
      f.scripts[i]->answer = [seed](size_t call) -> DeliveryOutcome {
        // A new generator for each call makes the answer depend only on the sink's seed and the
        // call number, not on timing. Sink 3 in round 2 has seed 203, so its call 0 starts from
        // 203 * 7919 = 1607557.
        std::mt19937_64 r(seed->load() * 7919 + call);
        switch (r() % 5) {
          case 0:
            return DeliveryOutcome::retryable("down");
          case 1:
            return DeliveryOutcome::rejected("refused");
          case 2:
            throw std::runtime_error("bang");
          case 3:
            std::this_thread::sleep_for(std::chrono::microseconds(r() % 3000));
            return DeliveryOutcome::delivered();
          default:
            return DeliveryOutcome::delivered();
        }
      };
    }
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    std::atomic<uint64_t> failed_published{0};
    std::vector<std::thread> publishers;
    for (int t = 0; t < kThreads; ++t) {
      publishers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const bool failed = (t + i) % 3 == 0;
          // Counted whatever becomes of the publish, since a full or closed channel must still
          // count the event as dropped.
          if (failed) failed_published.fetch_add(1);
          f.hub->publish(hub_event(std::to_string(t) + "-" + std::to_string(i),
                               failed ? JobEventKind::Failed : JobEventKind::Completed));
        }
      });
    }
    // Shut down while publishers may still be running in odd rounds.
    if (round % 2 == 1) f.hub->shutdown(milliseconds(round));
    // Every publish has returned after this, so no event can be added while the counters are
    // compared.
    for (auto& p : publishers) p.join();
    // The real shutdown in even rounds; in odd rounds the hub is already shut down and this does
    // nothing.
    f.hub->shutdown(milliseconds(200));
    auto stats = f.hub->sink_stats();
    for (size_t i = 0; i < stats.size(); ++i) {
      // The first three sinks admit all 8 * 500 = 4000 events; the last admits only the failed
      // ones.
      const uint64_t admitted = i == 3 ? failed_published.load() : uint64_t{kThreads * kEach};
      EXPECT_EQ(stats[i].queued, 0u) << round << " " << i;
      EXPECT_EQ(settled(stats[i]), admitted) << round << " " << i;
    }
    // A detached thread may still call back into the fixture for a retry delay, so every thread
    // must have ended before this round's fixture is destroyed.
    for (auto& s : f.scripts) ASSERT_TRUE(s->wait_destroyed());
  }
}

}  // namespace
}  // namespace tarvon
