// The in-process wake state of a store opened in this process.
//
// After an enqueue commits, the storage front tells this process's local
// dispatcher about it: a job due later puts its due instant on the wake list
// (at most kMaxWakeTimes pending; further instants are dropped and the
// dispatcher finds those jobs by its regular polling), a job due now sets
// `due_now`. Either way the dispatcher is notified once through its Notify,
// which remembers a notification given while nobody waits.
//
// The WakeHint mutex is held for one append or one flag write, never across
// a store call, and is released before the notify. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "core/base/fork_guard.h"
#include "core/records/job.h"
#include "core/base/notify.h"

namespace tarvon {

inline constexpr size_t kMaxWakeTimes = 1024;

class WakeHint {
 public:
  struct Pending {
    std::vector<int64_t> due_times;
    bool due_now = false;
  };

  // Appends `at` unless kMaxWakeTimes instants are already pending.
  void push_due_time(int64_t at);
  void set_due_now();
  // Takes and clears what is pending (the dispatcher's side).
  Pending take();

 private:
  std::mutex mu_;
  // Taken around a fork (fork_guard.h), so that a child finds it free.
  fork_guard::Enrolled fork_enrolled_{mu_};
  std::vector<int64_t> due_times_;
  bool due_now_ = false;
};

// The wake-list append of the enqueue fronts; never fails.
inline void push_wake_time(WakeHint& hint, int64_t at) { hint.push_due_time(at); }

// A job due at `at` was written: a later instant goes on the list, anything
// else sets due_now; then the dispatcher is notified once. `now` is read from
// the wall clock by the first form.
void hint_wake(WakeHint& hint, Notify& notify, int64_t at);
void hint_wake_at(WakeHint& hint, Notify& notify, int64_t at, int64_t now);

// The instants a batch enqueue wakes with, given one reading of now: `now`
// once per distinct (queue, namespace) among the jobs due by then, then each
// distinct (queue, namespace, scheduled_at) of the later jobs with its
// scheduled_at, in first-seen order.
std::vector<int64_t> batch_wake_instants(std::span<const Job> jobs, int64_t now);

// hint_wake for each instant of batch_wake_instants, now read once.
void hint_wake_batch(WakeHint& hint, Notify& notify, std::span<const Job> jobs);

}  // namespace tarvon
