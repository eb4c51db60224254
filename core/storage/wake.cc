/*
 * Collects under one mutex what enqueues leave for the dispatcher, which empties it in one take. A
 * single job adds its future instant or sets the due flag, and a batch is first reduced to one
 * instant per group, each of which then goes the same way. The state is written before the notify,
 * so that a woken dispatcher finds it.
 */
#include "core/storage/wake.h"

#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "core/base/clock.h"

namespace tarvon {

void WakeHint::push_due_time(int64_t at) {
  std::lock_guard<std::mutex> lock(mu_);
  if (due_times_.size() < kMaxWakeTimes) due_times_.push_back(at);
}

void WakeHint::set_due_now() {
  std::lock_guard<std::mutex> lock(mu_);
  due_now_ = true;
}

WakeHint::Pending WakeHint::take() {
  std::lock_guard<std::mutex> lock(mu_);
  Pending out{std::move(due_times_), due_now_};
  // A moved-from vector has unspecified contents, so the clear is what guarantees an empty list
  // for the next append.
  due_times_.clear();
  due_now_ = false;
  return out;
}

void hint_wake_at(WakeHint& hint, Notify& notify, int64_t at, int64_t now) {
  if (at > now) {
    push_wake_time(hint, at);
  } else {
    hint.set_due_now();
  }
  notify.notify();
}

void hint_wake(WakeHint& hint, Notify& notify, int64_t at) { hint_wake_at(hint, notify, at, now_unix_ms()); }

std::vector<int64_t> batch_wake_instants(std::span<const Job> jobs, int64_t now) {
  using DueKey = std::tuple<std::string, std::optional<std::string>>;
  using LaterKey = std::tuple<std::string, std::optional<std::string>, int64_t>;
  std::set<DueKey> due;
  std::set<LaterKey> later;
  std::vector<int64_t> due_instants;
  std::vector<int64_t> later_instants;
  for (const Job& job : jobs) {
    if (job.scheduled_at > now) {
      // Two jobs of one group at 5000 and one at 6000 give 5000, 6000; a job of another namespace
      // at 5000 adds a second 5000.
      if (later.emplace(job.queue, job.ns, job.scheduled_at).second) later_instants.push_back(job.scheduled_at);
    } else if (due.emplace(job.queue, job.ns).second) {
      due_instants.push_back(now);
    }
  }
  due_instants.insert(due_instants.end(), later_instants.begin(), later_instants.end());
  return due_instants;
}

void hint_wake_batch(WakeHint& hint, Notify& notify, std::span<const Job> jobs) {
  for (int64_t at : batch_wake_instants(jobs, now_unix_ms())) hint_wake(hint, notify, at);
}

}  // namespace tarvon
