// Cancellation on a real SQLite file where only SQLite can stage the fault: a
// trigger refuses the cascade. The cancellation behaviours are in the
// conformance suite (core/storage/conformance).
#include <gtest/gtest.h>

#include <string>

#include "core/testing/run_fixtures.h"

namespace tarvon {
namespace {

using testing::pending_job;
using testing::RunStore;
using testing::running_job;

const std::optional<std::string> kCancelNoNs;

TEST(SqliteCancel, AFailingCascadeDoesNotReportAnErrorForACancelledJob) {
  RunStore s;
  s.insert(pending_job("A"));
  Job b = pending_job("B");
  b.has_deps = true;
  s.insert(b);
  s.depend("B", "A");
  s.exec(
      "CREATE TRIGGER refuse_cascade BEFORE INSERT ON archived_jobs WHEN NEW.id = 'B' "
      "BEGIN SELECT RAISE(ABORT, 'cascade refused'); END");
  auto r = s.store().cancel_job("A", kCancelNoNs);
  ASSERT_FALSE(r);
  // The error stands for the whole cancellation: A is still pending.
  EXPECT_EQ(s.live("A")->status, JobStatus::Pending);
  EXPECT_FALSE(s.archived("A"));
  EXPECT_EQ(s.live("B")->status, JobStatus::Pending);
  s.exec("DROP TRIGGER refuse_cascade");
  EXPECT_TRUE(*s.store().cancel_job("A", kCancelNoNs));
  EXPECT_EQ(s.archived("B")->status, JobStatus::Cancelled);
}

}  // namespace
}  // namespace tarvon
