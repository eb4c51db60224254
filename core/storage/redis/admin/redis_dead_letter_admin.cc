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
#include <map>
#include <utility>

#include "core/base/clock.h"
#include "core/base/text_forms.h"
#include "core/storage/purge_loop.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/outcome/redis_dead_letter.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
#include "core/storage/redis/admin/redis_keyset.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_write_step.h"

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
  return decode_documents<DeadJobEntry>(*docs, lenient);
}

bool dead_in_scope(const DeadJobEntry& e, const OptNs& ns) { return !ns || e.ns == ns; }

// Newest first through all of dlq:all, a chunk at a time: the entries
// `keep` accepts, after the first `offset` of them, at most `limit`.
Result<Entries> walk_newest(RedisLease& conn, const RedisKeys& k, int64_t limit, int64_t offset,
                            const std::function<bool(const DeadJobEntry&)>& keep) {
  if (limit < 1) return Entries();
  const int64_t skip = std::max<int64_t>(offset, 0);
  const int64_t wanted = sat_add(skip, limit);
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

// One deletion step of entries, run as one MULTI/EXEC. It counts an entry
// only when its own step took it out of "dlq:all", so purges running at
// once never count one entry twice. The step's commands are gathered by
// key: one DEL of every document, and one removal per index with every
// member it loses, so that a step of 500 entries is a few commands, not
// three or four per entry.
class DeadLetterDeletion {
 public:
  explicit DeadLetterDeletion(const RedisKeys& k) : k_(k), all_(k.dead_letters_all()) {}

  // A readable entry, with everything it is indexed by.
  void entry(const std::string& id, const DeadJobEntry& e) {
    std::vector<RedisCommand> own;
    append_dead_letter_delete(k_, own, id, e);
    for (RedisCommand& c : own) {
      if (c.size() == 2 && c[0] == "DEL") {
        documents_.push_back(std::move(c[1]));
      } else if (c.size() == 3 && c[0] == "ZREM" && c[1] == all_) {
        counted_.push_back(std::move(c[2]));
      } else if (c.size() == 3) {
        removal(std::move(c[0]), std::move(c[1]), std::move(c[2]));
      } else {
        others_.push_back(std::move(c));
      }
    }
  }
  // An id whose document is missing or unreadable: its document (if any)
  // and its dlq:all entry, and `also` (another index) when given.
  void bare(const std::string& id, const std::optional<std::string>& also, bool count) {
    documents_.push_back(k_.dead_letter(id));
    if (count) {
      counted_.push_back(id);
    } else {
      removal("ZREM", all_, id);
    }
    if (also) removal("ZREM", *also, id);
  }
  // An index entry alone, not counted.
  void index_entry(const std::string& index, const std::string& id) { removal("ZREM", index, id); }

  Result<uint64_t> run(const RedisStorage& store, RedisLease& conn) {
    std::vector<RedisCommand> tx;
    if (!counted_.empty()) {
      RedisCommand c = {"ZREM", all_};
      c.insert(c.end(), counted_.begin(), counted_.end());
      tx.push_back(std::move(c));
    }
    if (!documents_.empty()) {
      RedisCommand c = {"DEL"};
      c.insert(c.end(), documents_.begin(), documents_.end());
      tx.push_back(std::move(c));
    }
    for (auto& [key, members] : removals_) {
      RedisCommand c = {key.first, key.second};
      c.insert(c.end(), members.begin(), members.end());
      tx.push_back(std::move(c));
    }
    for (RedisCommand& c : others_) tx.push_back(std::move(c));
    if (tx.empty()) return 0;
    auto exec = run_multi(store, conn, tx, {});
    if (!exec) return fail(std::move(exec.error()));
    if (!*exec || !(*exec)->is_array() || (*exec)->size() != tx.size()) {
      return fail(CoreError::redis("unexpected reply: the dead-letter purge step answered another count"));
    }
    if (counted_.empty()) return 0;
    return static_cast<uint64_t>(std::max<long long>((*exec)->at(0).integer(), 0));
  }

 private:
  void removal(std::string command, std::string key, std::string member) {
    removals_[{std::move(command), std::move(key)}].push_back(std::move(member));
  }

  const RedisKeys& k_;
  const std::string all_;
  std::vector<std::string> counted_;
  std::vector<std::string> documents_;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> removals_;
  std::vector<RedisCommand> others_;
};

// The raw documents of `ids` with their decoded entries (none when missing
// or unreadable), and whether each had a document.
struct DeadDocs {
  std::vector<std::optional<DeadJobEntry>> entries;
  std::vector<bool> present;
};

Result<DeadDocs> read_dead_docs(RedisLease& conn, const RedisKeys& k, const std::vector<std::string>& ids) {
  auto docs = read_documents(conn, k.dead_letter_keys(ids));
  if (!docs) return fail(std::move(docs.error()));
  DeadDocs out;
  for (auto& doc : *docs) {
    out.present.push_back(doc.has_value());
    if (!doc) {
      out.entries.emplace_back();
      continue;
    }
    auto e = read_record<DeadJobEntry>(*doc);
    out.entries.push_back(e ? std::optional<DeadJobEntry>(std::move(*e)) : std::nullopt);
  }
  return out;
}

// One page of the one-time backfill of the dead-letter namespace indexes.
Result<void> backfill_dead_namespaces(const RedisStorage& store, RedisLease& conn) {
  const RedisKeys& k = store.keys();
  auto index_page = [&](const std::vector<std::string>& ids, const std::vector<std::string>&,
                        std::vector<RedisCommand>& writes) -> Result<void> {
    auto docs = read_dead_docs(conn, k, ids);
    if (!docs) return fail(std::move(docs.error()));
    for (size_t i = 0; i < ids.size(); ++i) {
      if (const auto& e = docs->entries[i]) {
        writes.push_back({"ZADD", k.dead_letter_namespace_key(e->ns), format_i64_decimal(e->failed_at), ids[i]});
      }
    }
    return {};
  };
  return backfill_step(conn, k.dead_letters_all(), k.make_key({"dlq", "by_ns", "backfilled"}),
                       k.make_key({"dlq", "by_ns", "cursor"}), index_page);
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
  std::optional<SortedSetCursor> at;
  if (cursor) at = SortedSetCursor{cursor->failed_at, cursor->id};
  return keep_sorted_set_after<DeadJobSummary>(
      *conn, keys_.dead_letters_all(), at, limit, queue || task_name || ns,
      [&](const std::vector<std::string>& ids, Entries& kept) -> Result<void> {
        auto entries = read_entries(*conn, keys_, ids, false);
        if (!entries) return fail(std::move(entries.error()));
        for (auto& e : *entries) {
          if (!e || !dead_in_scope(*e, ns) || (queue && e->queue != *queue) ||
              (task_name && e->task_name != *task_name)) {
            continue;
          }
          kept.push_back(summary_of(std::move(*e)));
        }
        return {};
      });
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
  auto walked = zscan_pages(*conn, keys_.dead_letters_all(), [&](const SortedSetPage& page) -> Result<void> {
    auto entries = read_entries(*conn, keys_, page.members, true);
    if (!entries) return fail(std::move(entries.error()));
    for (const auto& e : *entries) {
      if (e && dead_letter_due(*e, cutoff, now)) ++due;
    }
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  return due;
}

// Entries failed strictly before the cutoff, 500 ids per step. Without a
// namespace every one goes, an id without a readable document by its bare
// keys; with one, only readable entries of it, and every other id is
// stepped over by the offset of the next page.
Result<uint64_t> RedisStorage::purge_dead(int64_t cutoff, const OptNs& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  uint64_t deleted = 0;
  int64_t stepped_over = 0;
  auto swept = purge_in_batches([&]() -> Result<uint64_t> {
    auto ids = read_members(*conn, {"ZRANGEBYSCORE", keys_.dead_letters_all(), "-inf", "(" + format_i64_decimal(cutoff),
                                    "LIMIT", format_i64_decimal(stepped_over), format_i64_decimal(kPurgeBatchRows)});
    if (!ids) return fail(std::move(ids.error()));
    auto docs = read_dead_docs(*conn, keys_, *ids);
    if (!docs) return fail(std::move(docs.error()));
    DeadLetterDeletion step(keys_);
    for (size_t i = 0; i < ids->size(); ++i) {
      const auto& e = docs->entries[i];
      if (e && dead_in_scope(*e, ns)) {
        step.entry((*ids)[i], *e);
      } else if (!ns) {
        step.bare((*ids)[i], std::nullopt, true);
      } else {
        ++stepped_over;
      }
    }
    auto n = step.run(*this, *conn);
    if (!n) return fail(std::move(n.error()));
    deleted += *n;
    return ids->size();
  });
  if (!swept) return fail(std::move(swept.error()));
  return deleted;
}

// Walks dlq:all oldest first, kDeadTaskPage entries a page (never the
// whole index in one reply; the page's documents in one pipeline), and
// deletes the page's entries of the task in steps of kPurgeBatchRows; the
// entries of other tasks (or namespaces) are stepped over by the offset of
// the next page. Its memory and each step follow a page, not the backlog,
// and the entries go from the head of the index, where each removal finds
// its place at once.
Result<uint64_t> RedisStorage::purge_dead_by_task(const std::string& task_name, const OptNs& ns) const {
  constexpr int64_t kDeadTaskPage = 4 * kPurgeBatchRows;
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  uint64_t deleted = 0;
  int64_t stepped_over = 0;
  for (;;) {
    auto ids = read_members(*conn, {"ZRANGE", keys_.dead_letters_all(), format_i64_decimal(stepped_over),
                                    format_i64_decimal(stepped_over + kDeadTaskPage - 1)});
    if (!ids) return fail(std::move(ids.error()));
    auto entries = read_entries(*conn, keys_, *ids, false);
    if (!entries) return fail(std::move(entries.error()));
    for (size_t from = 0; from < ids->size(); from += static_cast<size_t>(kPurgeBatchRows)) {
      const size_t to = std::min(ids->size(), from + static_cast<size_t>(kPurgeBatchRows));
      DeadLetterDeletion step(keys_);
      for (size_t i = from; i < to; ++i) {
        const auto& e = (*entries)[i];
        if (e && e->task_name == task_name && dead_in_scope(*e, ns)) {
          step.entry((*ids)[i], *e);
        } else {
          ++stepped_over;
        }
      }
      auto n = step.run(*this, *conn);
      if (!n) return fail(std::move(n.error()));
      deleted += *n;
    }
    if (static_cast<int64_t>(ids->size()) < kDeadTaskPage) return deleted;
  }
}

Result<uint64_t> RedisStorage::purge_dead_with_ttl(std::optional<int64_t> cutoff) const {
  const int64_t now = now_unix_ms();
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  uint64_t deleted = 0;
  auto walked = zscan_pages(*conn, keys_.dead_letters_all(), [&](const SortedSetPage& page) -> Result<void> {
    const std::vector<std::string>& ids = page.members;
    auto docs = read_dead_docs(*conn, keys_, ids);
    if (!docs) return fail(std::move(docs.error()));
    DeadLetterDeletion step(keys_);
    for (size_t i = 0; i < ids.size(); ++i) {
      const auto& e = docs->entries[i];
      if (e && dead_letter_due(*e, cutoff, now)) step.entry(ids[i], *e);
    }
    auto n = step.run(*this, *conn);
    if (!n) return fail(std::move(n.error()));
    deleted += *n;
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  return deleted;
}

Result<uint64_t> RedisStorage::trim_dead_over(const OptNs& ns, int64_t cap) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  if (auto r = backfill_dead_namespaces(*this, *conn); !r) return fail(std::move(r.error()));
  const std::string index = keys_.dead_letter_namespace_key(ns);
  return trim_sorted_index(*conn, index, cap, [&](const std::vector<std::string>& ids) -> Result<uint64_t> {
    auto docs = read_dead_docs(*conn, keys_, ids);
    if (!docs) return fail(std::move(docs.error()));
    DeadLetterDeletion step(keys_);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (const auto& e = docs->entries[i]) {
        step.entry(ids[i], *e);
      } else if (docs->present[i]) {
        step.bare(ids[i], index, true);
      } else {
        step.index_entry(index, ids[i]);
      }
    }
    return step.run(*this, *conn);
  });
}

}  // namespace tarvon
