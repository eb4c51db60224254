/*
 * Tests the cap check against a scripted probe in place of the store. The tests set the counts the
 * probe returns, run check_dispatch_caps with a RoundCounts and an in-flight registry, and compare
 * the verdict; some also compare the probe's call log, which shows which reads were made and in
 * what order. Cached counts last as long as their RoundCounts, so a test that wants fresh reads
 * needs a new one.
 */
#include "core/scheduler/dispatch_caps.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tarvon {
namespace {

// Returns the same number whichever namespace, queue or task is asked about. Each call is logged
// before it can fail, so a failing read shows up in the log as well.
class FakeCaps : public CapProbe {
 public:
  Result<std::optional<int64_t>> namespace_max_running(const std::optional<std::string>& ns) override {
    calls.push_back("quota");
    if (fail_at == "quota") return fail(CoreError::storage("quota broken"));
    return max_running;
  }
  Result<int64_t> count_namespace_running(const std::optional<std::string>& ns) override {
    calls.push_back("ns");
    if (fail_at == "ns") return fail(CoreError::storage("count broken"));
    return ns_running;
  }
  Result<int64_t> count_queue_running(const std::string& queue, const std::optional<std::string>& ns) override {
    calls.push_back("queue:" + queue);
    if (fail_at == "queue") return fail(CoreError::storage("count broken"));
    return queue_running;
  }
  Result<int64_t> count_task_running(const std::string& task, const std::optional<std::string>& ns) override {
    calls.push_back("task:" + task);
    if (fail_at == "task") return fail(CoreError::storage("count broken"));
    return task_running;
  }
  std::optional<int64_t> max_running;
  int64_t ns_running = 0;
  int64_t queue_running = 0;
  int64_t task_running = 0;
  // The read that is to fail: quota, ns, queue or task, without the subject that the log adds for
  // queue and task.
  std::string fail_at;
  std::vector<std::string> calls;
};

// Queue and namespace are fixed, so jobs that differ only in id share one cached count per
// subject.
Job dispatch_caps_job(const std::string& id, const std::string& task = "send") {
  Job j;
  j.id = id;
  j.queue = "emails";
  j.task_name = task;
  j.ns = "acme";
  return j;
}

// Only the task name varies, since the check asks the registry for nothing but its count per task.
InFlightEntry dispatch_caps_entry(const std::string& task) {
  return InFlightEntry{1, task, "emails", "w1", 0, {}, {}, 0};
}

TEST(DispatchCapsTest, StoreCapsAreStrictWorkerCapIsAtLeast) {
  struct Case {
    const char* name;
    std::optional<int64_t> ns_cap;
    std::optional<int32_t> queue_cap;
    std::optional<int32_t> task_cap;
    std::optional<uint64_t> worker_cap;
    int64_t running;        // the store's count for every subject
    uint64_t worker_count;  // this worker's in-flight jobs of the task
    CapVerdict want;
  };
  // The last three rows break several caps at once, 5 against 1. Each leaves out the cap that
  // refused in the row before, so together they fix the order of the checks.
  const Case cases[] = {
      {"no caps", {}, {}, {}, {}, 100, 100, CapVerdict::Pass},
      {"namespace at cap passes", 3, {}, {}, {}, 3, 0, CapVerdict::Pass},
      {"namespace over cap refuses", 3, {}, {}, {}, 4, 0, CapVerdict::NamespaceCap},
      {"queue at cap passes", {}, 2, {}, {}, 2, 0, CapVerdict::Pass},
      {"queue over cap refuses", {}, 2, {}, {}, 3, 0, CapVerdict::QueueCap},
      {"task at cap passes", {}, {}, 2, {}, 2, 0, CapVerdict::Pass},
      {"task over cap refuses (two running, a third claimed)", {}, {}, 2, {}, 3, 0, CapVerdict::TaskCap},
      {"worker below cap passes", {}, {}, {}, 1, 9, 0, CapVerdict::Pass},
      {"worker at cap refuses", {}, {}, {}, 1, 0, 1, CapVerdict::WorkerTaskCap},
      {"namespace refusal comes first", 1, 1, 1, 1, 5, 5, CapVerdict::NamespaceCap},
      {"queue before task", {}, 1, 1, 1, 5, 5, CapVerdict::QueueCap},
      {"store task before worker task", {}, {}, 1, 1, 5, 5, CapVerdict::TaskCap},
  };
  for (const auto& c : cases) {
    FakeCaps probe;
    probe.max_running = c.ns_cap;
    // One number serves all three store counts, so the caps set in a row alone decide which store
    // check refuses.
    probe.ns_running = probe.queue_running = probe.task_running = c.running;
    QueueConfig queue;
    queue.max_concurrent = c.queue_cap;
    TaskConfig task;
    task.max_concurrent = c.task_cap;
    task.max_in_flight_per_task = c.worker_cap;
    InFlightRegistry in_flight;
    // Each entry gets an id of its own, and none is j1: the job being checked is not yet in flight
    // on this worker.
    for (uint64_t i = 0; i < c.worker_count; ++i) in_flight.insert("other" + std::to_string(i), dispatch_caps_entry("send"));
    RoundCounts counts;
    auto v = check_dispatch_caps(dispatch_caps_job("j1"), &task, &queue, counts, probe, in_flight);
    ASSERT_TRUE(v.has_value()) << c.name;
    EXPECT_EQ(*v, c.want) << c.name;
  }
}

TEST(DispatchCapsTest, WithoutTaskConfigOnlyNamespaceAndQueueApply) {
  FakeCaps probe;
  probe.max_running = 10;
  probe.ns_running = 1;
  RoundCounts counts;
  InFlightRegistry in_flight;
  auto v = check_dispatch_caps(dispatch_caps_job("j1"), nullptr, nullptr, counts, probe, in_flight);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, CapVerdict::Pass);
  // The namespace is counted only because the quota gave a limit of 10. With null configurations
  // neither the queue nor the task is counted.
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"quota", "ns"}));
}

