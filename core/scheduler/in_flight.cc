#include "core/scheduler/in_flight.h"

#include <algorithm>
#include <utility>

#include "core/workflow/transitions.h"

namespace tarvon {

void read_workflow_node(const std::optional<std::string>& metadata, InFlightEntry& entry) {
  if (!metadata || metadata->find("\"workflow_run_id\"") == std::string::npos) return;
  auto node = node_of_job_metadata(metadata);
  if (!node) return;
  entry.workflow_run_id = std::move(node->run_id);
  entry.workflow_node_name = std::move(node->node_name);
}

void InFlightRegistry::insert(const std::string& job_id, InFlightEntry entry) {
  std::lock_guard<std::mutex> lock(mu_);
  forget_recent_locked(job_id);
  auto it = entries_.find(job_id);
  if (it == entries_.end()) {
    ++per_task_[entry.task_name];
    entries_.emplace(job_id, std::move(entry));
    return;
  }
  // A redispatch counts once; should it name another task, move its count.
  if (it->second.task_name != entry.task_name) {
    drop_count_locked(it->second.task_name);
    ++per_task_[entry.task_name];
  }
  it->second = std::move(entry);
}

std::optional<InFlightEntry> InFlightRegistry::forget(const std::string& job_id) {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<InFlightEntry> out;
  if (auto it = entries_.find(job_id); it != entries_.end()) {
    out = std::move(it->second);
    entries_.erase(it);
    drop_count_locked(out->task_name);
  }
  forget_recent_locked(job_id);
  return out;
}

InFlightRegistry::Finished InFlightRegistry::finish(const std::string& job_id,
                                                    std::optional<uint64_t> max_in_flight) {
  std::lock_guard<std::mutex> lock(mu_);
  Finished out;
  out.was_full = max_in_flight.has_value() && entries_.size() >= *max_in_flight;
  auto it = entries_.find(job_id);
  if (it == entries_.end()) {
    out.was_full = false;
    return out;
  }
  out.entry = std::move(it->second);
  entries_.erase(it);
  drop_count_locked(out.entry->task_name);
  if (recent_.insert_or_assign(job_id, *out.entry).second) recent_order_.push_back(job_id);
  while (recent_order_.size() > kRecentlyFinishedCapacity) {
    recent_.erase(recent_order_.front());
    recent_order_.pop_front();
  }
  return out;
}

std::optional<InFlightEntry> InFlightRegistry::recently_finished(const std::string& job_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = recent_.find(job_id);
  if (it == recent_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, InFlightEntry>> InFlightRegistry::entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {entries_.begin(), entries_.end()};
}

size_t InFlightRegistry::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

uint64_t InFlightRegistry::per_task(const std::string& task_name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = per_task_.find(task_name);
  return it == per_task_.end() ? 0 : it->second;
}

void InFlightRegistry::drop_count_locked(const std::string& task_name) {
  auto it = per_task_.find(task_name);
  if (it == per_task_.end()) return;
  if (--it->second == 0) per_task_.erase(it);
}

void InFlightRegistry::forget_recent_locked(const std::string& job_id) {
  if (recent_.erase(job_id) == 0) return;
  auto it = std::find(recent_order_.begin(), recent_order_.end(), job_id);
  if (it != recent_order_.end()) recent_order_.erase(it);
}

}  // namespace tarvon
