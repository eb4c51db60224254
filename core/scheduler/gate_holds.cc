/*
 * Keeps two end instants per subject, one that time alone ends and one that a finished job can end
 * early; the subject is held until the later of them. hold() raises the instants, free_slot()
 * takes the slot one away, and held_at() turns what remains into the sets a claim leaves out. The
 * caller of free_slot_locked must already hold mu_.
 */
#include "core/scheduler/gate_holds.h"

#include <algorithm>
#include <vector>

#include "core/storage/job_road.h"

namespace tarvon {

void GateHolds::hold(const GateHold& hold, int64_t now_ms) {
  if (hold.until_ms <= now_ms) return;
  // Blanks the name so that the key matches the one free_slot looks up for the namespace.
  const std::string name = hold.subject == HeldSubject::Namespace ? std::string() : hold.name;
  std::lock_guard<std::mutex> lock(mu_);
  Until& until = holds_[{hold.subject, name}];
  // Read before the instant is raised: a new entry ends at kNever, the lowest int64, and so counts
  // as begun, as does an expired one not yet erased.
  if (until.end() <= now_ms) changed_ = true;
  int64_t& at = hold.ends_on_free_slot ? until.slot : until.timed;
  at = std::max(at, hold.until_ms);
}

void GateHolds::free_slot_locked(const Key& key) {
  auto it = holds_.find(key);
  if (it == holds_.end()) return;
  it->second.slot = kNever;
  if (it->second.timed == kNever) holds_.erase(it);
}

void GateHolds::free_slot(const std::string& task, const std::string& queue) {
  std::lock_guard<std::mutex> lock(mu_);
  free_slot_locked({HeldSubject::Task, task});
  free_slot_locked({HeldSubject::Queue, queue});
  free_slot_locked({HeldSubject::Namespace, std::string()});
}

HeldSubjects GateHolds::held_at(int64_t now_ms) {
  HeldSubjects out;
  std::vector<std::pair<int64_t, std::string>> tasks;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = holds_.begin(); it != holds_.end();) {
    const int64_t end = it->second.end();
    if (end <= now_ms) {
      it = holds_.erase(it);
      continue;
    }
    const auto& [subject, name] = it->first;
    switch (subject) {
      case HeldSubject::Task:
        tasks.emplace_back(end, name);
        break;
      case HeldSubject::Queue:
        out.queues.insert(name);
        break;
      case HeldSubject::Namespace:
        out.whole_namespace = true;
        break;
    }
    ++it;
  }
  // Past the most a claim leaves out, the tasks held longest are kept out;
  // the others' jobs are claimed and refused again, as before any hold.
  if (tasks.size() > kMaxExcludedTasks) {
    // Partitions instead of sorting: the latest ends come first, in no particular order, which is
    // enough for filling a set.
    std::nth_element(tasks.begin(), tasks.begin() + kMaxExcludedTasks, tasks.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    tasks.resize(kMaxExcludedTasks);
  }
  for (auto& [end, name] : tasks) out.tasks.insert(std::move(name));
  return out;
}

bool GateHolds::take_changed() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(changed_, false);
}

}  // namespace tarvon
