/*
 * Moves a dispatch through its life under one mutex: insert records it, and finish or forget takes
 * it out again. Both removals go through take_locked, which keeps size_ and the per-task counts in
 * step with the lists; finish then copies the entry into a bounded memory, which forget skips. For
 * one job a claim sits in the running list or in the memory, not in both, because insert erases it
 * from the memory. The _locked methods expect mu_ to be held already, since a std::mutex cannot be
 * locked twice by one thread.
 */
#include "core/scheduler/in_flight.h"

#include <algorithm>
#include <utility>

#include "core/scheduler/lease.h"
#include "core/workflow/transitions.h"

namespace tarvon {
namespace {

// Task name and retry count are left out on purpose of identity: entries that differ only there
// count as one dispatch. Two entries without an epoch match when their owners do.
bool same_claim(const InFlightEntry& a, const InFlightEntry& b) { return a.owner == b.owner && a.epoch == b.epoch; }

// The retry count and the lease in `attempt` are not compared, so a caller cannot use them to tell
// two dispatches apart.
bool dispatched_as(const InFlightEntry& entry, const AttemptIdentity& attempt) {
  return entry.owner == attempt.owner && entry.epoch == attempt.epoch;
}

// The position in `list` of `attempt`'s entry (the last one when none is
// named); end() when there is none.
std::vector<InFlightEntry>::const_iterator find_entry(const std::vector<InFlightEntry>& list,
                                                      const std::optional<AttemptIdentity>& attempt) {
  // The empty list is tested first because end() - 1 is not valid on it.
  if (!attempt) return list.empty() ? list.end() : list.end() - 1;
  return std::find_if(list.begin(), list.end(), [&](const InFlightEntry& e) { return dispatched_as(e, *attempt); });
}

}  // namespace

void read_workflow_node(const std::optional<std::string>& metadata, InFlightEntry& entry) {
  // The search is only a cheap filter; node_of_job_metadata decides. On either early return the
  // entry keeps the node fields it came with.
  if (!metadata || metadata->find("\"workflow_run_id\"") == std::string::npos) return;
  auto node = node_of_job_metadata(metadata);
  if (!node) return;
  entry.workflow_run_id = std::move(node->run_id);
  entry.workflow_node_name = std::move(node->node_name);
}

AttemptIdentity attempt_of(const InFlightEntry& entry) {
  AttemptIdentity out{entry.owner, entry.epoch, entry.attempt, std::nullopt};
  // The lease is derived again from the epoch, so an entry needs no lease field; without an epoch
  // there is none.
  if (entry.epoch) out.lease = lease_text(*entry.epoch);
  return out;
}

void InFlightRegistry::insert(const std::string& job_id, InFlightEntry entry) {
  std::lock_guard<std::mutex> lock(mu_);
  // Must run before `entry` is moved from below.
  forget_recent_locked(job_id, entry);
  std::vector<InFlightEntry>& list = entries_[job_id];
  auto same = std::find_if(list.begin(), list.end(), [&](const InFlightEntry& e) { return same_claim(e, entry); });
  if (same == list.end()) {
    // The count reads task_name before the move two lines down empties it.
    ++per_task_[entry.task_name];
    ++size_;
    list.push_back(std::move(entry));
    return;
  }
  // The same dispatch again counts once; should it name another task, move
  // its count.
  if (same->task_name != entry.task_name) {
    // The old name has to be read before the overwrite below. Going from "t" to "u" lowers "t" by
    // one and raises "u" by one, while size_ stays as it is.
    drop_count_locked(same->task_name);
    ++per_task_[entry.task_name];
  }
  *same = std::move(entry);
}

std::optional<InFlightEntry> InFlightRegistry::take_locked(const std::string& job_id,
                                                           const std::optional<AttemptIdentity>& attempt) {
  auto it = entries_.find(job_id);
  if (it == entries_.end()) return std::nullopt;
  std::vector<InFlightEntry>& list = it->second;
  auto at = find_entry(list, attempt);
  if (at == list.end()) return std::nullopt;
  // find_entry answers a const_iterator, so the element is reached by index to be moved out
  // instead of copied.
  std::optional<InFlightEntry> out = std::move(list[at - list.begin()]);
  list.erase(at);
  // No job keeps an empty list; after this `it` and `list` must not be used.
  if (list.empty()) entries_.erase(it);
  --size_;
  // The name comes from `out`, as the element in the list is gone.
  drop_count_locked(out->task_name);
  return out;
}

std::optional<InFlightEntry> InFlightRegistry::forget(const std::string& job_id, const AttemptIdentity& attempt) {
  std::lock_guard<std::mutex> lock(mu_);
  return take_locked(job_id, attempt);
}

InFlightRegistry::Finished InFlightRegistry::finish(const std::string& job_id,
                                                    const std::optional<AttemptIdentity>& attempt,
                                                    std::optional<uint64_t> max_in_flight) {
  std::lock_guard<std::mutex> lock(mu_);
  Finished out;
  // Measured before the removal: with a cap of 4 and 4 entries this is true, though 3 remain
  // afterwards.
  const bool full = max_in_flight.has_value() && size_ >= *max_in_flight;
  out.entry = take_locked(job_id, attempt);
  if (!out.entry) return out;
  out.was_full = full;
  remember_locked(job_id, *out.entry);
  return out;
}

void InFlightRegistry::remember_locked(const std::string& job_id, const InFlightEntry& entry) {
  std::vector<InFlightEntry>& list = recent_[job_id];
  auto same = std::find_if(list.begin(), list.end(), [&](const InFlightEntry& e) { return same_claim(e, entry); });
  if (same != list.end()) {
    // A claim finished twice is remembered once, as it last was.
    list.erase(same);
  } else {
    // Only a newly remembered claim adds a mention; a replaced one keeps the mention it had. The
    // order's length therefore equals the number of remembered entries, which the loop below
    // relies on.
    recent_order_.push_back(job_id);
  }
  list.push_back(entry);
  while (recent_order_.size() > kRecentlyFinishedCapacity) {
    auto oldest = recent_.find(recent_order_.front());
    if (oldest != recent_.end()) {
      // The order names just the job, so its first entry, the earliest finished, is the one that
      // goes.
      oldest->second.erase(oldest->second.begin());
      if (oldest->second.empty()) recent_.erase(oldest);
    }
    recent_order_.pop_front();
  }
}

std::optional<InFlightEntry> InFlightRegistry::recently_finished(const std::string& job_id,
                                                                 const std::optional<AttemptIdentity>& attempt) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = recent_.find(job_id);
  if (it == recent_.end()) return std::nullopt;
  auto at = find_entry(it->second, attempt);
  if (at == it->second.end()) return std::nullopt;
  // A copy, so the caller may keep it after the lock is released.
  return *at;
}