// A batch of three claimed jobs of a task capped at 2, none running before:
// the store counts all three (they were claimed); the first is refused and
// released from the round's count, the other two pass; the count is read
// from the store once.
TEST(DispatchCapsTest, RoundCountsAreReadOnceAndKeptCurrentByReleases) {
  FakeCaps probe;
  probe.task_running = 3;
  TaskConfig task;
  task.max_concurrent = 2;
  RoundCounts counts = new_round_counts();
  InFlightRegistry in_flight;
  std::vector<CapVerdict> got;
  for (const char* id : {"a", "b", "c"}) {
    auto v = check_dispatch_caps(dispatch_caps_job(id), &task, nullptr, counts, probe, in_flight);
    ASSERT_TRUE(v.has_value());
    got.push_back(*v);
    // Does the caller's part. Job a sees 3 > 2 and is refused, which lowers the cached count to 2;
    // b and c then see 2 > 2, which is false. Without the release all three would be refused.
    if (*v != CapVerdict::Pass) release_in_flight_counts(counts, dispatch_caps_job(id));
  }
  EXPECT_EQ(got, (std::vector<CapVerdict>{CapVerdict::TaskCap, CapVerdict::Pass, CapVerdict::Pass}));
  // Three quota reads but one task count. No namespace count appears because max_running is unset.
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"quota", "task:send", "quota", "quota"}));
}

TEST(DispatchCapsTest, ReleaseTouchesOnlyPresentCounts) {
  RoundCounts counts;
  counts.by_task["send"] = 4;
  counts.by_namespace[std::string("acme")] = 2;
  release_in_flight_counts(counts, dispatch_caps_job("a"));
  EXPECT_EQ(counts.by_task["send"], 3);
  EXPECT_EQ(counts.by_namespace[std::string("acme")], 1);
  // Looked up with count because operator[], as used above, would itself create the missing key.
  EXPECT_EQ(counts.by_queue.count("emails"), 0u);  // never read: not created
  // Jobs without a namespace have a key of their own, which releasing a job of acme must not
  // create.
  EXPECT_EQ(counts.by_namespace.count(std::nullopt), 0u);
}

TEST(DispatchCapsTest, StoreFailuresAreReturned) {
  for (const char* where : {"quota", "ns", "queue", "task"}) {
    FakeCaps probe;
    // Needed for the ns case: without a quota the namespace count is never read, and the scripted
    // failure would not be reached. The running counts stay 0, below every cap of 5, so no refusal
    // ends the check before the failing read.
    probe.max_running = 5;
    probe.fail_at = where;
    QueueConfig queue;
    queue.max_concurrent = 5;
    TaskConfig task;
    task.max_concurrent = 5;
    RoundCounts counts;
    InFlightRegistry in_flight;
    auto v = check_dispatch_caps(dispatch_caps_job("j1"), &task, &queue, counts, probe, in_flight);
    ASSERT_FALSE(v.has_value()) << where;
    EXPECT_EQ(v.error().kind(), CoreError::Kind::Storage) << where;
  }
}

}  // namespace
}  // namespace tarvon
