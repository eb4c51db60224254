/*
 * Turns a claim's epoch into its fixed-length lease text and keeps a locked map from job id to
 * such texts.
 */
#include "core/scheduler/lease.h"

#include "core/base/base64.h"

namespace tarvon {

std::string lease_text(int64_t epoch) {
  // Unsigned, so that a negative epoch has a defined bit pattern to shift.
  const uint64_t v = static_cast<uint64_t>(epoch);
  std::string bytes(8, '\0');
  // The shift runs from 56 down to 0, which puts the highest byte first on any host; the cast
  // keeps the low 8 bits.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(v >> (56 - 8 * i));
  return base64url_encode_unpadded(bytes);
}

void LeaseMap::set(const std::string& job_id, std::string lease) {
  std::lock_guard<std::mutex> lock(mu_);
  leases_.insert_or_assign(job_id, std::move(lease));
}

void LeaseMap::remove(const std::string& job_id) {
  std::lock_guard<std::mutex> lock(mu_);
  leases_.erase(job_id);
}

void LeaseMap::remove_if(const std::string& job_id, const std::string& lease) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = leases_.find(job_id);
  // Comparing and erasing under one lock lets no set() slip in between and lose its newer lease.
  if (it != leases_.end() && it->second == lease) leases_.erase(it);
}

std::optional<std::string> LeaseMap::lookup(const std::string& job_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = leases_.find(job_id);
  if (it == leases_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tarvon
