#include "core/storage/workflow_node_verdict.h"

#include <nlohmann/json.hpp>

namespace tarvon {
namespace {

// The Unix milliseconds a version 7 id carries; none for an id of another form.
std::optional<int64_t> made_at_ms(std::string_view id) {
  std::string digits;
  for (char c : id) {
    if (c != '-') digits.push_back(c);
  }
  if (digits.size() != 32 || digits[12] != '7') return std::nullopt;
  int64_t ms = 0;
  for (size_t i = 0; i < 12; ++i) {
    const char c = digits[i];
    int v = 0;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    ms = ms * 16 + v;
  }
  return ms;
}

// A job that never ran because its run's cancellation or failure, or its
// dependency's end, ended it.
bool ended_by_its_run_or_dependency(const Job& job) {
  if (!job.error) return false;
  return *job.error == kRunCancelledError || *job.error == kRunFailedError || job.error->starts_with("dependency ");
}

NodeVerdict failed(std::string error) { return {NodeVerdict::Kind::Settle, false, std::move(error)}; }

}  // namespace

std::optional<NodeRef> node_of_job_metadata(const std::optional<std::string>& metadata) {
  if (!metadata) return std::nullopt;
  nlohmann::json doc = nlohmann::json::parse(*metadata, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto run = doc.find("workflow_run_id");
  auto node = doc.find("workflow_node_name");
  if (run == doc.end() || node == doc.end() || !run->is_string() || !node->is_string()) return std::nullopt;
  return NodeRef{run->get<std::string>(), node->get<std::string>()};
}

bool run_state_ended(WorkflowRunState state) {
  switch (state) {
    case WorkflowRunState::Pending:
    case WorkflowRunState::Running:
    case WorkflowRunState::Paused:
    case WorkflowRunState::Compensating:
      return false;
    default:
      return true;
  }
}

std::string step_end_error(WorkflowRunState state) { return "workflow run " + std::string(run_state_text(state)); }

NodeVerdict node_verdict(const std::optional<Job>& job, std::string_view job_id, int64_t now_ms, bool run_open) {
  if (!job) {
    // Not found: an id still new may name a job on its way (its node was
    // given the id before the job was enqueued); an older one is lost.
    const auto made = made_at_ms(job_id);
    if (made && now_ms - *made < kMissingJobGraceMs) return {};
    return failed("job " + std::string(job_id) + " not found");
  }
  switch (job->status) {
    case JobStatus::Pending:
      return {NodeVerdict::Kind::Pending, false, {}};
    case JobStatus::Complete:
      return {NodeVerdict::Kind::Settle, true, {}};
    case JobStatus::Cancelled:
    case JobStatus::Dead:
      if (!job->started_at && (!run_open || ended_by_its_run_or_dependency(*job))) {
        return {NodeVerdict::Kind::Skip, false, {}};
      }
      return failed(job->error.value_or(std::string(job_status_lower_word(job->status))));
    default:
      // Running, or failed on its way to a retry or its end.
      return {};
  }
}

std::string_view node_verdict_word(const NodeVerdict& verdict) {
  switch (verdict.kind) {
    case NodeVerdict::Kind::Open:
      return "open";
    case NodeVerdict::Kind::Pending:
      return "pending";
    case NodeVerdict::Kind::Skip:
      return "skip";
    case NodeVerdict::Kind::Settle:
      return verdict.succeeded ? "completed" : "failed";
  }
  return "open";
}

}  // namespace tarvon
