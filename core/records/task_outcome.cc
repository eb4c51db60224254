#include "core/records/task_outcome.h"

namespace tarvon {

const std::string& outcome_job_id(const TaskOutcome& outcome) {
  return std::visit([](const auto& o) -> const std::string& { return o.job_id; }, outcome);
}

}  // namespace tarvon
