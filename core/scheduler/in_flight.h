// InFlightRegistry: the jobs a worker has dispatched and not yet settled,
// with per-task counts and a memory of the last 1024 jobs taken out by the
// result handler.
//
// The memory of recently finished jobs lets the result fence check a late
// result that no longer has an entry (the maintenance tick already failed
// its attempt, or a duplicate report) against the claim it was dispatched
// under, instead of letting it through unfenced.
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

  bool operator==(const InFlightEntry&) const = default;
};

// Fills `entry`'s workflow node from a job's metadata. A plain job's
// metadata pays one substring search; only a workflow step's is parsed.
void read_workflow_node(const std::optional<std::string>& metadata, InFlightEntry& entry);

inline constexpr size_t kRecentlyFinishedCapacity = 1024;

class InFlightRegistry {
 public:
  struct Finished {
    std::optional<InFlightEntry> entry;
    // A cap was given and the registry held at least that many entries
    // before this one was taken out.
    bool was_full = false;
  };

  // Records a dispatched job (a redispatch of the same id replaces its
  // entry and counts once per task); forgets it among the recently
  // finished.
  void insert(const std::string& job_id, InFlightEntry entry);

  // Takes a job out that never reached a task runner: it is not
  // remembered as finished. Answers the entry that was removed.
  std::optional<InFlightEntry> forget(const std::string& job_id);

  // Takes a job out whose outcome arrived and remembers its entry among the
  // recently finished (the oldest beyond kRecentlyFinishedCapacity dropped).
  Finished finish(const std::string& job_id, std::optional<uint64_t> max_in_flight);

  // The entry of a recently finished job.
  std::optional<InFlightEntry> recently_finished(const std::string& job_id) const;

  // Every entry with its job id, in no particular order.
  std::vector<std::pair<std::string, InFlightEntry>> entries() const;

  size_t size() const;
  bool empty() const { return size() == 0; }
  // In-flight jobs of the task (0 when none).
  uint64_t per_task(const std::string& task_name) const;

 private:
  void drop_count_locked(const std::string& task_name);
  void forget_recent_locked(const std::string& job_id);

  mutable std::mutex mu_;
  std::unordered_map<std::string, InFlightEntry> entries_;
  std::unordered_map<std::string, uint64_t> per_task_;
  std::unordered_map<std::string, InFlightEntry> recent_;
  std::deque<std::string> recent_order_;
};

}  // namespace tarvon
