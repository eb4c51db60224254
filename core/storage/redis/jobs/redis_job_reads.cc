/*
 * Reads job documents and index pages from Redis in bounded portions and turns replies into typed
 * values. Document reads go from keys to MGET chunks, through one pipeline, back into a list in
 * key order, which read_jobs then decodes. The paging functions share scan_step, which writes the
 * next cursor back into the command, so a walk continues by sending the same command again.
 * backfill_step and trim_sorted_index build on these pages to fill or shorten an index. No state
 * is held here between calls: cursors live with the caller or, for a backfill, in Redis.
 */
#include "core/storage/redis/jobs/redis_job_reads.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <utility>

#include "core/base/text_forms.h"
#include "core/storage/purge_loop.h"
#include "core/storage/redis/jobs/job_document.h"

namespace tarvon {

std::vector<RedisCommand> document_reads(const std::vector<std::string>& keys) {
  // One MGET per chunk, every chunk in one pipeline: a round trip for the
  // whole list, while no reply holds more than a chunk.
  std::vector<RedisCommand> mgets;
  // With 1,200 keys and chunks of 500 this makes three commands, of 500, 500 and 200 keys. An
  // empty list makes none.
  for (size_t from = 0; from < keys.size(); from += kRedisReadChunk) {
    const size_t to = std::min(keys.size(), from + kRedisReadChunk);
    RedisCommand mget = {"MGET"};
    mget.insert(mget.end(), keys.begin() + static_cast<std::ptrdiff_t>(from),
                keys.begin() + static_cast<std::ptrdiff_t>(to));
    mgets.push_back(std::move(mget));
  }
  return mgets;
}

Result<std::vector<std::optional<std::string>>> read_documents(RedisLease& conn, const std::vector<std::string>& keys) {
  const std::vector<RedisCommand> mgets = document_reads(keys);
  // No keys means no commands, so the answer is given without a round trip.
  if (mgets.empty()) return std::vector<std::optional<std::string>>();
  auto replies = conn.pipeline(mgets);
  if (!replies) return fail(redis_core_error(replies.error()));
  return take_documents(mgets, *replies);
}

Result<std::vector<std::optional<std::string>>> take_documents(std::span<const RedisCommand> mgets,
                                                               std::span<const RedisReply> replies) {
  std::vector<std::optional<std::string>> out;
  for (size_t c = 0; c < mgets.size(); ++c) {
    const RedisReply& reply = replies[c];
    if (auto refused = reply.check(); !refused) return fail(redis_core_error(refused.error()));
    // The command's size less one, for the name MGET, is the number of keys asked. A reply of
    // another length would shift each later document onto the wrong key, so it fails the read.
    if (!reply.is_array() || reply.size() != mgets[c].size() - 1) {
      return fail(CoreError::redis("unexpected reply: MGET answered another count"));
    }
    for (size_t i = 0; i < reply.size(); ++i) {
      auto doc = reply.at(i).as_opt_string();
      if (!doc) return fail(redis_core_error(doc.error()));
      out.push_back(std::move(*doc));
    }
  }
  return out;
}

Result<Job> decode_job_document(const std::string& document, JobShelf shelf, bool summary) {
  auto job = read_record<Job>(document);
  if (!job) return fail(std::move(job.error()));
  // These two fields are cleared on reading, whatever the stored text holds, so an archived job
  // looks the same as the one end_live_job returns.
  if (shelf == JobShelf::Archived) {
    job->debounce_key.reset();
    job->has_deps = false;
  }
  // Cleared after decoding, so a summary still reads and parses the whole document; it saves
  // memory in the result, not traffic.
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
    // Skipping makes the result shorter than `ids`: if the second of three is missing, the third
    // job lands at position 1. Callers must match by job id, not by position.
    if (!doc) continue;
    auto job = decode_job_document(*doc, shelf, summary);
    if (!job) return fail(std::move(job.error()));
    out.push_back(std::move(*job));
  }
  return out;
}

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