std::vector<std::pair<std::string, InFlightEntry>> InFlightRegistry::entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<std::string, InFlightEntry>> out;
  out.reserve(size_);
  for (const auto& [job_id, list] : entries_) {
    for (const InFlightEntry& e : list) out.emplace_back(job_id, e);
  }
  return out;
}

size_t InFlightRegistry::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return size_;
}

uint64_t InFlightRegistry::per_task(const std::string& task_name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = per_task_.find(task_name);
  return it == per_task_.end() ? 0 : it->second;
}

void InFlightRegistry::drop_count_locked(const std::string& task_name) {
  auto it = per_task_.find(task_name);
  if (it == per_task_.end()) return;
  // Erasing at zero keeps the map to tasks now in flight and the unsigned count from wrapping
  // below zero.
  if (--it->second == 0) per_task_.erase(it);
}

void InFlightRegistry::forget_recent_locked(const std::string& job_id, const InFlightEntry& entry) {
  auto it = recent_.find(job_id);
  if (it == recent_.end()) return;
  std::vector<InFlightEntry>& list = it->second;
  auto same = std::find_if(list.begin(), list.end(), [&](const InFlightEntry& e) { return same_claim(e, entry); });
  if (same == list.end()) return;
  list.erase(same);
  if (list.empty()) recent_.erase(it);
  // The order names jobs, not entries: dropping one mention of the job
  // keeps one mention per remembered entry.
  auto mention = std::find(recent_order_.begin(), recent_order_.end(), job_id);
  if (mention != recent_order_.end()) recent_order_.erase(mention);
}

}  // namespace tarvon
