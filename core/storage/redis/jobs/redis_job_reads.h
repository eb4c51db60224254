// Reading many job documents at once on Redis: the listings, the namespace
// statistics, the bulk cancellations and the retention passes read their
// candidates with MGET in chunks of kRedisReadChunk keys, so a listing over
// 100,000 jobs costs about 200 round trips instead of one GET per job. The
// passes over a sorted index share their paging here too: ZSCAN pages, the
// step of a one-time index backfill, and the pages of a row cap.
//
// Every call runs on the caller's pooled connection, sends its commands one
// after another, and returns the first failure: CoreError::Redis for a failed
// command or an unexpected reply, CoreError::Json for a stored document that
// does not decode. A key without a document is never an error: it is skipped
// (or answered as none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/redis/redis_pool.h"
#include "core/records/job.h"
#include "core/storage/redis/keys/redis_keys.h"

namespace tarvon {

inline constexpr size_t kRedisReadChunk = 500;

// Where a job document lives: "job:<id>" or "archived:<id>".
enum class JobShelf : uint8_t { Live, Archived };

// The documents (or any string values) at `keys`, in order, none for a
// missing one.
Result<std::vector<std::optional<std::string>>> read_documents(RedisLease& conn, const std::vector<std::string>& keys);
// The same in two halves, for a caller that sends the reads in a pipeline
// of its own: the commands read_documents sends (none for no keys), and
// the documents from their replies (`replies` holds one per command).
std::vector<RedisCommand> document_reads(const std::vector<std::string>& keys);
Result<std::vector<std::optional<std::string>>> take_documents(std::span<const RedisCommand> mgets,
                                                               std::span<const RedisReply> replies);

// `docs` (as read_documents answers) decoded by read_record<Record>, in
// order: none for a missing document and, when `lenient`, for one that does
// not decode; otherwise such a document fails the read with its error.
template <typename Record>
Result<std::vector<std::optional<Record>>> decode_documents(std::vector<std::optional<std::string>>& docs,
                                                             bool lenient) {
  std::vector<std::optional<Record>> out;
  out.reserve(docs.size());
  for (auto& doc : docs) {
    if (!doc) {
      out.emplace_back();
      continue;
    }
    auto record = read_record<Record>(*doc);
    if (!record) {
      if (!lenient) return fail(std::move(record.error()));
      out.emplace_back();
      continue;
    }
    out.emplace_back(std::move(*record));
  }
  return out;
}

// The jobs of `ids` on `shelf`, in order of `ids`, missing documents
// skipped. An archived job reads as get_job reads it: no debounce key, no
// has_deps. `summary` empties the payload and drops the result (the form
// every listing returns).
Result<std::vector<Job>> read_jobs(RedisLease& conn, const RedisKeys& keys, const std::vector<std::string>& ids,
                                   JobShelf shelf, bool summary);

// Decodes one document read from `shelf` as read_jobs does.
Result<Job> decode_job_document(const std::string& document, JobShelf shelf, bool summary);

// The elements of an array reply as texts.
std::vector<std::string> reply_members(const ReplyView& list);

// One command whose reply is an array of texts (SMEMBERS, ZRANGE, ...).
Result<std::vector<std::string>> read_members(RedisLease& conn, const RedisCommand& command);

// The (field, value) pairs of the hash at `key`, in the server's order;
// none for a missing key. A reply that is not a list is CoreError::Redis
// "unexpected reply: HGETALL answered no list".
Result<std::vector<std::pair<std::string, std::string>>> read_hash_pairs(RedisLease& conn, const std::string& key);

// One command whose reply is an integer (SCARD, SINTERCARD, ZCARD, ...).
Result<int64_t> read_integer(RedisLease& conn, const RedisCommand& command);

// Every page of a SCAN-family command, to the end of the scan: `command` is
// the whole command with a place for the cursor (after the name for SCAN,
// after the key for SSCAN, HSCAN and ZSCAN), which the walk fills from "0"
// page by page. Each page's elements go to `page` as texts (keys, members,
// or a ZSCAN's member, score, member, ...); its failure ends the walk. A
// reply that is not a cursor and a list is CoreError::Redis "unexpected
// reply: <command> answered no cursor and list". A member may come twice,
// as SCAN promises no better.
Result<void> scan_pages(RedisLease& conn, RedisCommand command,
                        const std::function<Result<void>(std::vector<std::string> elements)>& page);

// A page of SSCAN over the set `key` from `cursor`, which it moves to the
// next page ("0" once the scan is over): about kRedisReadChunk members.
Result<std::vector<std::string>> sscan_page(RedisLease& conn, const std::string& key, std::string& cursor);

// A page of a sorted set's members with their scores, in the same order.
struct SortedSetPage {
  std::vector<std::string> members;
  std::vector<std::string> scores;
};

// A page of ZSCAN over the sorted set `key` from `cursor`, which it moves
// to the next page ("0" once the scan is over): about kRedisReadChunk
// members.
Result<SortedSetPage> zscan_page(RedisLease& conn, const std::string& key, std::string& cursor);

// Every ZSCAN page of the sorted set `key`, to the end of the scan; a
// failure of `page` ends the walk.
Result<void> zscan_pages(RedisLease& conn, const std::string& key,
                         const std::function<Result<void>(const SortedSetPage& page)>& page);

// The index writes of one backfill page: for the members `ids` of the
// scanned set (with their `scores` there), what to add to `writes`.
using BackfillPageWrites = std::function<Result<void>(
    const std::vector<std::string>& ids, const std::vector<std::string>& scores, std::vector<RedisCommand>& writes)>;

// One step of a one-time backfill of an index from the sorted set `source`,
// resumable across calls: nothing once `marker` is set; else one ZSCAN page
// from the cursor kept at `cursor_key` ("0" before the first), and in one
// pipeline the page's index writes and the next cursor, or, at the end of
// the scan, the marker. A kept cursor that is not a number fails the step
// (CoreError::Redis) and writes nothing.
Result<void> backfill_step(RedisLease& conn, const std::string& source, const std::string& marker,
                           const std::string& cursor_key, const BackfillPageWrites& page_writes);

// The row cap of a sorted index: its oldest members beyond the newest `cap`
// (a negative cap keeps none), a page of them at a time from the start of
// the index, each page handed to `trim`, which deletes its members or drops
// their entries so that the next page starts past them, and answers how
// many records it deleted. Pages as purge_in_batches_limited does
// (purge_loop.h). The sum of `trim`'s answers.
Result<uint64_t> trim_sorted_index(RedisLease& conn, const std::string& index, int64_t cap,
                                   const std::function<Result<uint64_t>(const std::vector<std::string>& ids)>& trim);

// A score as Redis writes it ("1500", "-inf", "1.5e+20") as whole
// milliseconds: saturated at the 64-bit bounds, NaN and unreadable text as 0.
int64_t score_to_ms(const std::string& text);

// The scan pattern that matches `prefix` literally followed by anything:
// the glob characters of the prefix escaped.
std::string literal_scan_pattern(const std::string& prefix);

}  // namespace tarvon
