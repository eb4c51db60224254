/*
 * Drives the process-wide log sink through its public calls and checks which records arrive, what
 * a swap hands back, and that swapping works from inside a sink and beside logging threads. All
 * tests share the one installed setting, so each must start from a cleared one and they cannot
 * overlap within a process. A sink runs on the thread that logs, before the log call returns, so
 * the single-threaded tests collect into plain locals and read them straight afterwards.
 */
#include "core/base/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/testing/log_capture.h"

namespace tarvon {
namespace {

constexpr const char* kTarget = "tarvon_core::storage::sqlite";

// Every test starts and ends with no sink, the process default.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { set_log_sink(nullptr); }
  // Runs after the test body has returned, so a sink left installed with references to the body's
  // locals must not be called before this clears it.
  void TearDown() override { set_log_sink(nullptr); }
};

TEST_F(LogTest, NoSinkDropsEverything) {
  // With no sink the threshold is -1, so even Error, which is 0, fails the test 0 <= -1.
  for (LogLevel l : {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace}) {
    EXPECT_FALSE(log_enabled(l));
  }
  log_error(kTarget, "dropped");  // must not crash or write anywhere
}

TEST_F(LogTest, SinkReceivesLevelTargetAndMessage) {
  std::vector<LogRecord> got;
  set_log_sink([&](const LogRecord& r) { got.push_back(r); });
  log_error(kTarget, "e");
  log_warn(kTarget, "w");
  log_info("tarvon_core::scheduler::poller", "[tarvon] scheduler started");
  log_debug(kTarget, "d");
  log(LogLevel::Trace, kTarget, "t");
  set_log_sink(nullptr);
  // Stops the test on a wrong count, since the checks below index into the records.
  ASSERT_EQ(got.size(), 5u);
  const LogLevel want[] = {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace};
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].level, want[i]) << i;
  EXPECT_EQ(got[0].target, kTarget);
  EXPECT_EQ(got[0].message, "e");
  EXPECT_EQ(got[2].target, "tarvon_core::scheduler::poller");
  EXPECT_EQ(got[2].message, "[tarvon] scheduler started");
}

TEST_F(LogTest, MaxLevelFiltersLessSevereRecords) {
  std::vector<LogRecord> got;
  // Debug is 3 and Trace is 4, so Trace fails 4 <= 3 while the more severe levels pass.
  set_log_sink([&](const LogRecord& r) { got.push_back(r); }, LogLevel::Debug);
  EXPECT_TRUE(log_enabled(LogLevel::Error));
  EXPECT_TRUE(log_enabled(LogLevel::Debug));
  EXPECT_FALSE(log_enabled(LogLevel::Trace));
  log(LogLevel::Trace, kTarget, "t");
  log_debug(kTarget, "d");
  set_log_sink(nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "d");
}

TEST_F(LogTest, RemovingTheSinkStopsDelivery) {
  int calls = 0;
  set_log_sink([&](const LogRecord&) { ++calls; });
  log_info(kTarget, "one");
  set_log_sink(nullptr);
  log_info(kTarget, "two");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(log_enabled(LogLevel::Error));
}

TEST_F(LogTest, ExchangeReturnsThePreviousSetting) {
  int calls = 0;
  set_log_sink([&](const LogRecord&) { ++calls; }, LogLevel::Warn);
  LogSinkSetting prev = exchange_log_sink({});
  ASSERT_TRUE(prev.sink);
  EXPECT_EQ(prev.max_level, LogLevel::Warn);
  EXPECT_FALSE(log_enabled(LogLevel::Error));
  // Reinstalls the Warn sink and gets back the empty setting installed above. Of the two records
  // that follow, Warn passes 1 <= 1 and Info fails 2 <= 1, hence one call.
  EXPECT_FALSE(exchange_log_sink(std::move(prev)).sink);
  log_warn(kTarget, "w");
  log_info(kTarget, "i");
  EXPECT_EQ(calls, 1);
}

TEST_F(LogTest, SinkMayLogAndSwapFromInsideItself) {
  int calls = 0;
  // The inner record is delivered while the outer call is still on the stack, and it removes the
  // sink both are running in. This works because log() holds no mutex during the call and keeps
  // its own shared_ptr to the setting until the sink returns.
  set_log_sink([&](const LogRecord& r) {
    ++calls;
    if (r.message == "outer") log_info(kTarget, "inner");
    if (r.message == "inner") set_log_sink(nullptr);
  });
  log_info(kTarget, "outer");
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(log_enabled(LogLevel::Error));
}

TEST_F(LogTest, CaptureCollectsAndRestores) {
  int outer_calls = 0;
  set_log_sink([&](const LogRecord&) { ++outer_calls; }, LogLevel::Info);
  {
    tarvon::testing::LogCapture capture;
    EXPECT_TRUE(log_enabled(LogLevel::Trace));
    log_warn(kTarget, "push-dispatch: dependents lookup after completion failed: boom");
    log(LogLevel::Trace, kTarget, "fine detail");
    {
      tarvon::testing::LogCapture nested;
      log_info(kTarget, "nested only");
      EXPECT_TRUE(nested.contains("nested only"));
    }
    EXPECT_FALSE(capture.contains("nested only"));
    const auto recs = capture.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].level, LogLevel::Warn);
    EXPECT_EQ(recs[0].target, kTarget);
    EXPECT_TRUE(capture.contains("lookup after completion failed"));
    EXPECT_TRUE(capture.contains("fine detail"));
    EXPECT_FALSE(capture.contains("absent text"));
    // Neither capture passes its records on to the sink it displaced.
    EXPECT_EQ(outer_calls, 0);
  }
  EXPECT_FALSE(log_enabled(LogLevel::Debug));  // the outer sink's level is back
  log_info(kTarget, "after");
  EXPECT_EQ(outer_calls, 1);
}

TEST_F(LogTest, SwappingWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> delivered{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&] {
      while (!stop.load()) log_info(kTarget, "tick");
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Each sink owns its counter through a shared_ptr, so a late call after
    // the swap touches live memory.
    auto mine = std::make_shared<std::atomic<int64_t>>(0);
    set_log_sink([mine, &delivered](const LogRecord& r) {
      mine->fetch_add(1);
      delivered.fetch_add(r.message == "tick" ? 1 : 0);
    });
    // The last round, i = 1999, is odd and skips this removal.
    if (i % 2 == 0) set_log_sink(nullptr);
  }
  // The last sink stays installed: the loggers must reach it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (delivered.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop.store(true);
  // The threads must end before the locals they and the sinks hold by reference go away.
  for (auto& th : loggers) th.join();
  // Ticks logged while no sink is installed are dropped, so no exact count can be expected.
  EXPECT_GT(delivered.load(), 0);
}

}  // namespace
}  // namespace tarvon
