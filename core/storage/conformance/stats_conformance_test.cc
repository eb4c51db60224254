// Status counts and the single counts behind admission and dispatch limits:
// six counts in status order over the live and the archived jobs, scoped by
// queue and namespace, and the counts of one namespace's jobs in a status,
// a task's running jobs and a queue's pending jobs: the same on every store.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/conformance/store_harness.h"
#include "core/testing/job_fixtures.h"

namespace tarvon::conformance {
namespace {

using OptNs = std::optional<std::string>;

Job stats_job(const std::string& id, JobStatus status, const std::string& queue = "default", OptNs ns = std::nullopt,
        const std::string& task = "task") {
  Job j = testing::sample_job(id, 1000);
  j.status = status;
  j.queue = queue;
  j.ns = std::move(ns);
  j.task_name = task;
  return j;
}

// The six counts in status order over both tables, and the scoping by
// queue and namespace, are asserted with the reads.
TEST_P(StatsConformance, StatsLiveCompleteRowsShowOnlyWhileTheArchiveHasNone) {
  h().put_job(stats_job("live-done", JobStatus::Complete));
  h().put_job(stats_job("p", JobStatus::Pending));
  auto alone = store().stats(std::nullopt);
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, (StatusCounts{1, 0, 1, 0, 0, 0}));
  h().put_archived(stats_job("a1", JobStatus::Complete));
  h().put_archived(stats_job("a2", JobStatus::Complete));
  auto hidden = store().stats(std::nullopt);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(*hidden, (StatusCounts{1, 0, 2, 0, 0, 0}));
}

TEST_P(StatsConformance, StatsIgnoreStatusNumbersOutsideTheSixButListTheirQueue) {
  h().put_job(stats_job("odd", static_cast<JobStatus>(7), "strange"));
  h().put_job(stats_job("p", JobStatus::Pending, "plain"));
  auto s = store().stats(std::nullopt);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, (StatusCounts{1, 0, 0, 0, 0, 0}));
  auto all = store().stats_all_queues(std::nullopt);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, (std::map<std::string, StatusCounts>{{"plain", {1, 0, 0, 0, 0, 0}}, {"strange", {}}}));
}

TEST_P(StatsConformance, StatsAllQueuesListsAQueueWithOnlyArchivedJobs) {
  h().put_archived(stats_job("a1", JobStatus::Complete, "history", std::string("acme")));
  h().put_archived(stats_job("a2", JobStatus::Dead, "history", std::string("acme")));
  h().put_job(stats_job("p", JobStatus::Pending, "live", std::string("acme")));
  h().put_job(stats_job("other", JobStatus::Pending, "live", std::string("beta")));
  auto all = store().stats_all_queues(std::string("acme"));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, (std::map<std::string, StatusCounts>{{"history", {0, 0, 1, 0, 1, 0}}, {"live", {1, 0, 0, 0, 0, 0}}}));
}

TEST_P(StatsConformance, StatsSingleCountsScopeAsTheirCallersNeed) {
  struct Row {
    const char* id;
    JobStatus status;
    const char* queue;
    OptNs ns;
    const char* task;
  };
  const std::vector<Row> rows = {
      {"p1", JobStatus::Pending, "mail", std::nullopt, "send"},
      {"p2", JobStatus::Pending, "mail", "acme", "send"},
      {"p3", JobStatus::Pending, "mail", "beta", "send"},
      {"p4", JobStatus::Pending, "sms", "acme", "text"},
      {"r1", JobStatus::Running, "mail", std::nullopt, "send"},
      {"r2", JobStatus::Running, "mail", "acme", "send"},
      {"r3", JobStatus::Running, "sms", "acme", "send"},
      {"r4", JobStatus::Running, "sms", "acme", "text"},
  };
  for (const Row& r : rows) h().put_job(stats_job(r.id, r.status, r.queue, r.ns, r.task));
  // Archived jobs are never counted by the single counts.
  h().put_archived(stats_job("done", JobStatus::Complete, "mail", std::nullopt, "send"));

  struct Case {
    const char* name;
    std::function<Result<int64_t>(const Storage&)> count;
    int64_t expected;
  };
  const Case cases[] = {
      // A namespace's live jobs in one status; without a namespace only the
      // jobs that have none.
      {"pending, no namespace", [](const Storage& s) { return s.count_queue_jobs(std::nullopt, JobStatus::Pending); },
       1},
      {"pending of acme", [](const Storage& s) { return s.count_queue_jobs("acme", JobStatus::Pending); }, 2},
      {"running of acme", [](const Storage& s) { return s.count_queue_jobs("acme", JobStatus::Running); }, 3},
      {"complete of none", [](const Storage& s) { return s.count_queue_jobs(std::nullopt, JobStatus::Complete); }, 0},
      {"running of nowhere", [](const Storage& s) { return s.count_queue_jobs("nowhere", JobStatus::Running); }, 0},
      // A task's running jobs; without a namespace in every namespace.
      {"send running, all", [](const Storage& s) { return s.count_task_jobs("send", std::nullopt); }, 3},
      {"send running, acme", [](const Storage& s) { return s.count_task_jobs("send", "acme"); }, 2},
      {"text running, beta", [](const Storage& s) { return s.count_task_jobs("text", "beta"); }, 0},
      // A queue's pending jobs in every namespace.
      {"mail pending", [](const Storage& s) { return s.count_pending_by_queue("mail"); }, 3},
      {"sms pending", [](const Storage& s) { return s.count_pending_by_queue("sms"); }, 1},
      {"unknown queue", [](const Storage& s) { return s.count_pending_by_queue("none"); }, 0},
  };
  for (const Case& c : cases) {
    auto n = c.count(store());
    ASSERT_TRUE(n) << c.name << ": " << n.error().message();
    EXPECT_EQ(*n, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tarvon::conformance
