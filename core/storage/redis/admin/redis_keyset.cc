/*
 * Cuts one page out of a sorted set by one of three routes. Without a cursor it reads down from
 * the top score; with a cursor whose member still has a rank it reads the ranks below it;
 * otherwise it rebuilds the lost place from the cursor's score and member. Every route ends in
 * scored_members, which folds the flat reply into pairs.
 */
#include "core/storage/redis/admin/redis_keyset.h"

#include <algorithm>
#include <utility>

#include "core/base/text_forms.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_reads.h"

namespace tarvon {
namespace {

// A WITHSCORES reply: member, score, member, score, ...
Result<std::vector<ScoredMember>> scored_members(RedisLease& conn, const RedisCommand& command) {
  auto flat = read_members(conn, command);
  if (!flat) return fail(std::move(flat.error()));
  // An odd count would make the pairing loop read one element past the end.
  if (flat->size() % 2 != 0) return fail(CoreError::redis("unexpected reply: " + command.front() + " lost a score"));
  std::vector<ScoredMember> out;
  out.reserve(flat->size() / 2);
  for (size_t i = 0; i < flat->size(); i += 2) out.push_back({std::move((*flat)[i]), score_to_ms((*flat)[i + 1])});
  return out;
}

}  // namespace

Result<std::vector<ScoredMember>> page_sorted_set_after(RedisLease& conn, const std::string& key,
                                                        const std::optional<SortedSetCursor>& after, int64_t n) {
  if (n <= 0) return std::vector<ScoredMember>();
  const std::string count = format_i64_decimal(n);
  if (!after) return scored_members(conn, {"ZREVRANGEBYSCORE", key, "+inf", "-inf", "WITHSCORES", "LIMIT", "0", count});

  auto rank = conn.command({"ZREVRANK", key, after->member});
  if (!rank) return fail(redis_core_error(rank.error()));
  if (!rank->is_nil()) {
    auto r = rank->as_int();
    if (!r) return fail(redis_core_error(r.error()));
    const int64_t first = *r + 1;
    // ZREVRANGE includes both ends, so rank 4 with n = 3 reads ranks 5 to 7. The cursor's score
    // plays no part here: the member's current rank decides.
    const int64_t last = n > INT64_MAX - *r ? INT64_MAX : *r + n;
    return scored_members(conn, {"ZREVRANGE", key, format_i64_decimal(first), format_i64_decimal(last), "WITHSCORES"});
  }

  // The cursor's member is gone: the members tied with its score that sort
  // below it, then the lower scores.
  const std::string s = format_i64_decimal(after->score);
  auto tied = scored_members(conn, {"ZRANGEBYSCORE", key, s, s, "WITHSCORES"});
  if (!tied) return tied;
  std::vector<ScoredMember> page;
  for (auto it = tied->rbegin(); it != tied->rend(); ++it) {
    // The reply ascends, so the backward walk yields page order: with a, b, d tied and cursor c,
    // it keeps b, then a.
    if (it->member < after->member) page.push_back(std::move(*it));
  }
  if (static_cast<int64_t>(page.size()) >= n) {
    page.resize(static_cast<size_t>(n));
    return page;
  }
  const int64_t rest = n - static_cast<int64_t>(page.size());
  // The "(" excludes score s itself, whose members the tied read has already covered; rest is at
  // least 1 here.
  auto lower = scored_members(conn, {"ZREVRANGEBYSCORE", key, "(" + s, "-inf", "WITHSCORES", "LIMIT", "0",
                                     format_i64_decimal(rest)});
  if (!lower) return lower;
  for (ScoredMember& m : *lower) page.push_back(std::move(m));
  return page;
}

}  // namespace tarvon
