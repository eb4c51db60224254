/*
 * Reads decimal integers strictly, and supports retried WATCH transactions with a randomised wait
 * between attempts and a clearing of watches after a failure.
 */
#include "core/storage/redis/redis_ops.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>
#include <thread>

#include "core/base/log.h"

namespace tarvon::redis_ops {

std::optional<int64_t> parse_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars takes a minus sign itself, so without this check "+-5" would read as -5.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), last, value);
  // Overflow sets ec; "12x" parses as 12 but stops short of the end, so it is refused too.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

void back_off_before_watch(int attempt) {
  if (attempt <= 0) return;
  thread_local std::minstd_rand rng{std::random_device{}()};
  // 100 µs, doubling to at most 6.4 ms; all 64 rounds wait under 0.4 s.
  const int64_t span_us = int64_t{100} << std::min(attempt - 1, 6);
  // Attempt 3 has a span of 400 µs and sleeps 200 to 400 µs, so competing writers drift apart.
  std::uniform_int_distribution<int64_t> share(span_us / 2, span_us);
  std::this_thread::sleep_for(std::chrono::microseconds(share(rng)));
}

void unwatch_after_failure(RedisLease& conn) {
  auto r = conn.command({"UNWATCH"});
  if (!r) log_debug("tarvon_core::storage::redis_backend", "redis UNWATCH after a failed transaction: " + r.error().text);
}

}  // namespace tarvon::redis_ops
