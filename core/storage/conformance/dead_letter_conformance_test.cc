// Dead-lettering and the dependency cascade: the entry is written with or
// without the job's row, and the cascade cancels every pending dependent once,
// past archived jobs and round cycles, within the namespace: the same on
// every store.
#include <algorithm>
#include <string>
#include <vector>

#include "core/storage/conformance/store_harness.h"
#include "core/testing/run_fixtures.h"

namespace tarvon::conformance {
namespace {

using testing::pending_job;
using testing::running_job;

std::vector<std::string> sorted_ids(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const Job& j : jobs) out.push_back(j.id);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Job> dead_letter(const StoreHarness& h, const std::string& id, const std::string& error = "boom") {
  const auto job = h.live_row(id);
  EXPECT_TRUE(job) << id;
  auto r = h.store().move_to_dead_letter(job.value_or(Job{}), error, std::nullopt, false);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(std::vector<Job>{});
}

// A pending job waiting on `deps`.
void waiting(StoreHarness& h, const std::string& id, std::vector<std::string> deps) {
  Job j = pending_job(id);
  j.has_deps = true;
  h.put_job(j);
  for (const auto& d : deps) h.put_dependency(id, d);
}

TEST_P(DeadLetterConformance, DeadLetterMissingJobRowStillWritesTheEntry) {
  const Job ghost = running_job("ghost");
  auto r = store().move_to_dead_letter(ghost, "e", std::nullopt, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(h().count_records(Records::DeadLetters, "ghost"), 1);
  EXPECT_FALSE(h().archived_row("ghost"));
}

TEST_P(DeadLetterConformance, DeadLetterCascadeCancelsAWholeChain) {
  h().put_job(running_job("A"));
  waiting(h(), "B", {"A"});
  waiting(h(), "C", {"B"});
  waiting(h(), "D", {"C"});
  EXPECT_EQ(sorted_ids(dead_letter(h(), "A")), (std::vector<std::string>{"B", "C", "D"}));
  EXPECT_EQ(h().archived_row("D")->error, "dependency failed: A");  // named after the job that started it
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 0);
}

TEST_P(DeadLetterConformance, DeadLetterCascadeFollowsAChainPastArchivedJobs) {
  h().put_job(running_job("A"));
  h().put_job(running_job("B"));
  h().put_dependency("B", "A");
  waiting(h(), "C", {"B"});
  ASSERT_TRUE(store().complete_job("B", std::nullopt, std::nullopt));  // B already archived
  const std::vector<Job> cancelled = dead_letter(h(), "A");
  ASSERT_EQ(sorted_ids(cancelled), (std::vector<std::string>{"C"}));
  const Job c = *h().archived_row("C");
  EXPECT_EQ(c.status, JobStatus::Cancelled);  // cancelled, not failed
  EXPECT_EQ(c.error, "dependency failed: A");
  EXPECT_EQ(h().archived_row("B")->status, JobStatus::Complete);
}

TEST_P(DeadLetterConformance, DeadLetterCascadeOverADiamondCancelsEachDependentOnce) {
  h().put_job(running_job("A"));
  waiting(h(), "B", {"A"});
  waiting(h(), "C", {"A"});
  waiting(h(), "D", {"B", "C"});
  Job running = running_job("R");
  h().put_job(running);
  h().put_dependency("R", "A");
  const std::vector<Job> cancelled = dead_letter(h(), "A");
  EXPECT_EQ(sorted_ids(cancelled), (std::vector<std::string>{"B", "C", "D"}));
  for (const char* id : {"B", "C", "D"}) {
    EXPECT_EQ(h().archived_row(id)->status, JobStatus::Cancelled);
    EXPECT_EQ(h().archived_row(id)->error, "dependency failed: A");
  }
  EXPECT_EQ(h().live_row("R")->status, JobStatus::Running);  // a running dependent is left alone
}

TEST_P(DeadLetterConformance, DeadLetterCascadeWalksACycleWithoutLoopingAndNeverCancelsTheRoot) {
  h().put_job(running_job("A"));
  waiting(h(), "B", {"A"});
  h().put_dependency("A", "B");
  auto r = store().backend().cascade_dependency_failure("A", "dependency failed", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sorted_ids(*r), (std::vector<std::string>{"B"}));
  EXPECT_TRUE(h().live_row("A"));
}

TEST_P(DeadLetterConformance, DeadLetterCascadeRespectsTheNamespace) {
  Job a = running_job("A");
  a.ns = "n";
  h().put_job(a);
  Job b = pending_job("B");
  b.ns = "n";
  h().put_job(b);
  h().put_dependency("B", "A");
  Job d = pending_job("D");
  d.ns = "other";
  h().put_job(d);
  h().put_dependency("D", "A");
  EXPECT_EQ(sorted_ids(dead_letter(h(), "A")), (std::vector<std::string>{"B"}));
  EXPECT_EQ(h().live_row("D")->status, JobStatus::Pending);
}

// More dependents than one id list may carry at once.
TEST_P(DeadLetterConformance, DeadLetterCascadeOverAThousandDependents) {
  h().put_job(running_job("root"));
  for (int i = 0; i < 1000; ++i) waiting(h(), "d" + std::to_string(i), {"root"});
  const std::vector<Job> cancelled = dead_letter(h(), "root");
  EXPECT_EQ(cancelled.size(), 1000u);
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 0);
  EXPECT_EQ(h().archived_row("d999")->error, "dependency failed: root");
}

}  // namespace
}  // namespace tarvon::conformance
