// InFlightRegistry: the dispatches a worker has made and not yet settled,
// with per-task counts and a memory of the last 1024 taken out by the
// result handler.
//
// A job has one entry per dispatch still running: a job dispatched again
// while an earlier call of it runs on (its time-out failed and retried it,
// or it was requeued) has two, told apart by the claim each was dispatched
// under (owner and epoch). An outcome takes out the entry of the dispatch
// that produced it, never another one of the same job.
//
// The memory of recently finished dispatches lets the result fence check a
// late result whose entry is gone (the maintenance tick already failed its
// attempt, or a duplicate report) with the entry it was dispatched under.
//
// Thread-safe: one mutex, held only inside each call, never across a store
// call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/records/attempt.h"

namespace tarvon {

struct InFlightEntry {
  // The execution claim's epoch; present for every entry made at dispatch.
  std::optional<int64_t> epoch;
  std::string task_name;
  std::string queue;
  // The execution-claim owner (the worker's identity).
  std::string owner;
  // The job's retry count at dispatch.
  uint32_t attempt = 0;
  // The workflow node the job runs, read once from its metadata at
  // dispatch; both empty for a plain job.
  std::string workflow_run_id;
  std::string workflow_node_name;
  // The job's retry limit at dispatch: a result the store cannot keep fails
  // the attempt, retried within it, without reading the job again.
  int32_t max_retries = 0;

  bool operator==(const InFlightEntry&) const = default;
};

// Fills `entry`'s workflow node from a job's metadata. A plain job's
// metadata pays one substring search; only a workflow step's is parsed.
void read_workflow_node(const std::optional<std::string>& metadata, InFlightEntry& entry);

// The identity of the dispatch `entry` records, its lease included.
AttemptIdentity attempt_of(const InFlightEntry& entry);

inline constexpr size_t kRecentlyFinishedCapacity = 1024;

class InFlightRegistry {
 public:
  struct Finished {
    std::optional<InFlightEntry> entry;
    // A cap was given and the registry held at least that many entries
    // before this one was taken out.
    bool was_full = false;
  };

  // Records a dispatch beside the job's other entries; a dispatch under
  // the claim of an entry the job already has replaces that entry (and
  // counts once per task). Forgets that claim among the recently finished.
  void insert(const std::string& job_id, InFlightEntry entry);

  // Takes out the entry of the job's dispatch under `attempt` that never
  // reached a task runner: it is not remembered as finished. Answers the
  // entry that was removed.
  std::optional<InFlightEntry> forget(const std::string& job_id, const AttemptIdentity& attempt);

  // Takes out the entry of the dispatch whose outcome arrived, `attempt`'s
  // (the job's newest entry when the outcome names no dispatch), and
  // remembers it among the recently finished (the oldest beyond
  // kRecentlyFinishedCapacity dropped).
  Finished finish(const std::string& job_id, const std::optional<AttemptIdentity>& attempt,
                  std::optional<uint64_t> max_in_flight);

  // The recently finished entry of the job's dispatch under `attempt` (the
  // job's last finished one when none is named).
  std::optional<InFlightEntry> recently_finished(const std::string& job_id,
                                                 const std::optional<AttemptIdentity>& attempt) const;

  // Every entry with its job id, in no particular order; a job with two
  // dispatches running appears twice.
  std::vector<std::pair<std::string, InFlightEntry>> entries() const;

  size_t size() const;
  bool empty() const { return size() == 0; }
  // In-flight entries of the task (0 when none).
  uint64_t per_task(const std::string& task_name) const;

 private:
  std::optional<InFlightEntry> take_locked(const std::string& job_id, const std::optional<AttemptIdentity>& attempt);
  void remember_locked(const std::string& job_id, const InFlightEntry& entry);
  void drop_count_locked(const std::string& task_name);
  void forget_recent_locked(const std::string& job_id, const InFlightEntry& entry);

  mutable std::mutex mu_;
  // Per job, its entries in dispatch order (newest last).
  std::unordered_map<std::string, std::vector<InFlightEntry>> entries_;
  size_t size_ = 0;
  std::unordered_map<std::string, uint64_t> per_task_;
  // Per job, its remembered entries in finishing order; recent_order_ names
  // the job of every remembered entry, oldest first.
  std::unordered_map<std::string, std::vector<InFlightEntry>> recent_;
  std::deque<std::string> recent_order_;
};

}  // namespace tarvon
