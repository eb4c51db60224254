// Replays the kept fuzz inputs (seed corpus and the inputs that once
// crashed a reader) through the fuzz target's checks in the normal build:
// every accepted message must survive a write and a second read, and the
// seeds must still be read as the frames they hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/worker/fuzz/protocol_fuzz.h"

namespace tarvon {
namespace {

namespace fs = std::filesystem;

std::map<std::string, fuzzing::FuzzCounts> replay_folder(const std::string& name) {
  fs::path dir = fs::path(TARVON_SOURCE_DIR) / "core/worker/fuzz" / name;
  std::map<std::string, fuzzing::FuzzCounts> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().filename() == "README") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    std::string bytes = buf.str();
    SCOPED_TRACE(entry.path().string());
    out[entry.path().filename().string()] =
        fuzzing::run_protocol_input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  return out;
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
