// Circuit-breaker registration at the start of a worker run, against a real
// SQLite store.
#include <gtest/gtest.h>

#include "core/scheduler/register_breakers.h"
#include "core/testing/log_capture.h"
#include "core/testing/store_fixture.h"

namespace tarvon {
namespace {

// A task config with its breaker switched on. Only the threshold varies, so a test can tell by
// that one number which of two registrations a stored value came from.
TaskConfig breaker_task(int32_t threshold) {
  TaskConfig t;
  t.circuit_breaker = CircuitBreakerConfig{{.window_ms = 1000,
                                            .cooldown_ms = 2000,
                                            .half_open_success_rate = 0.5,
                                            .threshold = threshold,
                                            .half_open_max_probes = 3},
                                           true};
  return t;
}

// Registers one task twice with thresholds 4 and 9, then compares the two places the settings
// live: the store's record must still say 4, while the scheduler's config must say 9.
TEST(RegisterBreakersSqlite, CreatesTheRecordOnceAndStoresTheConfig) {
  testing::SqliteTestStore db;
  SchedulerState state({"q"}, SchedulerConfig{}, std::nullopt, "w", 0);
  register_circuit_breakers(state, db.store(), "send", breaker_task(4));
  auto record = db.store().get_circuit_breaker("send");
  // Two levels: the store call succeeded, and it found a record. Both must hold before the fields
  // are read.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->threshold, 4);
  EXPECT_EQ((*record)->window_ms, 1000);
  EXPECT_EQ((*record)->cooldown_ms, 2000);
  EXPECT_EQ((*record)->half_open_max_probes, 3);
  EXPECT_EQ((*record)->half_open_success_rate, 0.5);
  ASSERT_NE(state.task_config("send"), nullptr);

  // A later registration keeps the stored settings but replaces the config.
  register_circuit_breakers(state, db.store(), "send", breaker_task(9));
  record = db.store().get_circuit_breaker("send");
  EXPECT_EQ((*record)->threshold, 4);
  EXPECT_EQ(state.task_config("send")->circuit_breaker.threshold, 9);

  // A task without a breaker gets no record.
  register_circuit_breakers(state, db.store(), "plain", TaskConfig{});
  // The outer dereference needs a successful call; the optional inside it is what must be empty.
  EXPECT_FALSE(*db.store().get_circuit_breaker("plain"));
  EXPECT_NE(state.task_config("plain"), nullptr);
}

TEST(RegisterBreakersSqlite, AFailedRegistrationIsLoggedAndTheConfigKept) {
  testing::SqliteTestStore db;
  // Without its table the breaker registration fails in the store, while the scheduler state,
  // which lives in memory, is untouched.
  db.exec("DROP TABLE circuit_breakers");
  SchedulerState state({"q"}, SchedulerConfig{}, std::nullopt, "w", 0);
  testing::LogCapture logs;
  register_circuit_breakers(state, db.store(), "send", breaker_task(4));
  // Only the prefix is compared, because the rest is the store's own error text.
  EXPECT_TRUE(logs.contains("failed to register circuit breaker for send: "));
  EXPECT_NE(state.task_config("send"), nullptr);
}

}  // namespace
}  // namespace tarvon
