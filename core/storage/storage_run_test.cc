// The completion fronts wake the local dispatcher for dependents.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/testing/log_capture.h"
#include "core/testing/store_fixture.h"

namespace tarvon {
namespace {

using std::chrono::milliseconds;
using testing::pending_job;
using testing::SqliteTestStore;
using testing::running_job;

// The front's lookup of dependents after a completion, and nothing else:
// the completion's own release of them reads other columns.
constexpr const char* kDependentsLookup = "SELECT `job_dependencies`.`id` FROM";

// The rows are written directly, without an enqueue, so the has_deps flag and the dependency edge
// must both be set by hand; the edge is what the front's lookup finds.
void insert_waiter(SqliteTestStore& s, const std::string& id, const std::string& on) {
  Job j = pending_job(id);
  j.has_deps = true;
  s.put_job(j);
  s.put_dependency(id, on);
}

// The armed fault serves as a detector: it fires on the first matching statement, so one fault
// left unfired proves that the lookup never ran.
TEST(StorageRunFront, CompletionWithoutWakeListenerDoesNoLookup) {
  SqliteTestStore s;
  s.put_job(running_job("a"));
  insert_waiter(s, "b", "a");
  s.faults().arm(kDependentsLookup, Fault::Busy);  // any lookup would now fail and log
  testing::LogCapture logs;
  ASSERT_TRUE(s.store().complete_job("a", std::nullopt, std::nullopt));
  EXPECT_EQ(s.unfired_faults(), 1u);
  EXPECT_FALSE(logs.contains("push-dispatch"));
  EXPECT_FALSE(s.store().wake_hint().take().due_now);
  // A wait of zero milliseconds only polls, so the test neither blocks nor depends on timing.
  EXPECT_FALSE(s.store().dispatch_notify().wait_for(milliseconds(0)));
}

TEST(StorageRunFront, CompletionOfAPrerequisiteWakesTheDispatcherOnce) {
  SqliteTestStore s(1);
  // The front looks for dependents only while a listener is active, so this must be set before the
  // completions.
  s.store().push_listener_active().store(true);
  s.put_job(running_job("lonely"));
  ASSERT_TRUE(s.store().complete_job("lonely", std::nullopt, std::nullopt));
  EXPECT_FALSE(s.store().wake_hint().take().due_now);  // nobody waits on it

  for (int i = 0; i < 1200; ++i) s.put_job(running_job("r" + std::to_string(i)));
  // With 1200 ids and at most 999 binds the lookup must be split. The waiter hangs on the last id,
  // so the search has to go on past chunks that find nothing.
  s.limit_binds_to_999();
  insert_waiter(s, "w", "r1199");  // found only in the third chunk of ids
  std::vector<JobCompletion> batch;
  for (int i = 0; i < 1200; ++i) batch.push_back({"r" + std::to_string(i), "task", std::nullopt, 1});
  ASSERT_TRUE(s.store().complete_jobs(batch, std::nullopt));
  EXPECT_TRUE(s.store().wake_hint().take().due_now);
  EXPECT_TRUE(s.store().dispatch_notify().wait_for(milliseconds(0)));
  // The poll before this one used up the notification; finding none left shows that 1200
  // completions gave a single wake-up.
  EXPECT_FALSE(s.store().dispatch_notify().wait_for(milliseconds(0)));
}

// The completion is stored before the lookup runs, so the job must be archived and the call
// succeed even though the lookup fails.
TEST(StorageRunFront, AFailedLookupIsLoggedNotReturned) {
  SqliteTestStore s;
  s.store().push_listener_active().store(true);
  s.put_job(running_job("a"));
  s.faults().arm(kDependentsLookup, Fault::Busy);
  testing::LogCapture logs;
  ASSERT_TRUE(s.store().complete_job("a", std::nullopt, std::nullopt));
  EXPECT_TRUE(logs.contains("push-dispatch: dependents lookup after completion failed: "));
  EXPECT_TRUE(s.archived_row("a"));
}

// The backend cancels b as well, but the front's answer speaks for a alone, so b is checked
// through its archived row.
TEST(StorageRunFront, CancelJobReportsOnlyTheJobItself) {
  SqliteTestStore s;
  s.put_job(pending_job("a"));
  insert_waiter(s, "b", "a");
  auto r = s.store().cancel_job("a", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(s.archived_row("b")->status, JobStatus::Cancelled);
}

}  // namespace
}  // namespace tarvon