Result<std::vector<std::pair<std::string, std::string>>> read_hash_pairs(RedisLease& conn, const std::string& key) {
  auto reply = conn.command({"HGETALL", key});
  if (!reply) return fail(redis_core_error(reply.error()));
  if (!reply->is_array()) return fail(CoreError::redis("unexpected reply: HGETALL answered no list"));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(reply->size() / 2);
  // HGETALL answers a flat list of field, value, field, value. Testing i + 1 keeps the second read
  // inside the list even if its length is odd.
  for (size_t i = 0; i + 1 < reply->size(); i += 2) {
    out.emplace_back(std::string(reply->at(i).text()), std::string(reply->at(i + 1).text()));
  }
  return out;
}

Result<int64_t> read_integer(RedisLease& conn, const RedisCommand& command) {
  auto reply = conn.command(command);
  if (!reply) return fail(redis_core_error(reply.error()));
  auto n = reply->as_int();
  if (!n) return fail(redis_core_error(n.error()));
  return *n;
}

namespace {

// One page of a SCAN-family command: its elements as texts, and the next
// cursor written into the command at `cursor_at`.
Result<std::vector<std::string>> scan_step(RedisLease& conn, RedisCommand& command, size_t cursor_at) {
  auto reply = conn.command(command);
  if (!reply) return fail(redis_core_error(reply.error()));
  if (auto refused = reply->check(); !refused) return fail(redis_core_error(refused.error()));
  if (!reply->is_array() || reply->size() != 2 || !reply->at(1).is_array()) {
    return fail(CoreError::redis("unexpected reply: " + command[0] + " answered no cursor and list"));
  }
  // The new cursor replaces the old one only after the reply's shape was checked; on a failure the
  // command keeps the cursor it was sent with.
  command[cursor_at] = std::string(reply->at(0).text());
  return reply_members(reply->at(1));
}

}  // namespace

Result<void> scan_pages(RedisLease& conn, RedisCommand command,
                        const std::function<Result<void>(std::vector<std::string> elements)>& page) {
  // SCAN has no key, so its cursor stands at index 1; the other commands have the key there and
  // the cursor at index 2.
  const size_t cursor_at = command.at(0) == "SCAN" ? 1 : 2;
  command.at(cursor_at) = "0";
  // "0" both starts and ends a scan, so the test has to come after the first page. An empty page
  // does not end the walk, as Redis may answer no elements with a cursor still to follow.
  do {
    auto elements = scan_step(conn, command, cursor_at);
    if (!elements) return fail(std::move(elements.error()));
    if (auto taken = page(std::move(*elements)); !taken) return taken;
  } while (command[cursor_at] != "0");
  return {};
}

Result<std::vector<std::string>> sscan_page(RedisLease& conn, const std::string& key, std::string& cursor) {
  RedisCommand command = {"SSCAN", key, cursor, "COUNT", std::to_string(kRedisReadChunk)};
  auto members = scan_step(conn, command, 2);
  if (!members) return members;
  // Moved only on success, so after a failure the caller still holds the cursor of the page it did
  // not get.
  cursor = std::move(command[2]);
  return members;
}

Result<SortedSetPage> zscan_page(RedisLease& conn, const std::string& key, std::string& cursor) {
  RedisCommand command = {"ZSCAN", key, cursor, "COUNT", std::to_string(kRedisReadChunk)};
  auto flat = scan_step(conn, command, 2);  // member, score, member, score, ...
  if (!flat) return fail(std::move(flat.error()));
  // An odd count would leave a member without its score, so it is refused before the caller's
  // cursor moves.
  if (flat->size() % 2 != 0) return fail(CoreError::redis("unexpected reply: ZSCAN answered no cursor and members"));
  cursor = std::move(command[2]);
  SortedSetPage page;
  for (size_t i = 0; i < flat->size(); i += 2) {
    page.members.push_back(std::move((*flat)[i]));
    page.scores.push_back(std::move((*flat)[i + 1]));
  }
  return page;
}

Result<void> zscan_pages(RedisLease& conn, const std::string& key,
                         const std::function<Result<void>(const SortedSetPage& page)>& page) {
  std::string cursor = "0";
  do {
    auto next = zscan_page(conn, key, cursor);
    if (!next) return fail(std::move(next.error()));
    if (auto taken = page(*next); !taken) return taken;
  } while (cursor != "0");
  return {};
}

