// NamespaceQuota: the limits of one namespace (or of the jobs without one),
// and the rate text ("100/s", "30 / min", "2.5/hour") its enqueue rate and
// the tasks' dispatch rate limits are written in.
//
// The system only reads quotas: an operator stores the JSON text as a
// dashboard setting and parse_namespace_quota reads and validates it each
// time it is loaded. Plain values; pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/records/record_fields.h"

namespace tarvon {

// What an enqueue beyond `max_pending` or `enqueue_rate` does: fail the call
// (reject) or shed the excess jobs into the dead-letter queue (drop).
enum class OnExcess : uint8_t { Reject = 0, Drop = 1 };

// "reject" / "drop".
std::string_view on_excess_word(OnExcess e);

// Reads an `on_excess` value: "reject" or "drop", or {"drop":null}.
Result<OnExcess> deserialize_on_excess(std::string_view document);

struct NamespaceQuota {
  std::optional<int64_t> max_pending;
  OnExcess on_excess = OnExcess::Reject;
  std::optional<std::string> enqueue_rate;
  std::optional<int64_t> max_running;
  std::optional<int64_t> max_archived_rows;
  std::optional<int64_t> max_dead_rows;

  bool operator==(const NamespaceQuota&) const = default;
};

// Every key optional; CoreError::Json on any fault. Not validated.
template <>
Result<NamespaceQuota> read_record<NamespaceQuota>(std::string_view document);

// CoreError::Config for a negative limit or an enqueue rate that is not a
// rate text.
Result<void> validate_namespace_quota(const NamespaceQuota& q);

// Reads and validates a stored quota; every failure is CoreError::Config.
Result<NamespaceQuota> parse_namespace_quota(std::string_view text);

// Token-bucket parameters of a rate text.
struct RateLimit {
  double max_tokens = 0;
  double refill_per_second = 0;

  bool operator==(const RateLimit&) const = default;
};

// "N/unit": N a finite decimal number of at least 1, the unit one of s, sec,
// second, m, min, minute, h, hr, hour; white space around either part is
// allowed. Nothing when the text is not a rate.
std::optional<RateLimit> parse_rate_limit(std::string_view text);

}  // namespace tarvon
