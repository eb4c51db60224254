/*
 * Matches statements against armed faults in arming order under one mutex, so sessions sharing the
 * plan never fire the same one twice.
 */
#include "core/db/fault_plan.h"

#include <utility>

namespace tarvon {

void FaultPlan::arm(std::string needle, Fault fault, int skip) {
  std::lock_guard lock(mu_);
  armed_.push_back({std::move(needle), fault, skip});
}

std::optional<Fault> FaultPlan::take(std::string_view sql) {
  std::lock_guard lock(mu_);
  for (auto it = armed_.begin(); it != armed_.end(); ++it) {
    if (sql.find(it->needle) == std::string_view::npos) continue;
    // With skip 2 the third match fires; a passed match still lets later entries fire on this
    // statement.
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    // Copied first, since erase invalidates the iterator.
    const Fault fault = it->fault;
    armed_.erase(it);
    return fault;
  }
  return std::nullopt;
}

size_t FaultPlan::pending() const {
  std::lock_guard lock(mu_);
  return armed_.size();
}

}  // namespace tarvon
