// Replays the kept fuzz inputs of the events readers (seed corpus and the
// inputs that once broke one) through the fuzz target's checks in the
// normal build; the seeds must still be read as what they hold.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/events/fuzz/events_fuzz.h"
#include "core/testing/fuzz_replay.h"

namespace tarvon {
namespace {

std::map<std::string, fuzzing::EventsFuzzCounts> replay_folder(const std::string& name) {
  return testing_support::replay_fuzz_folder("core/events/fuzz/" + name, fuzzing::run_events_input);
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
