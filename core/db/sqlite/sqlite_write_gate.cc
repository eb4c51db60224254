/*
 * Grants a recursive lock in ticket order. A caller that cannot enter at once queues a ticket in
 * waiting_ and sleeps on turn_ until depth_ is zero and its ticket is at the front. mu_ guards
 * this state and is released while a caller sleeps; unlock wakes the sleepers once the outermost
 * hold ends.
 */
#include "core/db/sqlite/sqlite_write_gate.h"

#include <algorithm>

namespace tarvon {

bool SqliteWriteGate::try_lock() {
  std::lock_guard<std::mutex> lock(mu_);
  const std::thread::id me = std::this_thread::get_id();
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return true;
  }
  if (depth_ > 0 || !waiting_.empty()) return false;
  owner_ = me;
  depth_ = 1;
  return true;
}

bool SqliteWriteGate::take(std::optional<std::chrono::steady_clock::time_point> until) {
  std::unique_lock<std::mutex> lock(mu_);
  const std::thread::id me = std::this_thread::get_id();
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return true;
  }
  if (depth_ == 0 && waiting_.empty()) {
    owner_ = me;
    depth_ = 1;
    return true;
  }
  const uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  const auto mine = [&] { return depth_ == 0 && waiting_.front() == ticket; };
  if (until) {
    if (!turn_.wait_until(lock, *until, mine)) {
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
      // The writer behind this one may be first now.
      if (depth_ == 0 && !waiting_.empty()) turn_.notify_all();
      return false;
    }
  } else {
    turn_.wait(lock, mine);
  }
  waiting_.pop_front();
  owner_ = me;
  depth_ = 1;
  return true;
}

void SqliteWriteGate::unlock() {
  std::lock_guard<std::mutex> lock(mu_);
  if (depth_ == 0 || --depth_ > 0) return;
  owner_ = std::thread::id();
  // One condition variable serves every ticket, so all are woken: notify_one could pick a thread
  // whose ticket is not first, and the turn would stall.
  if (!waiting_.empty()) turn_.notify_all();
}

size_t SqliteWriteGate::waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_.size();
}

}  // namespace tarvon
