/*
 * Fetches stored documents and lists from Redis and turns the replies into strings, integers and
 * decoded jobs. read_jobs builds one key per id, passes the keys to read_documents and runs each
 * document found through decode_job_document. Nothing is kept between calls, and a failure
 * discards whatever the call had gathered so far.
 */
#include "core/storage/redis/redis_job_reads.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/storage/redis/job_document.h"

namespace tarvon {

Result<std::vector<std::optional<std::string>>> read_documents(RedisLease& conn, const std::vector<std::string>& keys) {
  std::vector<std::optional<std::string>> out;
  out.reserve(keys.size());
  // 1200 keys go out as 500, 500 and 200. An empty key list sends nothing, which matters because
  // Redis rejects MGET without keys.
  for (size_t from = 0; from < keys.size(); from += kRedisReadChunk) {
    const size_t to = std::min(keys.size(), from + kRedisReadChunk);
    RedisCommand mget = {"MGET"};
    mget.insert(mget.end(), keys.begin() + static_cast<std::ptrdiff_t>(from),
                keys.begin() + static_cast<std::ptrdiff_t>(to));
    auto reply = conn.command(mget);
    if (!reply) return fail(redis_core_error(reply.error()));
    // Result i belongs to keys[i], so a reply of another length would pair later documents with
    // the wrong keys.
    if (!reply->is_array() || reply->size() != to - from) {
      return fail(CoreError::redis("unexpected reply: MGET answered another count"));
    }
    for (size_t i = 0; i < reply->size(); ++i) {
      auto doc = reply->at(i).as_opt_string();
      if (!doc) return fail(redis_core_error(doc.error()));
      out.push_back(std::move(*doc));
    }
  }
  return out;
}

Result<Job> decode_job_document(const std::string& document, JobShelf shelf, bool summary) {
  auto job = Job::deserialize(document);
  if (!job) return fail(std::move(job.error()));
  if (shelf == JobShelf::Archived) {
    job->debounce_key.reset();
    job->has_deps = false;
  }
  if (summary) {
    job->payload.clear();
    job->result.reset();
  }
  return std::move(*job);
}

Result<std::vector<Job>> read_jobs(RedisLease& conn, const RedisKeys& keys, const std::vector<std::string>& ids,
                                   JobShelf shelf, bool summary) {
  std::vector<std::string> doc_keys;
  doc_keys.reserve(ids.size());
  for (const std::string& id : ids) doc_keys.push_back(shelf == JobShelf::Live ? keys.job(id) : keys.archived(id));
  auto docs = read_documents(conn, doc_keys);
  if (!docs) return fail(std::move(docs.error()));
  std::vector<Job> out;
  out.reserve(docs->size());
  for (const auto& doc : *docs) {
    // The result can be shorter than ids, so a caller must match jobs by their id, not by index.
    if (!doc) continue;
    auto job = decode_job_document(*doc, shelf, summary);
    if (!job) return fail(std::move(job.error()));
    out.push_back(std::move(*job));
  }
  return out;
}

// The caller must have checked that the reply is an array. The texts are copied, so they outlive
// the reply.
std::vector<std::string> reply_members(const ReplyView& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) out.emplace_back(list.at(i).text());
  return out;
}

Result<std::vector<std::string>> read_members(RedisLease& conn, const RedisCommand& command) {
  auto reply = conn.command(command);
  if (!reply) return fail(redis_core_error(reply.error()));
  if (!reply->is_array()) return fail(CoreError::redis("unexpected reply: " + command.front() + " answered no list"));
  return reply_members(*reply);
}

Result<int64_t> read_integer(RedisLease& conn, const RedisCommand& command) {
  auto reply = conn.command(command);
  if (!reply) return fail(redis_core_error(reply.error()));
  auto n = reply->as_int();
  if (!n) return fail(redis_core_error(n.error()));
  return *n;
}

int64_t score_to_ms(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod leaves end at the start when it parses nothing. It does accept "inf" and "-inf", which
  // saturate below.
  if (end == text.c_str() || std::isnan(v)) return 0;
  // 2^63 as a double: every value at or above it saturates.
  constexpr double kTop = 9223372036854775808.0;
  // Both bounds are tested before the cast, since converting an out-of-range double to an integer
  // is undefined. The cast drops fractions: "1500.9" gives 1500.
  if (v >= kTop) return std::numeric_limits<int64_t>::max();
  if (v <= -kTop) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

std::string literal_scan_pattern(const std::string& prefix) {
  std::string out;
  out.reserve(prefix.size() + 2);
  for (char c : prefix) {
    // The backslash is escaped too, or it would escape the character after it. The prefix a*b
    // becomes a\*b*, where only the last star is a wildcard.
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  out += '*';
  return out;
}

}  // namespace tarvon
