// The small stored state every worker shares through the front: circuit
// breakers (their records and the transitions that read and save them) and
// settings (plain and compare-and-set writes). The same on every store.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/circuit_breaker.h"
#include "core/storage/conformance/store_harness.h"
#include "core/testing/racers.h"

namespace tarvon::conformance {
namespace {

// ---------------------------------------------------------------------------
// Circuit breakers.

CircuitBreakerState every_field(const std::string& task = "mail.send") {
  CircuitBreakerState s;
  s.task_name = task;
  s.state = 2;
  s.failure_count = 7;
  s.last_failure_at = 1'700'000'000'001;
  s.opened_at = 1'700'000'000'002;
  s.half_open_at = std::numeric_limits<int64_t>::max();
  s.threshold = 4;
  s.window_ms = 61'000;
  s.cooldown_ms = 301'000;
  s.half_open_max_probes = 6;
  s.half_open_success_rate = 0.65;
  s.half_open_probe_count = 3;
  s.half_open_success_count = 2;
  s.half_open_failure_count = 1;
  return s;
}

std::optional<CircuitBreakerState> breaker(const Storage& st, const std::string& task) {
  auto r = st.get_circuit_breaker(task);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(std::nullopt);
}

TEST_P(CoordStateConformance, ABreakerKeepsAllItsFieldsAndAMissingOneIsAbsent) {
  ASSERT_TRUE(store().save_circuit_breaker(every_field()));
  EXPECT_EQ(breaker(store(), "mail.send"), every_field());
  EXPECT_EQ(breaker(store(), "other"), std::nullopt);

  // A new task saved without its optional instants reads them back absent.
  CircuitBreakerState bare = every_field("bare");
  bare.last_failure_at.reset();
  bare.opened_at.reset();
  bare.half_open_at.reset();
  ASSERT_TRUE(store().save_circuit_breaker(bare));
  EXPECT_EQ(breaker(store(), "bare"), bare);

  auto all = store().list_circuit_breakers();
  ASSERT_TRUE(all) << all.error().message();
  std::sort(all->begin(), all->end(), [](const auto& x, const auto& y) { return x.task_name < y.task_name; });
  EXPECT_EQ(*all, (std::vector<CircuitBreakerState>{bare, every_field()}));
}

TEST_P(CoordStateConformance, SavingABreakerAgainWritesItsWholeRecord) {
  ASSERT_TRUE(store().save_circuit_breaker(every_field()));
  CircuitBreakerState closed = every_field();
  closed.state = 0;
  closed.failure_count = 0;
  closed.half_open_probe_count = 0;
  closed.last_failure_at = 1'800'000'000'000;
  closed.opened_at.reset();
  closed.half_open_at.reset();
  ASSERT_TRUE(store().save_circuit_breaker(closed));
  // An instant the record does not carry is cleared: a closed breaker lists
  // no time of its last opening.
  EXPECT_EQ(breaker(store(), "mail.send"), closed);

  CircuitBreakerState reopened = closed;
  reopened.state = 1;
  reopened.opened_at = 1'900'000'000'000;
  reopened.last_failure_at.reset();
  ASSERT_TRUE(store().save_circuit_breaker(reopened));
  EXPECT_EQ(breaker(store(), "mail.send"), reopened);
  auto all = store().list_circuit_breakers();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST_P(CoordStateConformance, BreakerOpensHalfOpensAndClosesOnTheStore) {
  const Storage& st = store();
  BreakerSettings settings;
  settings.threshold = 2;
  settings.window_ms = 60'000;
  settings.cooldown_ms = 1000;
  settings.half_open_max_probes = 2;
  settings.half_open_success_rate = 1.0;
  ManualClock clock(10'000);
  ASSERT_TRUE(register_breaker(st, "t", settings));
  // Registering again keeps the stored record.
  BreakerSettings other = settings;
  other.threshold = 99;
  ASSERT_TRUE(register_breaker(st, "t", other));
  EXPECT_EQ(breaker(st, "t")->threshold, 2);

  auto allow = [&] {
    auto r = allow_through_breaker(st, "t", clock);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(false);
  };
  auto state = [&] { return breaker(st, "t").value_or(CircuitBreakerState{}); };

  // Closed: everything passes; failures are counted up to the threshold.
  EXPECT_TRUE(allow());
  ASSERT_TRUE(record_breaker_failure(st, "t", clock));
  EXPECT_EQ(state().state, 0);
  EXPECT_EQ(state().failure_count, 1);
  EXPECT_EQ(state().last_failure_at, 10'000);
  clock.advance(10);
  ASSERT_TRUE(record_breaker_failure(st, "t", clock));
  EXPECT_EQ(state().state, 1);
  EXPECT_EQ(state().failure_count, 2);
  EXPECT_EQ(state().opened_at, 10'010);

  // Open: refused for the whole cooldown, half-open once it has passed.
  clock.advance(999);
  EXPECT_FALSE(allow());
  clock.advance(1);
  EXPECT_TRUE(allow());
  EXPECT_EQ(state().state, 2);
  EXPECT_EQ(state().half_open_at, 11'010);
  EXPECT_EQ(state().half_open_probe_count, 0);

  // Half-open: the probes pass and are counted; a full set of successes
  // closes the breaker and clears its counts.
  EXPECT_TRUE(allow());
  EXPECT_TRUE(allow());
  EXPECT_EQ(state().half_open_probe_count, 2);
  EXPECT_FALSE(allow());  // no probe left, cooldown not over
  ASSERT_TRUE(record_breaker_success(st, "t", clock));
  EXPECT_EQ(state().half_open_success_count, 1);
  EXPECT_EQ(state().state, 2);
  ASSERT_TRUE(record_breaker_success(st, "t", clock));
  CircuitBreakerState closed = state();
  EXPECT_EQ(closed.state, 0);
  EXPECT_EQ(closed.failure_count, 0);
  EXPECT_EQ(closed.half_open_probe_count, 0);
  EXPECT_EQ(closed.half_open_success_count, 0);
  EXPECT_EQ(closed.last_failure_at, 10'010);
  // Closing clears the instants of the opening, in the store too.
  EXPECT_EQ(closed.opened_at, std::nullopt);
  EXPECT_EQ(closed.half_open_at, std::nullopt);
  EXPECT_TRUE(allow());

  // Open again, and a failed probe while half-open reopens it at once.
  ASSERT_TRUE(record_breaker_failure(st, "t", clock));
  ASSERT_TRUE(record_breaker_failure(st, "t", clock));
  EXPECT_EQ(state().state, 1);
  EXPECT_EQ(state().opened_at, 11'010);
  clock.advance(1000);
  EXPECT_TRUE(allow());
  EXPECT_EQ(state().state, 2);
  ASSERT_TRUE(record_breaker_failure(st, "t", clock));
  EXPECT_EQ(state().state, 1);
  EXPECT_EQ(state().opened_at, 12'010);
  EXPECT_EQ(state().half_open_failure_count, 0);
  EXPECT_FALSE(allow());

  // A task without a breaker passes and nothing is written for it.
  auto unknown = allow_through_breaker(st, "absent", clock);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(*unknown);
  ASSERT_TRUE(record_breaker_failure(st, "absent", clock));
  EXPECT_EQ(breaker(st, "absent"), std::nullopt);
  auto all = st.list_circuit_breakers();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

// ---------------------------------------------------------------------------
// Settings.

std::optional<std::string> setting(const Storage& st, const std::string& key) {
  auto r = st.get_setting(key);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(std::nullopt);
}

std::vector<std::pair<std::string, std::string>> sorted_settings(const Storage& st) {
  auto r = st.list_settings();
  EXPECT_TRUE(r) << r.error().message();
  auto all = r.value_or(std::vector<std::pair<std::string, std::string>>{});
  std::sort(all.begin(), all.end());
  return all;
}

TEST_P(CoordStateConformance, SettingsAreSetOverwrittenListedAndDeleted) {
  const Storage& st = store();
  // A fresh store holds no setting.
  EXPECT_EQ(sorted_settings(st), (std::vector<std::pair<std::string, std::string>>{}));
  EXPECT_EQ(setting(st, "a"), std::nullopt);
  ASSERT_TRUE(st.set_setting("a", "1"));
  ASSERT_TRUE(st.set_setting("b", "2"));
  ASSERT_TRUE(st.set_setting("a", "3"));
  EXPECT_EQ(setting(st, "a"), "3");
  EXPECT_EQ(setting(st, "b"), "2");
  // Values are kept byte for byte, the empty one included.
  const std::string odd = "quote ' dollar $1 \"json\": {} \xc3\xa9";
  ASSERT_TRUE(st.set_setting("odd", odd));
  ASSERT_TRUE(st.set_setting("empty", ""));
  EXPECT_EQ(setting(st, "odd"), odd);
  EXPECT_EQ(setting(st, "empty"), "");

  EXPECT_EQ(sorted_settings(st),
            (std::vector<std::pair<std::string, std::string>>{{"a", "3"}, {"b", "2"}, {"empty", ""}, {"odd", odd}}));

  auto deleted = st.delete_setting("a");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  deleted = st.delete_setting("a");
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  EXPECT_EQ(setting(st, "a"), std::nullopt);
  EXPECT_EQ(setting(st, "b"), "2");
}

// One compare-and-set on a key that holds `stored` (none: unset).
struct CasCase {
  const char* name;
  std::optional<std::string> stored;
  std::optional<std::string> expected;
  bool written;
};

TEST_P(CoordStateConformance, CompareAndSetWritesOnlyOverTheExpectedValue) {
  const std::vector<CasCase> cases = {
      {"expected-value-held", "1", "1", true},
      {"other-value-held", "3", "1", false},
      {"expected-on-a-missing-key", std::nullopt, "1", false},
      {"case-differs", "x", "X", false},
      {"trailing-space-differs", "x", "x ", false},
      {"unset-required-and-unset", std::nullopt, std::nullopt, true},
      {"unset-required-but-set", "1", std::nullopt, false},
      {"unset-required-but-set-to-the-new-value", "2", std::nullopt, false},
  };
  const Storage& st = store();
  for (const CasCase& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(st.set_setting(c.name, *c.stored));
    }
    auto r = st.set_setting_if(c.name, c.expected, "2");
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.written) << c.name;
    EXPECT_EQ(setting(st, c.name), c.written ? std::optional<std::string>("2") : c.stored) << c.name;
  }
}

TEST_P(CoordStateConformance, ConcurrentCompareAndSetIncrementsLoseNoUpdate) {
  // Each writer reads the counter and writes it one higher only over the
  // value it read, retrying when another writer came first: every
  // increment lands exactly once.
  const Storage& st = store();
  constexpr int kWriters = 4;
  constexpr int kEach = 10;
  ASSERT_TRUE(st.set_setting("counter", "0"));
  std::atomic<int> errors{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kEach;) {
        auto read = st.get_setting("counter");
        if (!read || !*read) {
          errors.fetch_add(1);
          return;
        }
        auto won = st.set_setting_if("counter", **read, std::to_string(std::stoi(**read) + 1));
        if (!won) {
          errors.fetch_add(1);
          return;
        }
        if (*won) ++i;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(setting(st, "counter"), std::to_string(kWriters * kEach));
}

TEST_P(CoordStateConformance, OfWritersRacingForAnUnsetKeyExactlyOneWins) {
  const Storage& st = store();
  for (int round = 0; round < 5; ++round) {
    const std::string key = "claim-" + std::to_string(round);
    const auto outcome =
        testing_support::race(4, [&](int w) { return st.set_setting_if(key, std::nullopt, "w" + std::to_string(w)); });
    EXPECT_EQ(outcome.errors, 0) << key;
    EXPECT_EQ(outcome.winners, 1) << key;
  }
}

}  // namespace
}  // namespace tarvon::conformance
