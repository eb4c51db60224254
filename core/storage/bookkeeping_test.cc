/*
 * Exercises the two halves of the bookkeeping separately. The release tests start from the counts
 * that filled builds, or from empty maps, release a job made by job, and read the maps back. The
 * collecting tests pass in slots as an rvalue and check order, ownership, the empty batch and the
 * abort on an empty slot.
 */
#include "core/storage/bookkeeping.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tarvon {
namespace {

Job job(std::string task, std::string queue, std::optional<std::string> ns) {
  Job j;
  j.task_name = std::move(task);
  j.queue = std::move(queue);
  j.ns = std::move(ns);
  return j;
}

// Within each map the counts differ, so a decrement that lands on the wrong key shows.
// by_namespace holds both nullopt (4) and the empty string (7), which lets a test tell the two
// keys apart.
InFlightCounts filled() {
  InFlightCounts c;
  c.by_task = {{"send", 3}, {"other", 1}};
  c.by_queue = {{"default", 5}, {"low", 2}};
  c.by_namespace = {{std::nullopt, 4}, {std::string(), 7}, {std::string("acme"), 9}};
  return c;
}

TEST(ReleaseInFlightCounts, LowersEachHeldKeyByOne) {
  InFlightCounts c = filled();
  release_in_flight_counts(c, job("send", "default", std::string("acme")));
  // operator[] would insert a missing key as 0, so the non-zero expectations here also prove that
  // the entries are still held.
  EXPECT_EQ(c.by_task["send"], 2);
  EXPECT_EQ(c.by_task["other"], 1);
  EXPECT_EQ(c.by_queue["default"], 4);
  EXPECT_EQ(c.by_queue["low"], 2);
  EXPECT_EQ(c.by_namespace[std::string("acme")], 8);
  EXPECT_EQ(c.by_namespace[std::nullopt], 4);
  EXPECT_EQ(c.by_namespace[std::string()], 7);
}

TEST(ReleaseInFlightCounts, AbsentNamespaceIsItsOwnKeyApartFromEmptyText) {
  InFlightCounts c = filled();
  release_in_flight_counts(c, job("send", "default", std::nullopt));
  EXPECT_EQ(c.by_namespace[std::nullopt], 3);
  EXPECT_EQ(c.by_namespace[std::string()], 7);

  // Works on the counts the first release left: nullopt stays at 3 and the empty string goes from
  // 7 to 6.
  release_in_flight_counts(c, job("send", "default", std::string()));
  EXPECT_EQ(c.by_namespace[std::nullopt], 3);
  EXPECT_EQ(c.by_namespace[std::string()], 6);
}

TEST(ReleaseInFlightCounts, MissInOneMapStillLowersTheOthers) {
  InFlightCounts c = filled();
  release_in_flight_counts(c, job("unknown", "low", std::nullopt));
  EXPECT_EQ(c.by_task.size(), 2u);
  // Asked with contains because operator[] would itself add the key being checked for.
  EXPECT_FALSE(c.by_task.contains("unknown"));
  EXPECT_EQ(c.by_queue["low"], 1);
  EXPECT_EQ(c.by_namespace[std::nullopt], 3);
}

TEST(ReleaseInFlightCounts, KeysCompareAsExactBytes) {
  InFlightCounts c = filled();
  // Each key is a near miss: another letter case, a trailing space, and five bytes where the held
  // namespace has four. The explicit length keeps the final NUL in the string.
  release_in_flight_counts(c, job("Send", "default ", std::string("acme\0", 5)));
  // Comparing whole maps with a fresh filled() catches an inserted key as well as a changed count.
  EXPECT_EQ(c.by_task, filled().by_task);
  EXPECT_EQ(c.by_queue, filled().by_queue);
  EXPECT_EQ(c.by_namespace, filled().by_namespace);
}

TEST(ReleaseInFlightCounts, EmptyMapsStayEmpty) {
  InFlightCounts c;
  release_in_flight_counts(c, job("send", "default", std::nullopt));
  EXPECT_TRUE(c.by_task.empty());
  EXPECT_TRUE(c.by_queue.empty());
  EXPECT_TRUE(c.by_namespace.empty());
}

TEST(ReleaseInFlightCounts, EntryAtZeroGoesNegative) {
  InFlightCounts c;
  c.by_task["send"] = 0;
  release_in_flight_counts(c, job("send", "q", std::nullopt));
  EXPECT_EQ(c.by_task["send"], -1);
  EXPECT_TRUE(c.by_queue.empty());
}

TEST(CollectResultOutcomes, KeepsLengthAndOrder) {
  std::vector<std::optional<std::string>> slots{"a", "b", "c"};
  EXPECT_EQ(collect_result_outcomes(std::move(slots)), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(CollectResultOutcomes, MovesOutcomesWithoutCopying) {
  std::vector<std::optional<std::unique_ptr<int>>> slots;
  for (int i = 0; i < 3; ++i) slots.emplace_back(std::make_unique<int>(i));
  // The address is taken before the move; finding it again in the result shows that the same
  // object was handed over.
  const int* second = slots[1]->get();
  auto outcomes = collect_result_outcomes(std::move(slots));
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[1].get(), second);
  EXPECT_EQ(*outcomes[2], 2);
}

TEST(CollectResultOutcomes, EmptyBatchGivesEmptyList) {
  EXPECT_TRUE(collect_result_outcomes(std::vector<std::optional<int>>{}).empty());
}

TEST(CollectResultOutcomesDeathTest, EmptySlotStopsTheProcess) {
  std::vector<std::optional<int>> slots{1, std::nullopt, 3};
  // EXPECT_DEATH runs the call in a child process, so the abort at the second slot does not end
  // the test run.
  EXPECT_DEATH(collect_result_outcomes(std::move(slots)), "");
}

}  // namespace
}  // namespace tarvon
