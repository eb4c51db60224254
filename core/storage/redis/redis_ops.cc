#include "core/storage/redis/redis_ops.h"

#include <charconv>

#include "core/base/log.h"

namespace tarvon::redis_ops {

std::optional<int64_t> parse_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), last, value);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

void unwatch_after_failure(RedisLease& conn) {
  auto r = conn.command({"UNWATCH"});
  if (!r) log_debug("tarvon_core::storage::redis_backend", "redis UNWATCH after a failed transaction: " + r.error().text);
}

}  // namespace tarvon::redis_ops
