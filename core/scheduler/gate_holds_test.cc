/*
 * Checks when a hold ends, when it counts as a change and which tasks survive the cap. The first
 * test is a table: each case applies its steps to a fresh GateHolds, then compares the whole
 * answer of held_at with the expected one. Time is passed in as an argument, so the tests move it
 * by adding to kT and never wait.
 */
#include "core/scheduler/gate_holds.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/storage/job_road.h"

namespace tarvon {
namespace {

constexpr int64_t kT = 1'700'000'000'000;

GateHold task(const std::string& name, int64_t until, bool slot = false) {
  return GateHold{HeldSubject::Task, name, until, slot};
}
GateHold queue(const std::string& name, int64_t until, bool slot = false) {
  return GateHold{HeldSubject::Queue, name, until, slot};
}
// Carries a name on purpose: hold() has to drop it, or free_slot, which looks the namespace up
// under an empty name, would not find the hold.
GateHold whole_namespace(int64_t until) { return GateHold{HeldSubject::Namespace, "ignored", until, true}; }

HeldSubjects held(std::unordered_set<std::string> tasks, std::unordered_set<std::string> queues = {},
                  bool ns = false) {
  return HeldSubjects{std::move(tasks), std::move(queues), ns};
}

// What is held after some holds and finished jobs, read at an instant.
TEST(GateHoldsTest, AHoldLastsUntilItsInstantOrAFreedSlot) {
  struct Case {
    const char* name;
    std::function<void(GateHolds&)> steps;
    int64_t at;
    HeldSubjects want;
  };
  const Case cases[] = {
      {"a task until its instant", [](GateHolds& h) { h.hold(task("send", kT + 100), kT); }, kT + 99,
       held({"send"})},
      {"over at its instant", [](GateHolds& h) { h.hold(task("send", kT + 100), kT); }, kT + 100, held({})},
      {"an instant not after now holds nothing", [](GateHolds& h) { h.hold(task("send", kT), kT); }, kT, held({})},
      {"a later instant stands",
       [](GateHolds& h) {
         // The second hold ends earlier, so the maximum keeps kT + 500 and the task is still held
         // at kT + 499.
         h.hold(task("send", kT + 500), kT);
         h.hold(task("send", kT + 100), kT);
       },
       kT + 499, held({"send"})},
      {"a slot of the task ends a cap's hold",
       [](GateHolds& h) {
         h.hold(task("send", kT + 500, true), kT);
         h.free_slot("send", "emails");
       },
       kT + 1, held({})},
      {"a slot of another task does not",
       [](GateHolds& h) {
         h.hold(task("send", kT + 500, true), kT);
         h.free_slot("other", "emails");
       },
       kT + 1, held({"send"})},
      {"a slot does not end a bucket's hold",
       [](GateHolds& h) {
         h.hold(task("send", kT + 500), kT);
         h.free_slot("send", "emails");
       },
       kT + 1, held({"send"})},
      {"a slot ends the cap's part, the bucket's stays",
       [](GateHolds& h) {
         // Both holds share one entry, with the slot end at kT + 900 and the timed end at kT +
         // 300. Freeing the slot resets the first, so the end falls back to kT + 300; the next
         // case reads that very instant, when the hold is over.
         h.hold(task("send", kT + 900, true), kT);
         h.hold(task("send", kT + 300), kT);
         h.free_slot("send", "emails");
       },
       kT + 299, held({"send"})},
      {"... until the bucket's instant",
       [](GateHolds& h) {
         h.hold(task("send", kT + 900, true), kT);
         h.hold(task("send", kT + 300), kT);
         h.free_slot("send", "emails");
       },
       kT + 300, held({})},
      {"a queue, freed by a job of that queue",
       [](GateHolds& h) {
         // The finished job matches queue "a" by name and leaves "b" held, although both holds end
         // on a freed slot.
         h.hold(queue("a", kT + 500, true), kT);
         h.hold(queue("b", kT + 500, true), kT);
         h.free_slot("send", "a");
       },
       kT + 1, held({}, {"b"})},
      {"the namespace, freed by any job",
       [](GateHolds& h) {
         // Neither name passed to free_slot matters here, since each call also frees the
         // namespace's slot hold.
         h.hold(whole_namespace(kT + 500), kT);
         h.free_slot("any", "any");
       },
       kT + 1, held({})},
      {"the namespace until then",
       [](GateHolds& h) {
         h.hold(whole_namespace(kT + 500), kT);
         h.hold(task("send", kT + 200), kT);
         h.hold(queue("a", kT + 200), kT);
       },
       kT + 100, held({"send"}, {"a"}, true)},
  };
  for (const Case& c : cases) {
    GateHolds holds;
    c.steps(holds);
    EXPECT_EQ(holds.held_at(c.at), c.want) << c.name;
  }
}

// A hold that begins changes what the next claim leaves out; one that only
// moves an active hold's end does not.
TEST(GateHoldsTest, OnlyAHoldThatBeginsCountsAsAChange) {
  GateHolds holds;
  EXPECT_FALSE(holds.take_changed());
  holds.hold(task("send", kT + 100), kT);
  EXPECT_TRUE(holds.take_changed());
  EXPECT_FALSE(holds.take_changed());  // taken
  // At kT + 50 the first hold still runs to kT + 100, so moving its end to kT + 200 starts nothing
  // new.
  holds.hold(task("send", kT + 200), kT + 50);
  holds.hold(task("send", kT + 10, true), kT + 50);  // an instant already past: nothing
  EXPECT_FALSE(holds.take_changed());
  // No held_at call has erased the old entry, but its end, kT + 200, is not after now, so this
  // hold counts as a new one.
  holds.hold(task("send", kT + 400), kT + 200);  // the earlier hold is over by now
  holds.hold(queue("send", kT + 400), kT + 200);  // a queue of the same name is another subject
  EXPECT_TRUE(holds.take_changed());
}

// Past the most a claim can leave out, the tasks held longest are left out.
TEST(GateHoldsTest, TheTasksHeldLongestAreLeftOutWhenThereAreTooMany) {
  GateHolds holds;
  // Forty tasks too many, each ending 1 ms after the one before, so t0 to t39 are dropped at kT.
  // At kT + 1040 the holds of t0 to t40 are over, 41 in all, which leaves one task fewer than the
  // cap.
  const int n = static_cast<int>(kMaxExcludedTasks) + 40;
  for (int i = 0; i < n; ++i) holds.hold(task("t" + std::to_string(i), kT + 1000 + i), kT);
  const HeldSubjects now = holds.held_at(kT);
  ASSERT_EQ(now.tasks.size(), kMaxExcludedTasks);
  for (int i = 0; i < n; ++i) EXPECT_EQ(now.tasks.contains("t" + std::to_string(i)), i >= 40) << i;
  // Once the earlier holds are over, none of them is counted against the cap.
  EXPECT_EQ(holds.held_at(kT + 1000 + 40).tasks.size(), kMaxExcludedTasks - 1);
}

}  // namespace
}  // namespace tarvon
