// Kafka's default partitioner for keyed records: the 32-bit MurmurHash2 of
// the key with seed 0x9747b28c, its top bit cleared, modulo the partition
// count. A Kafka consumer (or any Kafka client) finds a job's events on the
// partition its own partitioner would choose for the job id.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvon {

uint32_t murmur2(std::string_view key);

// The partition of `key` among `partitions` (at least 1).
int32_t murmur2_partition(std::string_view key, int32_t partitions);

}  // namespace tarvon
