// Dead-letter listings, the auto-retry candidates, the purges, the row cap
// and the dry run's count on Redis, over the entries the dead-letter store
// writes ("dlq:<id>", indexed by failed_at in "dlq:all" and
// "dlq:by_ns:<ns>").
//
// Listings run newest first (failed_at, then id, both descending); the
// offset listings of one namespace or task read the index a chunk at a time
// until offset + limit entries matched; documents are read with MGET. A
// listed entry carries no payload, job_metadata or enqueued_by, and shed
// reads false. A stored entry that does not decode fails a listing, while
// the auto-retry list, the purges and the count skip it (the trim deletes
// it).
//
// An entry's own lifetime has run out when failed_at + result_ttl_ms lies
// strictly before now (a sum past the 64-bit range never does); an entry
// without one is due when a cutoff is given and it failed strictly before.
#include <algorithm>
#include <functional>
#include <utility>

#include "core/base/text_forms.h"
#include "core/storage/redis/job_document.h"
#include "core/storage/redis/redis_job_reads.h"
#include "core/storage/redis/redis_keyset.h"
#include "core/storage/redis/redis_storage.h"

namespace tarvon {
namespace {

using OptNs = std::optional<std::string>;
using Entries = std::vector<DeadJobSummary>;

DeadJobSummary summary_of(DeadJobEntry e) {
  e.payload.clear();
  e.job_metadata.reset();
  e.enqueued_by.reset();
  e.shed = false;
  return e;
}

// The entries of `ids`, in order, none where missing or (when `lenient`)
// undecodable; an undecodable one fails the read otherwise.
Result<std::vector<std::optional<DeadJobEntry>>> read_entries(RedisLease& conn, const RedisKeys& k,
                                                              const std::vector<std::string>& ids, bool lenient) {
  auto docs = read_documents(conn, k.dead_letter_keys(ids));
  if (!docs) return fail(std::move(docs.error()));
  std::vector<std::optional<DeadJobEntry>> out;
  out.reserve(ids.size());
  for (auto& doc : *docs) {
    if (!doc) {
      out.emplace_back();
      continue;
    }
    auto entry = DeadJobEntry::deserialize(*doc);
    if (!entry) {
      if (!lenient) return fail(std::move(entry.error()));
      out.emplace_back();
      continue;
    }
    out.emplace_back(std::move(*entry));
  }
  return out;
}

bool dead_in_scope(const DeadJobEntry& e, const OptNs& ns) { return !ns || e.ns == ns; }

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? INT64_MAX : s;
}

// Newest first through all of dlq:all, a chunk at a time: the entries
// `keep` accepts, after the first `offset` of them, at most `limit`.
Result<Entries> walk_newest(RedisLease& conn, const RedisKeys& k, int64_t limit, int64_t offset,
                            const std::function<bool(const DeadJobEntry&)>& keep) {
  if (limit < 1) return Entries();
  const int64_t skip = std::max<int64_t>(offset, 0);
  const int64_t wanted = saturating_add(skip, limit);
  Entries kept;
  const auto chunk = static_cast<int64_t>(kRedisReadChunk);
  for (int64_t start = 0;; start += chunk) {
    auto ids = read_members(conn, {"ZREVRANGE", k.dead_letters_all(), format_i64_decimal(start),
                                   format_i64_decimal(start + chunk - 1)});
    if (!ids) return fail(std::move(ids.error()));
    auto entries = read_entries(conn, k, *ids, false);
    if (!entries) return fail(std::move(entries.error()));
    for (auto& e : *entries) {
      if (!e || !keep(*e)) continue;
      kept.push_back(summary_of(std::move(*e)));
      if (static_cast<int64_t>(kept.size()) >= wanted) break;
    }
    if (static_cast<int64_t>(kept.size()) >= wanted || static_cast<int64_t>(ids->size()) < chunk) break;
  }
  if (static_cast<int64_t>(kept.size()) <= skip) return Entries();
  return Entries(std::make_move_iterator(kept.begin() + skip), std::make_move_iterator(kept.end()));
}

}  // namespace

bool dead_letter_due(const DeadJobEntry& e, const std::optional<int64_t>& cutoff, int64_t now) {
  if (e.result_ttl_ms) {
    int64_t end = 0;
    return !__builtin_add_overflow(e.failed_at, *e.result_ttl_ms, &end) && end < now;
  }
  return cutoff && e.failed_at < *cutoff;
}

