// GateHolds: the tasks and queues (or the worker's whole namespace) that a
// dispatch gate refused, which the poll round's claims leave out until the
// gate can open.
//
// A job that a gate refuses (a queue or task rate limit, a namespace, queue
// or task concurrency cap, an open or probing circuit breaker) goes back to
// pending as every refusal does (put_back.h). Its subject is held as well,
// and a claim leaves a held subject out: a held task's jobs through
// ClaimOptions::excluded_tasks, a held queue by dropping it from the queue
// list, a held namespace by claiming nothing. So a claim takes the jobs of
// other tasks and queues instead of filling itself with more jobs the same
// gate would refuse.
//
// A hold ends at its instant, which its maker sets to when the gate can
// open (a bucket's refill of one token, the breaker's half-open time) but
// no later than the refused job is due again, which then tests the gate
// afresh. A hold that waits for a slot (a cap; a breaker, which a probe's
// outcome may close) ends sooner when a job of its subject finishes on this
// worker. Instants are the poll round's wall clock, ms since the epoch; a
// hold whose instant is not after now is over.
//
// Thread-safe: the run loop holds and reads, the supervising thread frees
// slots as outcomes arrive; one mutex, held only inside each call.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

namespace tarvon {

enum class HeldSubject : uint8_t { Task, Queue, Namespace };

struct GateHold {
  HeldSubject subject = HeldSubject::Task;
  // The task or the queue; unused for the namespace.
  std::string name;
  int64_t until_ms = 0;
  // Also ends when a job of the subject finishes on this worker.
  bool ends_on_free_slot = false;

  bool operator==(const GateHold&) const = default;
};

// What the claims leave out at one instant.
struct HeldSubjects {
  // At most kMaxExcludedTasks (job_road.h): past that many, the tasks
  // whose holds end last.
  std::unordered_set<std::string> tasks;
  std::unordered_set<std::string> queues;
  bool whole_namespace = false;

  bool operator==(const HeldSubjects&) const = default;
};

class GateHolds {
 public:
  // Holds `hold`'s subject until its instant (a later instant already held
  // stands). A hold that began at now_ms, its subject not held before,
  // marks the holds as changed (take_changed).
  void hold(const GateHold& hold, int64_t now_ms);
  // A job of `task` on `queue` finished on this worker: the holds of that
  // task, that queue and the namespace that end on a freed slot end.
  void free_slot(const std::string& task, const std::string& queue);
  // What is held at now_ms; holds that are over are dropped.
  HeldSubjects held_at(int64_t now_ms);
  // Whether a hold began since the last call: a claim made now would leave
  // out more than the last one did.
  bool take_changed();

 private:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
  struct Until {
    int64_t timed = kNever;  // ends only at its instant
    int64_t slot = kNever;   // ends at its instant or on a freed slot
    int64_t end() const { return timed > slot ? timed : slot; }
  };
  using Key = std::pair<HeldSubject, std::string>;
  void free_slot_locked(const Key& key);

  std::mutex mu_;
  std::map<Key, Until> holds_;
  bool changed_ = false;
};

}  // namespace tarvon
