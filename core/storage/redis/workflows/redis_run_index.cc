#include "core/storage/redis/workflows/redis_run_index.h"

#include <string>
#include <vector>

#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/keys/redis_workflow_keys.h"
#include "core/storage/redis/redis_storage.h"

namespace tarvon {

namespace {

// Runs entered or removed per pipeline.
constexpr size_t kFillPage = 500;

Result<RedisReply> command(RedisLease& conn, const RedisCommand& c) {
  auto reply = conn.command(c);
  if (!reply) return fail(redis_core_error(reply.error()));
  if (auto ok = reply->check(); !ok) return fail(redis_core_error(ok.error()));
  return std::move(*reply);
}

Result<void> pipeline(RedisLease& conn, const std::vector<RedisCommand>& commands) {
  if (commands.empty()) return {};
  auto replies = conn.pipeline(commands);
  if (!replies) return fail(redis_core_error(replies.error()));
  for (const RedisReply& r : *replies) {
    if (auto ok = r.check(); !ok) return fail(redis_core_error(ok.error()));
  }
  return {};
}

// Each run of `missing` (id, score, ...) entered, a page at a time: its
// namespace read from its hash (a run whose hash is gone is left out).
Result<void> enter_missing(const RedisWorkflowKeys& keys, RedisLease& conn, const RedisReply& missing) {
  for (size_t from = 0; from + 1 < missing.size(); from += 2 * kFillPage) {
    const size_t to = std::min(missing.size(), from + 2 * kFillPage);
    std::vector<RedisCommand> reads;
    for (size_t i = from; i + 1 < to; i += 2) reads.push_back({"HMGET", keys.run(missing.at(i).text()), "id", "namespace"});
    auto found = conn.pipeline(reads);
    if (!found) return fail(redis_core_error(found.error()));
    std::vector<RedisCommand> adds;
    for (size_t i = from, r = 0; i + 1 < to; i += 2, ++r) {
      const RedisReply& fields = (*found)[r];
      if (auto ok = fields.check(); !ok) return fail(redis_core_error(ok.error()));
      if (!fields.is_array() || fields.size() != 2 || fields.at(0).is_nil()) continue;
      const std::string id(missing.at(i).text());
      const std::string score(missing.at(i + 1).text());
      if (!fields.at(1).is_nil()) adds.push_back({"ZADD", keys.runs_by_ns(std::string(fields.at(1).text())), score, id});
      adds.push_back({"ZADD", keys.runs_ns_indexed(), score, id});
    }
    if (auto sent = pipeline(conn, adds); !sent) return sent;
  }
  return {};
}

// The runs of `gone` (ids) removed from ns_indexed and from every
// namespace's index (their hashes, which named the namespace, are gone).
Result<void> remove_gone(const RedisWorkflowKeys& keys, RedisLease& conn, const RedisReply& gone) {
  if (gone.size() == 0) return {};
  std::vector<std::string> ids;
  for (size_t i = 0; i < gone.size(); ++i) ids.emplace_back(gone.at(i).text());
  std::vector<std::string> indexes = {keys.runs_ns_indexed()};
  std::string cursor = "0";
  do {
    auto page = command(conn, {"SCAN", cursor, "MATCH", keys.runs_by_ns_prefix() + "*", "COUNT", "500"});
    if (!page) return fail(std::move(page.error()));
    if (!page->is_array() || page->size() != 2) return fail(CoreError::redis("unexpected SCAN reply"));
    cursor = std::string(page->at(0).text());
    for (size_t i = 0; i < page->at(1).size(); ++i) indexes.emplace_back(page->at(1).at(i).text());
  } while (cursor != "0");
  std::vector<RedisCommand> removes;
  for (const std::string& index : indexes) {
    for (size_t from = 0; from < ids.size(); from += kFillPage) {
      RedisCommand zrem = {"ZREM", index};
      for (size_t i = from; i < std::min(ids.size(), from + kFillPage); ++i) zrem.push_back(ids[i]);
      removes.push_back(std::move(zrem));
    }
  }
  return pipeline(conn, removes);
}

}  // namespace

Result<void> fill_run_ns_index(const RedisStorage& store, RedisLease& conn) {
  const RedisWorkflowKeys keys(store.keys().prefix());
  auto missing = command(conn, {"ZDIFF", "2", keys.runs_all(), keys.runs_ns_indexed(), "WITHSCORES"});
  if (!missing) return fail(std::move(missing.error()));
  if (auto entered = enter_missing(keys, conn, *missing); !entered) return entered;
  auto gone = command(conn, {"ZDIFF", "2", keys.runs_ns_indexed(), keys.runs_all()});
  if (!gone) return fail(std::move(gone.error()));
  return remove_gone(keys, conn, *gone);
}

Result<void> fill_run_ns_index_if_behind(const RedisStorage& store, RedisLease& conn) {
  const RedisWorkflowKeys keys(store.keys().prefix());
  const std::vector<RedisCommand> look = {{"ZCARD", keys.runs_all()},
                                          {"ZCARD", keys.runs_ns_indexed()},
                                          {"ZREVRANGE", keys.runs_all(), "0", "0"},
                                          {"ZREVRANGE", keys.runs_ns_indexed(), "0", "0"}};
  auto seen = conn.pipeline(look);
  if (!seen) return fail(redis_core_error(seen.error()));
  for (const RedisReply& r : *seen) {
    if (auto ok = r.check(); !ok) return fail(redis_core_error(ok.error()));
  }
  const auto newest = [](const RedisReply& r) { return r.size() == 0 ? std::string() : std::string(r.at(0).text()); };
  if ((*seen)[0].integer() == (*seen)[1].integer() && newest((*seen)[2]) == newest((*seen)[3])) return {};
  return fill_run_ns_index(store, conn);
}

}  // namespace tarvon
