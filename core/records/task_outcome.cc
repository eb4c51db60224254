/*
 * Gives access to the job id and attempt of an outcome, whichever alternative it holds; each
 * alternative must therefore have both members.
 */
#include "core/records/task_outcome.h"

namespace tarvon {

const std::string& outcome_job_id(const TaskOutcome& outcome) {
  // Without the explicit reference return type the lambda would return a copy, and the reference
  // handed out would dangle.
  return std::visit([](const auto& o) -> const std::string& { return o.job_id; }, outcome);
}

const std::optional<AttemptIdentity>& outcome_attempt(const TaskOutcome& outcome) {
  return std::visit([](const auto& o) -> const std::optional<AttemptIdentity>& { return o.attempt; }, outcome);
}

void set_outcome_attempt(TaskOutcome& outcome, AttemptIdentity attempt) {
  std::visit([&](auto& o) { o.attempt = std::move(attempt); }, outcome);
}

}  // namespace tarvon
