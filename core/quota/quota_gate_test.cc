// The quota gates against a real SQLite file.
#include "core/quota/quota_gate.h"

#include <gtest/gtest.h>

#include "core/quota/admission.h"
#include "core/storage/storage.h"
#include "core/testing/store_fixture.h"
#include "core/testing/log_capture.h"

namespace tarvon {
namespace {

using testing::SqliteTestStore;
using testing::request;

// Shows 0 pending because the count is taken before the group and leaves out the shed request
// itself.
constexpr const char* kFullReason =
    "quota: namespace 'full' is at max_pending 0 (0 pending), and its on_excess is drop";

// A limit of 0 sheds a group of any size, as 0 + n > 0 from n = 1 on, and drop makes that a dead
// job rather than an error. Call it before the first gate call for `ns`, or the cached answer
// hides it.
void drop_everything_in(const SqliteTestStore& s, const std::string& ns) {
  ASSERT_TRUE(s.store().set_setting(quota_setting_key(ns), R"({"max_pending":0,"on_excess":"drop"})"));
}

// 'open' has no quota setting, so the request takes the path where run_gate passes the list on
// unsplit.
TEST(QuotaGateTest, AdmittedRequestIsTheStoredJob) {
  SqliteTestStore s;
  auto job = gate_enqueue(s.store(), request("t", "open"));
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->status, JobStatus::Pending);
  EXPECT_EQ(s.count(std::string("SELECT count(*) FROM jobs WHERE ") + "id = '" + job->id + "'"), 1);
  EXPECT_EQ(s.count("SELECT count(*) FROM dead_letter"), 0);
}

TEST(QuotaGateTest, ShedRequestBecomesADeadLetterEntry) {
  SqliteTestStore s;
  drop_everything_in(s, "full");
  EnqueueRequest r = request("t", "full");
  r.metadata = R"({"k":"v"})";
  auto job = gate_enqueue(s.store(), r);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->status, JobStatus::Dead);
  EXPECT_EQ(job->error, kFullReason);
  EXPECT_TRUE(job->completed_at);
  // No row in jobs: with nothing admitted, storage.enqueue is not called.
  EXPECT_EQ(s.count("SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(s.count(std::string("SELECT count(*) FROM archived_jobs WHERE ") + "id = '" + job->id + "' AND status = 4"), 1);
  // metadata holds kShedNote, while the request's own metadata is kept in job_metadata.
  EXPECT_EQ(s.count(std::string("SELECT count(*) FROM dead_letter WHERE ") + "original_job_id = '" + job->id +
                                       "' AND shed = 1 AND metadata = '{\"shed\":\"quota\"}' AND job_metadata = "
                                       "'{\"k\":\"v\"}'"),
            1);
}

TEST(QuotaGateTest, BatchShedsSecondAndFourthInPlace) {
  SqliteTestStore s;
  drop_everything_in(s, "full");
  std::vector<EnqueueRequest> rs = {request("1"), request("2", "full"), request("3"), request("4", "full"),
                                    request("5")};
  auto out = gate_enqueue_batch(s.store(), rs);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*out)[i].task_name, std::to_string(i + 1));
    // Odd indexes 1 and 3 are tasks 2 and 4, the ones in 'full'. Together with the task names this
    // shows that results went back to their own positions.
    EXPECT_EQ((*out)[i].status, i % 2 == 1 ? JobStatus::Dead : JobStatus::Pending) << i;
  }
  EXPECT_EQ(s.count("SELECT count(*) FROM jobs"), 3);
  EXPECT_EQ(s.count("SELECT count(*) FROM dead_letter"), 2);
}

TEST(QuotaGateTest, AllShedAndRecordingFailsIsAnError) {
  SqliteTestStore s;
  drop_everything_in(s, "full");
  // Without the table, recording the shed jobs fails. No job was admitted, so run_gate returns
  // that error, and the empty archive below shows that no half of the recording stayed behind.
  s.exec("DROP TABLE dead_letter");
  auto out = gate_enqueue_batch(s.store(), {request("1", "full"), request("2", "full")});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(s.count("SELECT count(*) FROM archived_jobs"), 0);
}

