// Leases: the text a task runner hands to an executor so that the
// executor's durable-step commits can prove which claim they run under.
//
// The lease of a job is the epoch of its execution claim as 8 big-endian
// bytes in URL-safe base64 without padding (11 characters). LeaseMap keeps
// the lease of every job this worker handed out; thread-safe (one mutex per
// map, held only inside each call).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tarvon {

std::string lease_text(int64_t epoch);

class LeaseMap {
 public:
  // Inserts or replaces.
  void set(const std::string& job_id, std::string lease);
  void remove(const std::string& job_id);
  // Removes only when the stored lease equals `lease` (a newer dispatch of
  // the same job keeps its own).
  void remove_if(const std::string& job_id, const std::string& lease);
  std::optional<std::string> lookup(const std::string& job_id) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> leases_;
};

}  // namespace tarvon
