// Reading many job documents at once on Redis: the listings, the namespace
// statistics, the bulk cancellations and the retention passes read their
// candidates with MGET in chunks of kRedisReadChunk keys, so a listing over
// 100,000 jobs costs about 200 round trips instead of one GET per job.
//
// Every call runs on the caller's pooled connection, sends its commands one
// after another, and returns the first failure: CoreError::Redis for a failed
// command or an unexpected reply, CoreError::Json for a stored document that
// does not decode. A key without a document is never an error: it is skipped
// (or answered as none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/redis/redis_pool.h"
#include "core/records/job.h"
#include "core/storage/redis/redis_keys.h"

namespace tarvon {

inline constexpr size_t kRedisReadChunk = 500;

// Where a job document lives: "job:<id>" or "archived:<id>".
enum class JobShelf : uint8_t { Live, Archived };

// The documents at `keys`, in order, none for a missing one.
Result<std::vector<std::optional<std::string>>> read_documents(RedisLease& conn, const std::vector<std::string>& keys);

// `docs` (as read_documents answers) decoded by Record::deserialize, in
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
    auto record = Record::deserialize(*doc);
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

// One command whose reply is an integer (SCARD, SINTERCARD, ZCARD, ...).
Result<int64_t> read_integer(RedisLease& conn, const RedisCommand& command);

// A score as Redis writes it ("1500", "-inf", "1.5e+20") as whole
// milliseconds: saturated at the 64-bit bounds, NaN and unreadable text as 0.
int64_t score_to_ms(const std::string& text);

// The scan pattern that matches `prefix` literally followed by anything:
// the glob characters of the prefix escaped.
std::string literal_scan_pattern(const std::string& prefix);

}  // namespace tarvon