TEST(QuotaGateTest, RecordingFailureAfterCommittedJobsIsLoggedOnly) {
  SqliteTestStore s;
  drop_everything_in(s, "full");
  // The same missing table, but here request 1 is committed before recording fails, so the call
  // succeeds, request 2 still comes back dead and the stored job stays.
  s.exec("DROP TABLE dead_letter");
  testing::LogCapture logs;
  auto out = gate_enqueue_batch(s.store(), {request("1"), request("2", "full")});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ((*out)[1].status, JobStatus::Dead);
  EXPECT_EQ(s.count("SELECT count(*) FROM jobs"), 1);
  int errors = 0;
  for (const LogRecord& r : logs.records()) {
    // Filters by level and target so that other log records do not count; the target must equal
    // kLogTarget in quota_gate.cc.
    if (r.level == LogLevel::Error && r.target == "tarvon_core::storage::quota_gate") {
      ++errors;
      EXPECT_NE(r.message.find("recording 1 quota-shed job(s) failed after the rest of the call committed; they "
                               "are dropped without a dead-letter entry: storage error:"),
                std::string::npos)
          << r.message;
    }
  }
  EXPECT_EQ(errors, 1);
}

TEST(QuotaGateTest, RejectingQuotaWritesNothing) {
  SqliteTestStore s;
  ASSERT_TRUE(s.store().set_setting(quota_setting_key("closed"), R"({"max_pending":0})"));
  // Request 1 has no namespace and passes, then 'closed' rejects during admission, before run_gate
  // reaches the enqueue.
  auto out = gate_enqueue_batch(s.store(), {request("1"), request("2", "closed")});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CoreError::Kind::QueueFull);
  // Counts cannot be negative, so a sum of 0 means that each of the three tables is empty.
  EXPECT_EQ(s.count("SELECT count(*) FROM jobs") + s.count("SELECT count(*) FROM archived_jobs") + s.count("SELECT count(*) FROM dead_letter"), 0);
}

TEST(QuotaGateTest, ShedUniqueRequestHoldsNoKey) {
  SqliteTestStore s;
  drop_everything_in(s, "full");
  EnqueueRequest r = request("t", "full");
  r.unique_key = "u";
  auto out = gate_enqueue_unique(s.store(), r);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(out->already_existed);
  EXPECT_FALSE(out->job.unique_key);
  EXPECT_EQ(out->job.status, JobStatus::Dead);

  // A mixed batch goes through the split path and shed_slot; r still carries its key, as the first
  // gate was given a copy.
  auto batch = gate_enqueue_unique_batch(s.store(), {request("a"), r});
  ASSERT_TRUE(batch);
  EXPECT_EQ((*batch)[1].job.status, JobStatus::Dead);
  EXPECT_FALSE((*batch)[1].already_existed);
}

TEST(QuotaGateTest, DebouncedGateShedsWithoutValidating) {
  SqliteTestStore s;
  drop_everything_in(s, "full");
  EnqueueRequest r = request("t", "full");
  r.debounce_key = "d";
  // The zero options pass here because the shed request never reaches enqueue_debounced; the same
  // options fail below once the namespace is one without a quota.
  auto shed = gate_enqueue_debounced(s.store(), r, DebounceOptions{0, 0, std::nullopt, false});
  ASSERT_TRUE(shed) << shed.error().message();
  EXPECT_FALSE(shed->debounce_key);
  r.ns = "open";
  auto bad = gate_enqueue_debounced(s.store(), r, DebounceOptions{0, 0, std::nullopt, false});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Config);
  auto ok = gate_enqueue_debounced(s.store(), r, DebounceOptions{1000, 1000, std::nullopt, false});
  ASSERT_TRUE(ok) << ok.error().message();
}

TEST(QuotaGateTest, ShedDeadJobAndEmptyResults) {
  EnqueueRequest r = request();
  r.unique_key = "u";
  r.debounce_key = "d";
  // The dependency survives as has_deps in the dead job, while started_at stays empty because the
  // job never ran.
  r.depends_on = {"x"};
  const Job j = build_shed_dead_job(r, "why");
  EXPECT_EQ(j.status, JobStatus::Dead);
  EXPECT_EQ(j.error, "why");
  EXPECT_TRUE(j.completed_at);
  EXPECT_FALSE(j.unique_key || j.debounce_key || j.started_at);
  EXPECT_TRUE(j.has_deps);
  EXPECT_EQ(j.retry_count, 0);
  auto none = expect_enqueued_job(std::vector<Job>{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "enqueue returned no job");
  EXPECT_FALSE(expect_enqueued_job(std::vector<UniqueEnqueueResult>{}));
}

TEST(QuotaGateTest, GateUsesTheStoresSharedCache) {
  SqliteTestStore s;
  ASSERT_TRUE(gate_enqueue(s.store(), request("t", "late")));
  // The namespace's "no quota" stays cached for up to 2 s in every clone.
  drop_everything_in(s, "late");
  // The clone uses the first store's cache, so the drop quota set just above is not seen yet. This
  // holds only while both gate calls run within 2 s.
  auto still = gate_enqueue(s.store().clone(), request("t", "late"));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, JobStatus::Pending);
}

}  // namespace
}  // namespace tarvon
