#include "core/scheduler/lease.h"

#include <array>

namespace tarvon {

std::string lease_text(int64_t epoch) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const uint64_t v = static_cast<uint64_t>(epoch);
  std::array<uint8_t, 8> bytes{};
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  std::string out;
  out.reserve(11);
  // Two full 3-byte groups, then the last 2 bytes as 3 characters.
  for (int i = 0; i + 3 <= 8; i += 3) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const uint32_t n = (uint32_t{bytes[6]} << 16) | (uint32_t{bytes[7]} << 8);
  out += kAlphabet[(n >> 18) & 63];
  out += kAlphabet[(n >> 12) & 63];
  out += kAlphabet[(n >> 6) & 63];
  return out;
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
  if (it != leases_.end() && it->second == lease) leases_.erase(it);
}

std::optional<std::string> LeaseMap::lookup(const std::string& job_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = leases_.find(job_id);
  if (it == leases_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tarvon
