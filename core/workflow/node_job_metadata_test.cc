/*
 * Builds job metadata with and without a trace context and checks the raw text where order and
 * spacing matter, the parsed object elsewhere.
 */
#include "core/workflow/node_job_metadata.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarvon {
namespace {

constexpr const char* kParent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

TEST(NodeJobMetadataTest, NamesTheNodeThenTheRunCompactly) {
  EXPECT_EQ(build_node_job_metadata("r1", "b", std::nullopt), R"({"workflow_node_name":"b","workflow_run_id":"r1"})");
  // A name is a JSON string whatever it holds.
  const std::string odd = build_node_job_metadata("r1", "q\"\\\n", std::nullopt);
  EXPECT_EQ(nlohmann::json::parse(odd)["workflow_node_name"], "q\"\\\n");
}

TEST(NodeJobMetadataTest, CarriesTheTraceContextAfterTheNode) {
  const auto full = build_node_job_metadata("r1", "b", TraceContext{kParent, "k=v"});
  // Parsed nlohmann::json objects compare without regard to member order, so this proves the
  // content alone.
  EXPECT_EQ(nlohmann::json::parse(full), nlohmann::json::parse(R"({"workflow_node_name":"b","workflow_run_id":"r1",
      "traceparent":")" + std::string(kParent) + R"(","tracestate":"k=v"})"));
  // rfind from position 0 can match only at the start, which pins the node members ahead of the
  // trace ones.
  EXPECT_EQ(full.rfind(R"({"workflow_node_name":"b","workflow_run_id":"r1",)", 0), 0u);
  const auto no_state = build_node_job_metadata("r1", "b", TraceContext{kParent, std::nullopt});
  EXPECT_FALSE(nlohmann::json::parse(no_state).contains("tracestate"));
  EXPECT_EQ(nlohmann::json::parse(no_state)["traceparent"], kParent);
}

}  // namespace
}  // namespace tarvon
