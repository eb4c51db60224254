#include "core/scheduler/in_flight.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvon {
namespace {

InFlightEntry entry(const std::string& task, int64_t epoch = 7, uint32_t attempt = 0) {
  return InFlightEntry{epoch, task, "q", "worker-1", attempt, {}, {}};
}

TEST(InFlightRegistryTest, RedispatchCountsOncePerTask) {
  InFlightRegistry r;
  r.insert("a", entry("t"));
  r.insert("a", entry("t", 8));
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r.per_task("t"), 1u);
  r.insert("b", entry("t"));
  EXPECT_EQ(r.per_task("t"), 2u);
  // A redispatch under another task name moves its count.
  r.insert("b", entry("u"));
  EXPECT_EQ(r.per_task("t"), 1u);
  EXPECT_EQ(r.per_task("u"), 1u);
}

TEST(InFlightRegistryTest, ForgetRemovesWithoutRemembering) {
  InFlightRegistry r;
  r.insert("a", entry("t"));
  EXPECT_EQ(r.forget("a"), entry("t"));
  EXPECT_EQ(r.per_task("t"), 0u);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.recently_finished("a").has_value());
  EXPECT_FALSE(r.forget("a").has_value());
}

TEST(InFlightRegistryTest, FinishRemembersTheEntry) {
  InFlightRegistry r;
  r.insert("a", entry("t", 42, 3));
  auto f = r.finish("a", std::nullopt);
  EXPECT_EQ(f.entry, entry("t", 42, 3));
  EXPECT_FALSE(f.was_full);
  EXPECT_EQ(r.per_task("t"), 0u);
  EXPECT_EQ(r.recently_finished("a"), entry("t", 42, 3));
  // A second finish of the same job finds no entry and changes nothing.
  auto again = r.finish("a", std::nullopt);
  EXPECT_FALSE(again.entry.has_value());
  EXPECT_EQ(r.recently_finished("a"), entry("t", 42, 3));
}

TEST(InFlightRegistryTest, WasFullOnlyAtTheCap) {
  struct Case {
    std::optional<uint64_t> cap;
    int entries;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, 4, false}, {4, 4, true}, {4, 3, false}, {2, 4, true}, {0, 1, true},
  };
  for (const auto& c : cases) {
    InFlightRegistry r;
    for (int i = 0; i < c.entries; ++i) r.insert("j" + std::to_string(i), entry("t"));
    EXPECT_EQ(r.finish("j0", c.cap).was_full, c.want) << c.entries;
  }
  InFlightRegistry r;
  r.insert("a", entry("t"));
  EXPECT_FALSE(r.finish("missing", 1).was_full);  // no entry taken out: nothing to wake for
}

TEST(InFlightRegistryTest, RedispatchForgetsTheFinishedMemory) {
  InFlightRegistry r;
  r.insert("a", entry("t", 1));
  r.finish("a", std::nullopt);
  r.insert("a", entry("t", 2));
  EXPECT_FALSE(r.recently_finished("a").has_value());
  r.finish("a", std::nullopt);
  EXPECT_EQ(r.recently_finished("a")->epoch, 2);
}

TEST(InFlightRegistryTest, MemoryHoldsTheLast1024) {
  InFlightRegistry r;
  r.insert("first", entry("t"));
  r.finish("first", std::nullopt);
  for (size_t i = 0; i < kRecentlyFinishedCapacity - 1; ++i) {
    const std::string id = "j" + std::to_string(i);
    r.insert(id, entry("t"));
    r.finish(id, std::nullopt);
  }
  EXPECT_TRUE(r.recently_finished("first").has_value());  // exactly 1024 remembered
  r.insert("last", entry("t"));
  r.finish("last", std::nullopt);
  EXPECT_FALSE(r.recently_finished("first").has_value());
  EXPECT_TRUE(r.recently_finished("j0").has_value());
  EXPECT_TRUE(r.recently_finished("last").has_value());
}

}  // namespace
}  // namespace tarvon
