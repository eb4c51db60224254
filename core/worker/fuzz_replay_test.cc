// Replays the kept fuzz inputs (seed corpus and the inputs that once
// crashed a reader) through the fuzz target's checks in the normal build:
// every accepted message must survive a write and a second read, and the
// seeds must still be read as the frames they hold.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/worker/fuzz/protocol_fuzz.h"
#include "core/testing/fuzz_replay.h"

namespace tarvon {
namespace {

std::map<std::string, fuzzing::FuzzCounts> replay_folder(const std::string& name) {
  return testing_support::replay_fuzz_folder("core/worker/fuzz/" + name, fuzzing::run_protocol_input);
}

TEST(ProtocolFuzzReplayTest, SeedCorpusReadsAsWritten) {
  auto counts = replay_folder("corpus");
  EXPECT_EQ(counts["executor_control"].executor_frames, 3u);
  EXPECT_EQ(counts["executor_results"].executor_frames, 4u);
  EXPECT_EQ(counts["executor_crlf"].executor_frames, 2u);
  EXPECT_EQ(counts["scheduler_all"].scheduler_frames, 6u);
  EXPECT_EQ(counts["scheduler_all"].executor_frames, 0u);  // no scheduler kind is an executor kind
  EXPECT_EQ(counts["scheduler_unknown"].skipped_frames, 1u);
  EXPECT_EQ(counts["scheduler_unknown"].scheduler_frames, 1u);
  EXPECT_EQ(counts["snapshot"].snapshot_steps, 3u);
  EXPECT_TRUE(counts["cursor"].cursor);
}

// Each of these once crashed or tripped a check; replaying them must not.
TEST(ProtocolFuzzReplayTest, FormerCrashes) { replay_folder("regressions"); }

}  // namespace
}  // namespace tarvon
