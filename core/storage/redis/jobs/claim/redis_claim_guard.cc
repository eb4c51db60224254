/*
 * Reads a claim value into owner and epoch, and writes one from its parts. The two undo each other
 * only for non-negative numbers, since the reader takes plain digits; a malformed tail costs the
 * epoch, not the owner.
 */
#include "core/storage/redis/jobs/claim/redis_claim_guard.h"

#include <charconv>

#include "core/base/text_forms.h"

namespace tarvon {

namespace {

// from_chars alone would accept a minus sign, so this check is what leaves "w1:5.-3" without an
// epoch.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

ClaimValue read_claim_value(std::string_view value) {
  const size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return {std::string(value), std::nullopt};
  ClaimValue out{std::string(value.substr(0, colon)), std::nullopt};
  const std::string_view rest = value.substr(colon + 1);
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return out;
  const std::string_view at = rest.substr(0, dot);
  const std::string_view epoch = rest.substr(dot + 1);
  if (!all_digits(at) || !all_digits(epoch)) return out;
  int64_t e = 0;
  // Digits can still overflow: 9223372036854775808 sets ec, and the epoch stays empty.
  auto [end, ec] = std::from_chars(epoch.data(), epoch.data() + epoch.size(), e);
  if (ec == std::errc() && end == epoch.data() + epoch.size()) out.epoch = e;
  return out;
}

std::string format_claim_value(std::string_view owner, int64_t claimed_at, int64_t epoch) {
  std::string out(owner);
  out += ':';
  out += format_i64_decimal(claimed_at);
  out += '.';
  out += format_i64_decimal(epoch);
  return out;
}

}  // namespace tarvon
