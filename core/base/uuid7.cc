#include "core/base/uuid7.h"

#include <sys/random.h>

#include <array>
#include <mutex>
#include <random>

#include "core/base/clock.h"
#include "core/base/fork_guard.h"

namespace tarvon {

using uuid7_detail::Stamp;

namespace {

constexpr int64_t kMaxStamp = (int64_t{1} << 48) - 1;
constexpr uint64_t kCounterBits = 42;
constexpr uint64_t kCounterLimit = uint64_t{1} << kCounterBits;
// A fresh millisecond starts the counter below half its range, leaving at
// least 2^41 ids before it must borrow the next millisecond.
constexpr uint64_t kCounterStartMask = (uint64_t{1} << (kCounterBits - 1)) - 1;

std::mt19937_64 seeded_rng() {
  std::array<uint32_t, 8> seed{};
  if (getrandom(seed.data(), sizeof(seed), 0) != static_cast<ssize_t>(sizeof(seed))) {
    std::random_device dev;
    for (auto& word : seed) word = dev();
  }
  std::seed_seq seq(seed.begin(), seed.end());
  return std::mt19937_64(seq);
}

// The last stamp drawn in the process. Its mutex is taken around a fork
// (fork_guard.h): a thread drawing an id as another forks would leave it
// held in the child, whose first id would never come.
struct ProcessStamp {
  std::mutex mu;
  Stamp last;
  fork_guard::Enrolled enrolled{mu};
};
ProcessStamp process_stamp;

std::mt19937_64& thread_rng() {
  // A child inherits its parent's generator state: without a fresh seed
  // parent and child (or two children) would draw the same ids in the same
  // millisecond.
  thread_local uint64_t generation = fork_guard::generation();
  thread_local std::mt19937_64 rng = seeded_rng();
  if (const uint64_t now = fork_guard::generation(); now != generation) {
    generation = now;
    rng = seeded_rng();
  }
  return rng;
}

Stamp advance_process_stamp(int64_t unix_ms, uint64_t fresh_counter) {
  std::lock_guard<std::mutex> lock(process_stamp.mu);
  process_stamp.last = uuid7_detail::next_stamp(process_stamp.last, unix_ms, fresh_counter);
  return process_stamp.last;
}

std::string format(const std::array<uint8_t, 16>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  char text[36];
  char* at = text;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *at++ = '-';
    *at++ = kHex[b[i] >> 4];
    *at++ = kHex[b[i] & 0xf];
  }
  return std::string(text, sizeof text);
}

}  // namespace

Stamp uuid7_detail::next_stamp(Stamp last, int64_t unix_ms, uint64_t fresh_counter) {
  if (unix_ms > last.ms) return {unix_ms, fresh_counter};
  if (last.counter + 1 < kCounterLimit) return {last.ms, last.counter + 1};
  // Out of counter values in this millisecond: borrow the next one. At the
  // last representable millisecond there is nothing left to borrow.
  return {last.ms < kMaxStamp ? last.ms + 1 : last.ms, fresh_counter};
}

std::string new_uuid7_at(int64_t unix_ms) {
  const int64_t ms = unix_ms < 0 ? 0 : (unix_ms > kMaxStamp ? kMaxStamp : unix_ms);
  auto& rng = thread_rng();
  const uint64_t fresh_counter = rng() & kCounterStartMask;
  const uint32_t tail = static_cast<uint32_t>(rng());
  const Stamp s = advance_process_stamp(ms, fresh_counter);

  // 48-bit stamp | 4-bit version | 12 high counter bits
  const uint64_t hi = (static_cast<uint64_t>(s.ms) << 16) | (uint64_t{7} << 12) | (s.counter >> 30);
  // 2-bit variant | 30 low counter bits | 32 random bits
  const uint64_t lo = (uint64_t{2} << 62) | ((s.counter & ((uint64_t{1} << 30) - 1)) << 32) | tail;

  std::array<uint8_t, 16> bytes{};
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    bytes[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return format(bytes);
}

std::string new_uuid7() { return new_uuid7_at(now_unix_ms()); }

}  // namespace tarvon
