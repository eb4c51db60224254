/*
 * Converts run states and node statuses to and from their stored texts, and builds the workflow
 * errors. Each enumeration has one table in which a value's number is its index, so writing is an
 * index and parsing is a search of the same table. The stored_* readers wrap the parsers and
 * supply the fallback.
 */
#include "core/records/workflow.h"

#include <array>

#include "core/base/text_forms.h"

namespace tarvon {
namespace {

// Entries must stay in enumerator order: "completed_with_failures" sits at index 4, the value of
// CompletedWithFailures. If the count grows without a new text, the last entry is an empty view,
// and an empty stored text would then match it.
constexpr std::array<std::string_view, kWorkflowRunStateCount> kRunStateTexts = {
    "pending", "running",   "paused",       "completed",   "completed_with_failures",
    "failed",  "cancelled", "compensating", "compensated", "compensation_failed",
};

constexpr std::array<std::string_view, kWorkflowNodeStatusCount> kNodeStatusTexts = {
    "pending",          "running",   "completed",    "failed",      "skipped",
    "waiting_approval", "cache_hit", "compensating", "compensated", "compensation_failed",
};

template <typename E, size_t N>
std::optional<E> parse_text(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// at() throws std::out_of_range for a number outside the enumeration.
std::string_view run_state_text(WorkflowRunState state) { return kRunStateTexts.at(static_cast<size_t>(state)); }

std::string_view node_status_text(WorkflowNodeStatus status) {
  return kNodeStatusTexts.at(static_cast<size_t>(status));
}

std::optional<WorkflowRunState> parse_run_state(std::string_view text) {
  return parse_text<WorkflowRunState>(kRunStateTexts, text);
}

std::optional<WorkflowNodeStatus> parse_node_status(std::string_view text) {
  return parse_text<WorkflowNodeStatus>(kNodeStatusTexts, text);
}

WorkflowRunState stored_run_state(std::string_view text) {
  return parse_run_state(text).value_or(WorkflowRunState::Pending);
}

WorkflowNodeStatus stored_node_status(std::string_view text) {
  return parse_node_status(text).value_or(WorkflowNodeStatus::Pending);
}

CoreError workflow_run_not_found(std::string_view run_id) {
  return CoreError::other("workflow run not found: " + named_text(run_id));
}

CoreError workflow_node_not_found(std::string_view run_id, std::string_view node_name) {
  return CoreError::other("node " + shown_text(node_name) + " not found in workflow run " + named_text(run_id));
}

CoreError invalid_step_metadata(std::string_view message) {
  return CoreError::other("invalid step_metadata: " + std::string(message));
}

}  // namespace tarvon
