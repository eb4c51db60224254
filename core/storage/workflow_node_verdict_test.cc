#include "core/storage/workflow_node_verdict.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/base/uuid7.h"

namespace tarvon {
namespace {

// Under a run still open, a step job that ended before it ran is skipped
// when its run or its dependency ended it, and failed when anything else
// did (an operator's cancel, an expiry, a purge).
TEST(NodeVerdictTest, AJobEndedBeforeItRanUnderAnOpenRunIsSkippedOnlyWhenItsRunOrDependencyEndedIt) {
  struct Case {
    std::optional<std::string> error;
    NodeVerdict::Kind kind;
  };
  const Case cases[] = {
      {std::string(kRunCancelledError), NodeVerdict::Kind::Skip},
      {std::string(kRunFailedError), NodeVerdict::Kind::Skip},
      {"dependency cancelled", NodeVerdict::Kind::Skip},
      {"cancelled by request", NodeVerdict::Kind::Settle},
      {std::nullopt, NodeVerdict::Kind::Settle},
  };
  for (const Case& c : cases) {
    Job job;
    job.id = new_uuid7();
    job.status = JobStatus::Cancelled;
    job.error = c.error;
    const NodeVerdict v = node_verdict(job, job.id, now_unix_ms(), /*run_open=*/true);
    EXPECT_EQ(v.kind, c.kind) << c.error.value_or("(none)");
    if (v.kind == NodeVerdict::Kind::Settle) {
      EXPECT_FALSE(v.succeeded);
    }
  }
}

}  // namespace
}  // namespace tarvon
