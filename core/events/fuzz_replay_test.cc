// Replays the kept fuzz inputs of the events readers (seed corpus and the
// inputs that once broke one) through the fuzz target's checks in the
// normal build; the seeds must still be read as what they hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/events/fuzz/events_fuzz.h"

namespace tarvon {
namespace {

namespace fs = std::filesystem;

std::map<std::string, fuzzing::EventsFuzzCounts> replay_folder(const std::string& name) {
  const fs::path dir = fs::path(TARVON_SOURCE_DIR) / "core/events/fuzz" / name;
  std::map<std::string, fuzzing::EventsFuzzCounts> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().filename() == "README") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string bytes = buf.str();
    SCOPED_TRACE(entry.path().string());
    out[entry.path().filename().string()] =
        fuzzing::run_events_input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  return out;
}

TEST(EventsFuzzReplayTest, SeedCorpusReadsAsWritten) {
  auto counts = replay_folder("corpus");
  EXPECT_EQ(counts["config_http_redis"].sinks, 2u);
  EXPECT_EQ(counts["config_kafka_nats"].sinks, 2u);
  EXPECT_EQ(counts["config_arrays"].sinks, 2u);
  EXPECT_TRUE(counts["config_arrays"].config);
  EXPECT_TRUE(counts["subject"].subject);
  EXPECT_FALSE(counts["subject"].config);
  EXPECT_TRUE(counts["metadata"].traced);
  EXPECT_FALSE(counts["traceparent"].traced);
}

// Each of these once crashed or tripped a check; replaying them must not.
TEST(EventsFuzzReplayTest, FormerCrashes) { replay_folder("regressions"); }

}  // namespace
}  // namespace tarvon
