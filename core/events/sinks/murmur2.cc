/*
 * Folds the key into a 32-bit hash four bytes at a time, then the one to three left over, and
 * reduces that hash to a partition index.
 */
#include "core/events/sinks/murmur2.h"

namespace tarvon {

uint32_t murmur2(std::string_view key) {
  constexpr uint32_t seed = 0x9747b28c;
  constexpr uint32_t m = 0x5bd1e995;
  const auto* data = reinterpret_cast<const unsigned char*>(key.data());
  size_t len = key.size();
  uint32_t h = seed ^ static_cast<uint32_t>(len);
  while (len >= 4) {
    // Built byte by byte, so the word is little-endian on every host and the key needs no
    // alignment.
    uint32_t k = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                 static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    k *= m;
    k ^= k >> 24;
    k *= m;
    h = (h * m) ^ k;
    data += 4;
    len -= 4;
  }
  switch (len) {
    case 3:
      // Left-over bytes 01 02 03 fall through to xor in 0x030201 before the single multiply.
      h ^= static_cast<uint32_t>(data[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<uint32_t>(data[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= static_cast<uint32_t>(data[0]);
      h *= m;
      break;
    default:
      break;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

int32_t murmur2_partition(std::string_view key, int32_t partitions) {
  return static_cast<int32_t>((murmur2(key) & 0x7fffffffu) % static_cast<uint32_t>(partitions));
}

}  // namespace tarvon
