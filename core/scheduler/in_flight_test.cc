/*
 * Drives the registry through its public calls and checks the running entries, the per-task counts
 * and the memory of finished dispatches after them. The helpers entry and under build the two
 * halves of one claim: both use the same owner and default to matching retry counts, so equal
 * epochs make an outcome find its entry. Most of the cases turn on two dispatches of one job that
 * differ by epoch. The last two tests fill the memory to its capacity and one past it, to see what
 * drops out.
 */
#include "core/scheduler/in_flight.h"

#include <gtest/gtest.h>

#include <string>

#include "core/scheduler/lease.h"

namespace tarvon {
namespace {

// The default epoch of 7 is what the tests without an epoch of their own later pass to under(7).
InFlightEntry entry(const std::string& task, int64_t epoch = 7, uint32_t attempt = 0) {
  return InFlightEntry{epoch, task, "q", "worker-1", attempt, {}, {}, 0};
}

// The owner must stay the same as in entry(), or no lookup would match.
AttemptIdentity under(int64_t epoch, uint32_t attempt = 0) {
  return AttemptIdentity{"worker-1", epoch, attempt, lease_text(epoch)};
}

using Entries = std::vector<std::pair<std::string, InFlightEntry>>;

// All inserts here share epoch 7, so within one job they are the same claim; "a" and "b" stay
// apart by job id alone.
TEST(InFlightRegistryTest, TheSameDispatchAgainCountsOncePerTask) {
  InFlightRegistry r;
  r.insert("a", entry("t"));
  r.insert("a", entry("t"));
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r.per_task("t"), 1u);
  r.insert("b", entry("t"));
  EXPECT_EQ(r.per_task("t"), 2u);
  // The same dispatch under another task name moves its count.
  r.insert("b", entry("u"));
  EXPECT_EQ(r.per_task("t"), 1u);
  EXPECT_EQ(r.per_task("u"), 1u);
}

TEST(InFlightRegistryTest, ForgetRemovesWithoutRemembering) {
  InFlightRegistry r;
  r.insert("a", entry("t"));
  // The whole entry is compared, through the defaulted operator==, not just its claim.
  EXPECT_EQ(r.forget("a", under(7)), entry("t"));
  EXPECT_EQ(r.per_task("t"), 0u);
  EXPECT_TRUE(r.empty());
  // No dispatch is named, so an entry remembered under any claim of "a" would show up here.
  EXPECT_FALSE(r.recently_finished("a", std::nullopt).has_value());
  EXPECT_FALSE(r.forget("a", under(7)).has_value());
}

TEST(InFlightRegistryTest, FinishRemembersTheEntry) {
  InFlightRegistry r;
  r.insert("a", entry("t", 42, 3));
  auto f = r.finish("a", under(42, 3), std::nullopt);
  EXPECT_EQ(f.entry, entry("t", 42, 3));
  // Without a cap was_full stays false, whatever the size.
  EXPECT_FALSE(f.was_full);
  EXPECT_EQ(r.per_task("t"), 0u);
  EXPECT_EQ(r.recently_finished("a", under(42, 3)), entry("t", 42, 3));
  EXPECT_EQ(r.recently_finished("a", std::nullopt), entry("t", 42, 3));
  // A second finish of the same dispatch finds no entry and changes nothing.
  auto again = r.finish("a", under(42, 3), std::nullopt);
  EXPECT_FALSE(again.entry.has_value());
  EXPECT_EQ(r.recently_finished("a", under(42, 3)), entry("t", 42, 3));
}

// A job dispatched again while its earlier call runs on (requeued: the same
// retry count under a new claim; or retried after a time-out) has an entry
// per dispatch. Each outcome takes out its own, in either order; the other
// stays in flight and counted.
TEST(InFlightRegistryTest, TwoDispatchesOfOneJobAreKeptApart) {
  struct Case {
    const char* name;
    InFlightEntry earlier;
    InFlightEntry later;
    bool earlier_returns_first;
  };
  // Requeued cases keep retry count 0 under a new epoch, retried ones raise it to 1. Both must
  // behave alike, because the epoch alone separates the two dispatches.
  const Case cases[] = {
      {"requeued, earlier first", entry("t", 11, 0), entry("t", 12, 0), true},
      {"requeued, later first", entry("t", 11, 0), entry("t", 12, 0), false},
      {"retried, earlier first", entry("t", 11, 0), entry("t", 12, 1), true},
      {"retried, later first", entry("t", 11, 0), entry("t", 12, 1), false},
  };
  for (const Case& c : cases) {
    InFlightRegistry r;
    r.insert("j", c.earlier);
    r.insert("j", c.later);
    EXPECT_EQ(r.size(), 2u) << c.name;
    EXPECT_EQ(r.per_task("t"), 2u) << c.name;
    const AttemptIdentity earlier = under(*c.earlier.epoch, c.earlier.attempt);
    const AttemptIdentity later = under(*c.later.epoch, c.later.attempt);
    // Both std::tie calls give the same tuple type of const references, so the conditional
    // compiles without copying. The names bind to the locals and to `c`, which outlive their use.
    const auto& [first, first_entry, second, second_entry] =
        c.earlier_returns_first ? std::tie(earlier, c.earlier, later, c.later)
                                : std::tie(later, c.later, earlier, c.earlier);
    EXPECT_EQ(r.finish("j", first, std::nullopt).entry, first_entry) << c.name;
    // entries() promises no order; comparing whole vectors works here because one entry is left.
    EXPECT_EQ(r.entries(), (Entries{{"j", second_entry}})) << c.name;
    EXPECT_EQ(r.per_task("t"), 1u) << c.name;
    EXPECT_EQ(r.finish("j", second, std::nullopt).entry, second_entry) << c.name;
    EXPECT_TRUE(r.empty()) << c.name;
    EXPECT_EQ(r.per_task("t"), 0u) << c.name;
    // Both remembered, each under its own dispatch.
    EXPECT_EQ(r.recently_finished("j", earlier), c.earlier) << c.name;
    EXPECT_EQ(r.recently_finished("j", later), c.later) << c.name;
    // The answer follows finishing order, not dispatch order: when the later dispatch returns
    // first, the earlier one is expected here.
    EXPECT_EQ(r.recently_finished("j", std::nullopt), second_entry) << c.name;
  }
}

TEST(InFlightRegistryTest, AnOutcomeNamingNoDispatchTakesTheNewest) {
  InFlightRegistry r;
  r.insert("j", entry("t", 11));
  r.insert("j", entry("t", 12));
  // Epoch 12 is taken because it was inserted last; the numbers themselves are not compared for
  // size.
  EXPECT_EQ(r.finish("j", std::nullopt, std::nullopt).entry, entry("t", 12));
  EXPECT_EQ(r.entries(), (Entries{{"j", entry("t", 11)}}));
  // An outcome of a dispatch the registry never had takes nothing out.
  EXPECT_FALSE(r.finish("j", under(13), std::nullopt).entry.has_value());
  EXPECT_FALSE(r.forget("j", under(13)).has_value());
  // Both misses for epoch 13 must leave the entry of epoch 11 in place and counted.
  EXPECT_EQ(r.size(), 1u);
  EXPECT_FALSE(r.recently_finished("j", under(13)).has_value());
}

TEST(InFlightRegistryTest, ForgettingOneDispatchKeepsTheOther) {
  InFlightRegistry r;
  r.insert("j", entry("t", 11));
  r.insert("j", entry("t", 12));
  EXPECT_EQ(r.forget("j", under(12)), entry("t", 12));
  EXPECT_EQ(r.entries(), (Entries{{"j", entry("t", 11)}}));
  // The forgotten dispatch must not reach the memory even though its job still has another one
  // running.
  EXPECT_FALSE(r.recently_finished("j", under(12)).has_value());
}

TEST(InFlightRegistryTest, WasFullOnlyAtTheCap) {
  struct Case {
    std::optional<uint64_t> cap;
    int entries;
    bool want;
  };
  // The size before the removal is what counts: 4 entries at cap 4 are full and 3 are not. A cap
  // of 0 is a real cap that one entry already meets, unlike nullopt, which sets none.
  const Case cases[] = {
      {std::nullopt, 4, false}, {4, 4, true}, {4, 3, false}, {2, 4, true}, {0, 1, true},
  };
  for (const auto& c : cases) {
    InFlightRegistry r;
    // Distinct job ids are needed, since the same id under epoch 7 would replace the entry and
    // leave the size at 1.
    for (int i = 0; i < c.entries; ++i) r.insert("j" + std::to_string(i), entry("t"));
    EXPECT_EQ(r.finish("j0", under(7), c.cap).was_full, c.want) << c.entries;
  }
  InFlightRegistry r;
  r.insert("a", entry("t"));
  EXPECT_FALSE(r.finish("missing", std::nullopt, 1).was_full);  // no entry taken out: nothing to wake for
  EXPECT_FALSE(r.finish("a", under(8), 1).was_full);           // nor for another dispatch's outcome
}

// Claim 1 finishes first and claim 2 after it, then claim 2 is dispatched again. Only the memory
// of claim 2 may go.
TEST(InFlightRegistryTest, ADispatchUnderAFinishedClaimForgetsOnlyThatClaimsMemory) {
  InFlightRegistry r;
  r.insert("a", entry("t", 1));
  r.finish("a", under(1), std::nullopt);
  r.insert("a", entry("t", 2));
  EXPECT_EQ(r.recently_finished("a", under(1))->epoch, 1);  // the late outcome of claim 1 is still fenced
  r.finish("a", under(2), std::nullopt);
  r.insert("a", entry("t", 2));
  EXPECT_FALSE(r.recently_finished("a", under(2)).has_value());
  // With claim 2 forgotten, claim 1 is again the last one finished.
  EXPECT_EQ(r.recently_finished("a", std::nullopt)->epoch, 1);
}

TEST(InFlightRegistryTest, MemoryHoldsTheLast1024) {
  InFlightRegistry r;
  r.insert("first", entry("t"));
  r.finish("first", under(7), std::nullopt);
  // "first" plus 1023 jobs makes 1024, the capacity exactly, so nothing may have dropped out yet.
  for (size_t i = 0; i < kRecentlyFinishedCapacity - 1; ++i) {
    const std::string id = "j" + std::to_string(i);
    r.insert(id, entry("t"));
    r.finish(id, under(7), std::nullopt);
  }
  EXPECT_TRUE(r.recently_finished("first", under(7)).has_value());  // exactly 1024 remembered
  r.insert("last", entry("t"));
  r.finish("last", under(7), std::nullopt);
  // "last" is the 1025th entry and pushes out just the oldest; "j0", the second oldest, must
  // survive.
  EXPECT_FALSE(r.recently_finished("first", under(7)).has_value());
  EXPECT_TRUE(r.recently_finished("j0", under(7)).has_value());
  EXPECT_TRUE(r.recently_finished("last", under(7)).has_value());
}

// Two dispatches of one job are two remembered entries: the older one
// drops out first.
TEST(InFlightRegistryTest, MemoryCountsEveryDispatch) {
  InFlightRegistry r;
  r.insert("j", entry("t", 1));
  r.insert("j", entry("t", 2));
  r.finish("j", under(1), std::nullopt);
  r.finish("j", under(2), std::nullopt);
  // The two entries of "j" plus 1023 others make 1025, one too many. Counting jobs instead would
  // give 1024 and drop nothing.
  for (size_t i = 0; i < kRecentlyFinishedCapacity - 1; ++i) {
    const std::string id = "k" + std::to_string(i);
    r.insert(id, entry("t"));
    r.finish(id, under(7), std::nullopt);
  }
  EXPECT_FALSE(r.recently_finished("j", under(1)).has_value());
  // The list of "j" must lose its first entry only, not vanish with it.
  EXPECT_TRUE(r.recently_finished("j", under(2)).has_value());
}

}  // namespace
}  // namespace tarvon
