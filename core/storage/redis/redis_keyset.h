// Keyset paging over a Redis sorted set, newest first: the archived-job and
// dead-letter listings ask page_sorted_set_after for the members of one page
// and then read and filter the documents themselves.
//
// Page order is descending score, equal scores in descending byte order of
// the member (the order of ZREVRANGE). The cursor is the (score, member) of
// the last entry the caller has seen. While that member is still in the set
// the page starts right after its rank; once it is gone, the page starts
// right after the place where it stood: the members of its score that sort
// below it, then the members of lower scores. Deleting entries between two
// pages therefore neither skips nor repeats any.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/redis/redis_pool.h"

namespace tarvon {

struct ScoredMember {
  std::string member;
  int64_t score = 0;  // whole milliseconds, saturated (score_to_ms)
};

struct SortedSetCursor {
  int64_t score = 0;
  std::string member;
};

// At most `n` members of the set at `key` (full key) after `after`, in page
// order, with their scores. n <= 0 gives an empty page without a command.
// CoreError::Redis when a command fails; nothing is written.
Result<std::vector<ScoredMember>> page_sorted_set_after(RedisLease& conn, const std::string& key,
                                                        const std::optional<SortedSetCursor>& after, int64_t n);

}  // namespace tarvon