Result<void> backfill_step(RedisLease& conn, const std::string& source, const std::string& marker,
                           const std::string& cursor_key, const BackfillPageWrites& page_writes) {
  // Marker and cursor are fetched together, so a finished backfill costs one round trip per call.
  const RedisCommand state[] = {{"GET", marker}, {"GET", cursor_key}};
  auto read = conn.pipeline(state);
  if (!read) return fail(redis_core_error(read.error()));
  auto done = (*read)[0].as_opt_string();
  auto from = (*read)[1].as_opt_string();
  if (!done) return fail(redis_core_error(done.error()));
  if (!from) return fail(redis_core_error(from.error()));
  if (*done) return {};
  std::string cursor = from->value_or("0");
  // Checked before the scan, so a damaged cursor is reported with its key and does not reach
  // ZSCAN. No stored cursor reads as "0", the start.
  if (cursor.empty() || !std::all_of(cursor.begin(), cursor.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(CoreError::redis("the backfill cursor " + cursor_key + " holds no number: " + cursor));
  }
  auto page = zscan_page(conn, source, cursor);
  if (!page) return fail(std::move(page.error()));
  std::vector<RedisCommand> writes;
  // The writes are only gathered here. If this fails nothing has been sent, the kept cursor stays,
  // and the next call reads the same page again.
  if (auto added = page_writes(page->members, page->scores, writes); !added) return fail(std::move(added.error()));
  // The marker or next cursor goes after the page's index writes in the pipeline, so progress is
  // recorded behind the work it stands for. A page can come round again after a failure, so its
  // index writes must bear repeating.
  if (cursor == "0") {
    writes.push_back({"SET", marker, "1"});
    writes.push_back({"DEL", cursor_key});
  } else {
    writes.push_back({"SET", cursor_key, cursor});
  }
  auto sent = conn.pipeline(writes);
  if (!sent) return fail(redis_core_error(sent.error()));
  for (RedisReply& r : *sent) {
    if (auto refused = r.check(); !refused) return fail(redis_core_error(refused.error()));
  }
  return {};
}

Result<uint64_t> trim_sorted_index(RedisLease& conn, const std::string& index, int64_t cap,
                                   const std::function<Result<uint64_t>(const std::vector<std::string>& ids)>& trim) {
  auto count = read_integer(conn, {"ZCARD", index});
  if (!count) return fail(std::move(count.error()));
  uint64_t deleted = 0;
  // With 1,050 members and a cap of 1,000, 50 are to go. A cap of -5 counts as 0, so the whole
  // index is to go; without the max it would ask for more members than there are.
  auto swept = purge_in_batches_limited(*count - std::max<int64_t>(cap, 0), [&](int64_t rows) -> Result<uint64_t> {
    // ZRANGE includes its end, so 50 rows are ranks 0 to 49. The start stays at 0 because `trim`
    // takes the previous page out of the index.
    auto ids = read_members(conn, {"ZRANGE", index, "0", format_i64_decimal(rows - 1)});
    if (!ids) return fail(std::move(ids.error()));
    auto trimmed = trim(*ids);
    if (!trimmed) return fail(std::move(trimmed.error()));
    deleted += *trimmed;
    // The paging is told how many ids were read, while `deleted` sums what `trim` reports. The two
    // may differ, as when an entry is dropped whose record is already gone.
    return ids->size();
  });
  if (!swept) return fail(std::move(swept.error()));
  return deleted;
}

int64_t score_to_ms(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod leaves `end` at the start when it could read no number.
  if (end == text.c_str() || std::isnan(v)) return 0;
  // 2^63 as a double: every value at or above it saturates.
  constexpr double kTop = 9223372036854775808.0;
  // The bounds are tested before the cast, since casting a double outside the int64 range is
  // undefined. "1.5e+20" gives the maximum and "-inf" the minimum.
  if (v >= kTop) return std::numeric_limits<int64_t>::max();
  if (v <= -kTop) return std::numeric_limits<int64_t>::min();
  // The cast drops the fraction towards zero: "1500.9" gives 1500.
  return static_cast<int64_t>(v);
}

std::string literal_scan_pattern(const std::string& prefix) {
  std::string out;
  out.reserve(prefix.size() + 2);
  for (char c : prefix) {
    // A prefix "app[1]:" becomes "app\[1\]:*". Unescaped, the brackets would be a character class
    // and the pattern would match "app1:" instead.
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  out += '*';
  return out;
}

}  // namespace tarvon
