#include "core/storage/capabilities.h"

namespace tarvon {

std::string job_bound_text(uint64_t bound) {
  constexpr uint64_t kMiB = 1024 * 1024;
  const std::string mib = bound % kMiB == 0 ? std::to_string(bound / kMiB) : std::to_string(bound / double(kMiB));
  return "at most " + std::to_string(bound) + " bytes (" + mib + " MiB)";
}

}  // namespace tarvon
