/*
 * Words the payload bound and tests a size against it; the refusal embeds the bound's own text, so
 * both name the limit alike.
 */
#include "core/storage/capabilities.h"

namespace tarvon {

std::string job_bound_text(uint64_t bound) {
  constexpr uint64_t kMiB = 1024 * 1024;
  // std::to_string prints a double with six decimals: 1572864 bytes reads as 1.500000 MiB.
  const std::string mib = bound % kMiB == 0 ? std::to_string(bound / kMiB) : std::to_string(bound / double(kMiB));
  return "at most " + std::to_string(bound) + " bytes (" + mib + " MiB)";
}

std::optional<std::string> payload_fault(uint64_t size, uint64_t bound, std::string_view arg) {
  // A size equal to the bound still passes.
  if (size <= bound) return std::nullopt;
  return std::string(arg) + " is " + std::to_string(size) + " bytes, more than a job may carry: " +
         job_bound_text(bound) + "; keep large data outside the job and pass a reference to it";
}

}  // namespace tarvon