Result<Entries> RedisStorage::dead_letters(int64_t limit, int64_t offset, const OptNs& ns) const {
  if (limit < 1) return Entries();
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  if (ns) return walk_newest(*conn, keys_, limit, offset, [&](const DeadJobEntry& e) { return e.ns == ns; });
  auto ids = read_members(*conn, {"ZREVRANGEBYSCORE", keys_.dead_letters_all(), "+inf", "-inf", "LIMIT",
                                  format_i64_decimal(std::max<int64_t>(offset, 0)), format_i64_decimal(limit)});
  if (!ids) return fail(std::move(ids.error()));
  auto entries = read_entries(*conn, keys_, *ids, false);
  if (!entries) return fail(std::move(entries.error()));
  Entries out;
  for (auto& e : *entries) {
    if (e) out.push_back(summary_of(std::move(*e)));
  }
  return out;
}

Result<Entries> RedisStorage::dead_letters_by_task(const std::string& task_name, int64_t limit, int64_t offset,
                                                   const OptNs& ns) const {
  if (limit < 1) return Entries();
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  return walk_newest(*conn, keys_, limit, offset,
                     [&](const DeadJobEntry& e) { return e.task_name == task_name && dead_in_scope(e, ns); });
}

Result<Entries> RedisStorage::dead_letters_after(const OptNs& queue, const OptNs& task_name, int64_t limit,
                                                 const std::optional<DeadLetterCursor>& cursor, const OptNs& ns) const {
  if (limit < 1) return Entries();
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const bool filtered = queue || task_name || ns;
  std::optional<SortedSetCursor> at;
  if (cursor) at = SortedSetCursor{cursor->failed_at, cursor->id};
  Entries kept;
  for (;;) {
    auto page = page_sorted_set_after(*conn, keys_.dead_letters_all(), at, limit);
    if (!page) return fail(std::move(page.error()));
    std::vector<std::string> ids;
    for (const ScoredMember& m : *page) ids.push_back(m.member);
    auto entries = read_entries(*conn, keys_, ids, false);
    if (!entries) return fail(std::move(entries.error()));
    for (auto& e : *entries) {
      if (!e || !dead_in_scope(*e, ns) || (queue && e->queue != *queue) || (task_name && e->task_name != *task_name)) {
        continue;
      }
      kept.push_back(summary_of(std::move(*e)));
      if (static_cast<int64_t>(kept.size()) == limit) return kept;
    }
    if (!filtered || static_cast<int64_t>(page->size()) < limit) return kept;
    at = SortedSetCursor{page->back().score, page->back().member};
  }
}

Result<Entries> RedisStorage::list_dead_for_auto_retry(int64_t cutoff, int32_t max_retries, const OptNs& ns,
                                                       const std::vector<std::string>& queues, int64_t limit) const {
  if (queues.empty() || limit < 1) return Entries();
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  Entries kept;
  const auto chunk = static_cast<int64_t>(kRedisReadChunk);
  for (int64_t offset = 0;; offset += chunk) {
    auto ids = read_members(*conn, {"ZRANGEBYSCORE", keys_.dead_letters_all(), "-inf", format_i64_decimal(cutoff),
                                    "LIMIT", format_i64_decimal(offset), format_i64_decimal(chunk)});
    if (!ids) return fail(std::move(ids.error()));
    auto entries = read_entries(*conn, keys_, *ids, true);
    if (!entries) return fail(std::move(entries.error()));
    for (auto& e : *entries) {
      if (!e || e->shed || e->dlq_retry_count >= max_retries || e->ns != ns) continue;
      if (std::find(queues.begin(), queues.end(), e->queue) == queues.end()) continue;
      kept.push_back(summary_of(std::move(*e)));
      if (static_cast<int64_t>(kept.size()) == limit) return kept;
    }
    if (static_cast<int64_t>(ids->size()) < chunk) return kept;
  }
}

Result<uint64_t> RedisStorage::count_dead_older_than(std::optional<int64_t> cutoff, int64_t now) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  uint64_t due = 0;
  std::string cursor = "0";
  do {
    auto page = conn->command({"ZSCAN", keys_.dead_letters_all(), cursor, "COUNT", std::to_string(kRedisReadChunk)});
    if (!page) return fail(redis_core_error(page.error()));
    if (!page->is_array() || page->size() != 2 || !page->at(1).is_array()) {
      return fail(CoreError::redis("unexpected reply: ZSCAN answered no cursor and members"));
    }
    cursor = std::string(page->at(0).text());
    const std::vector<std::string> flat = reply_members(page->at(1));
    std::vector<std::string> ids;
    for (size_t i = 0; i < flat.size(); i += 2) ids.push_back(flat[i]);
    auto entries = read_entries(*conn, keys_, ids, true);
    if (!entries) return fail(std::move(entries.error()));
    for (const auto& e : *entries) {
      if (e && dead_letter_due(*e, cutoff, now)) ++due;
    }
  } while (cursor != "0");
  return due;
}

}  // namespace tarvon
