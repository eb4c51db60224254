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
#include <functional>
#include <optional>
#include <string>
#include <utility>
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

// The keyset walk of a listing: pages of `limit` members after `after`,
// each page's members handed to `keep`, which appends what it keeps to
// `kept` in page order. Ends once `limit` are kept (the list cut there), at
// a page shorter than `limit`, or after the first page unless `filtered`
// (then a page may keep fewer than it read, and the walk goes on).
template <class T>
Result<std::vector<T>> keep_sorted_set_after(
    RedisLease& conn, const std::string& key, std::optional<SortedSetCursor> after, int64_t limit, bool filtered,
    const std::function<Result<void>(const std::vector<std::string>& members, std::vector<T>& kept)>& keep) {
  std::vector<T> kept;
  for (;;) {
    auto page = page_sorted_set_after(conn, key, after, limit);
    if (!page) return fail(std::move(page.error()));
    std::vector<std::string> members;
    members.reserve(page->size());
    for (const ScoredMember& m : *page) members.push_back(m.member);
    if (auto taken = keep(members, kept); !taken) return fail(std::move(taken.error()));
    if (static_cast<int64_t>(kept.size()) >= limit) {
      kept.resize(static_cast<size_t>(limit));
      return kept;
    }
    if (!filtered || static_cast<int64_t>(page->size()) < limit) return kept;
    // The next page resumes at the last member's own score.
    after = SortedSetCursor{page->back().score, page->back().member};
  }
}

}  // namespace tarvon
