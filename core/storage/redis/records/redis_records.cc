// Side records on Redis: task metrics, task logs and replay history.
//
// Keys (prefix omitted): "metric:<id>" with the sorted sets "metrics:all",
// "metrics:by_task:<task>" and "metrics:by_job:<job_id>" (score
// recorded_at; the job index lets a purged job take its metrics along); "log:<id>" with
// "logs:all" and "logs:by_job:<job_id>" (score logged_at); "replay:<id>"
// with the list "replay:by_original:<job_id>" (replay ids, oldest first).
// Each record is one JSON document (core/records/) written with its index
// entries in one MULTI/EXEC.
//
// Readings skip an index entry whose document is gone (a purge running
// beside them) and fail with CoreError::Json on a document that does not
// read. Purges take the records strictly older than the cutoff, 500 at a
// time in the bounded loop of every purge (purge_loop.h), each batch one
// MULTI/EXEC that removes the documents with every index entry they have:
// the per-task or per-job entry from the document, and, for each task or
// job of the batch, whatever its per-task or per-job index still holds
// below the cutoff, so that an entry whose document went missing does not
// stay in that index for ever.
#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "core/base/clock.h"
#include "core/base/text_forms.h"
#include "core/base/uuid7.h"
#include "core/storage/purge_loop.h"
#include "core/storage/redis/redis_ops.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_write_step.h"

namespace tarvon {
namespace {

using redis_ops::fail_redis;

// Task-log ids read per page by a filtered query.
constexpr int64_t kLogQueryPage = 500;

std::vector<std::string> record_texts(const ReplyView& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) out.emplace_back(list.at(i).text());
  return out;
}

// The documents of `ids` (under `family`:<id>) in one MGET, in order; nil
// for a missing one.
Result<RedisReply> fetch_documents(RedisLease& conn, const RedisKeys& keys, std::string_view family,
                                   const std::vector<std::string>& ids) {
  RedisCommand mget = {"MGET"};
  for (const std::string& id : ids) mget.push_back(keys.make_key({family, id}));
  auto docs = conn.command(mget);
  if (!docs) return fail_redis(docs.error());
  if (docs->size() != ids.size()) return fail(CoreError::redis("unexpected reply: MGET answered another count"));
  return std::move(*docs);
}

// Every document of `ids` that is present, read by `read_record<Record>`.
template <typename Record>
Result<std::vector<Record>> load_records(RedisLease& conn, const RedisKeys& keys, std::string_view family,
                                         const std::vector<std::string>& ids) {
  std::vector<Record> out;
  if (ids.empty()) return out;
  auto docs = fetch_documents(conn, keys, family, ids);
  if (!docs) return fail(std::move(docs.error()));
  for (size_t i = 0; i < ids.size(); ++i) {
    if (docs->at(i).is_nil()) continue;
    auto record = read_record<Record>(docs->at(i).text());
    if (!record) return fail(std::move(record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

// Every record present among the ids `index_read` answers (a range of a
// sorted set or a list), by `load_records`.
template <typename Record>
Result<std::vector<Record>> load_indexed_records(RedisLease& conn, const RedisKeys& keys, std::string_view family,
                                                 const RedisCommand& index_read) {
  auto ids = conn.command(index_read);
  if (!ids) return fail_redis(ids.error());
  return load_records<Record>(conn, keys, family, record_texts(*ids));
}

// Records one MULTI/EXEC step of a purge deletes at most: a step runs on
// the server as one unit, which no other client's command enters, so small
// steps keep what a purge adds to the wait of the workers' claims and
// completions on the same server to a step's few milliseconds.
constexpr size_t kPurgeStepRecords = 100;

// One purge batch over "<family>s:all"-style indexes: `all` the time index,
// `owner_indexes(record)` the per-task or per-job indexes of a record read.
// Deletes in steps of at most kPurgeStepRecords records, each step with the
// owner indexes' entries scored below its last record's (the records of the
// batch so far, and entries whose document is gone); the last step of a
// batch that is not full, below the cutoff. One task's index holds every
// record of that task, so an owner range up to the cutoff in the first step
// of a large backlog would remove the whole backlog's entries in one command
// and hold the server for it. A failing step ends the batch, the steps
// before it stay done.
template <typename Record>
Result<uint64_t> purge_batch(const RedisStorage& store, RedisLease& conn, const RedisKeys& keys,
                             std::string_view family, const std::string& all, int64_t cutoff,
                             const std::function<std::vector<std::string>(const Record&)>& owner_indexes) {
  const std::string below = "(" + format_i64_decimal(cutoff);
  auto scored = conn.command(
      {"ZRANGEBYSCORE", all, "-inf", below, "WITHSCORES", "LIMIT", "0", std::to_string(kPurgeBatchRows)});
  if (!scored) return fail_redis(scored.error());
  const std::vector<std::string> flat = record_texts(*scored);
  if (flat.size() % 2 != 0) return fail(CoreError::redis("unexpected reply: ZRANGEBYSCORE lost a score"));
  std::vector<std::string> batch;
  std::vector<std::string> scores;
  batch.reserve(flat.size() / 2);
  scores.reserve(flat.size() / 2);
  for (size_t i = 0; i < flat.size(); i += 2) {
    batch.push_back(flat[i]);
    scores.push_back(flat[i + 1]);
  }
  if (batch.empty()) return 0;
  const bool full = batch.size() == static_cast<size_t>(kPurgeBatchRows);
  auto docs = fetch_documents(conn, keys, family, batch);
  if (!docs) return fail(std::move(docs.error()));
  for (size_t from = 0; from < batch.size(); from += kPurgeStepRecords) {
    const size_t to = std::min(batch.size(), from + kPurgeStepRecords);
    std::vector<RedisCommand> tx;
    std::set<std::string> owners;
    for (size_t i = from; i < to; ++i) {
      if (!docs->at(i).is_nil()) {
        if (auto record = read_record<Record>(docs->at(i).text())) {
          for (std::string& owner : owner_indexes(*record)) {
            tx.push_back({"ZREM", owner, batch[i]});
            owners.insert(std::move(owner));
          }
        }
      }
      tx.push_back({"DEL", keys.make_key({family, batch[i]})});
      tx.push_back({"ZREM", all, batch[i]});
    }
    // Below the step's last score every record of `all` is in this batch
    // up to this step; the entries of its ties after it are left to the
    // step that deletes them.
    const std::string step_below = !full && to == batch.size() ? below : "(" + scores[to - 1];
    for (const std::string& owner : owners) tx.push_back({"ZREMRANGEBYSCORE", owner, "-inf", step_below});
    auto exec = run_multi(store, conn, tx, {});
    if (!exec) return fail(std::move(exec.error()));
  }
  return batch.size();
}

// Members of the time index `index` strictly below `cutoff`.
Result<uint64_t> count_below(const RedisStorage& store, const std::string& index, int64_t cutoff) {
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto n = conn->command({"ZCOUNT", index, "-inf", "(" + format_i64_decimal(cutoff)});
  if (!n) return fail_redis(n.error());
  auto count = n->as_int();
  if (!count) return fail_redis(count.error());
  return static_cast<uint64_t>(*count);
}

}  // namespace

// ---- Metrics. ----

Result<void> RedisStorage::record_metric(const TaskRunMetric& metric) const {
  MetricEntry entry{new_uuid7(), metric.task_name, metric.job_id, metric.wall_time_ns, metric.memory_bytes,
                    metric.succeeded, now_unix_ms(), metric.ns};
  const std::string score = format_i64_decimal(entry.recorded_at);
  const std::vector<RedisCommand> tx = {
      {"SET", keys_.make_key({"metric", entry.id}), write_record(entry)},
      {"ZADD", keys_.make_key({"metrics", "all"}), score, entry.id},
      {"ZADD", keys_.make_key({"metrics", "by_task", entry.task_name}), score, entry.id},
      {"ZADD", keys_.make_key({"metrics", "by_job", entry.job_id}), score, entry.id}};
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto exec = conn->transaction(tx);
  if (!exec) return fail_redis(exec.error());
  return {};
}

Result<std::vector<MetricEntry>> RedisStorage::get_metrics(const std::optional<std::string>& task_name,
                                                           int64_t since_ms,
                                                           const std::optional<std::string>& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const std::string index =
      task_name ? keys_.make_key({"metrics", "by_task", *task_name}) : keys_.make_key({"metrics", "all"});
  auto metrics = load_indexed_records<MetricEntry>(*conn, keys_, "metric",
                                                   {"ZRANGEBYSCORE", index, format_i64_decimal(since_ms), "+inf"});
  if (!metrics) return metrics;
  if (ns) std::erase_if(*metrics, [&](const MetricEntry& m) { return m.ns != ns; });
  // Newest first, a millisecond's rows by id (newest first too): the SQL stores' order.
  std::sort(metrics->begin(), metrics->end(), [](const MetricEntry& a, const MetricEntry& b) {
    return a.recorded_at != b.recorded_at ? a.recorded_at > b.recorded_at : a.id > b.id;
  });
  return metrics;
}

Result<uint64_t> RedisStorage::purge_metrics(int64_t cutoff) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const std::string all = keys_.make_key({"metrics", "all"});
  const std::function<std::vector<std::string>(const MetricEntry&)> owners = [&](const MetricEntry& m) {
    return std::vector<std::string>{keys_.make_key({"metrics", "by_task", m.task_name}),
                                    keys_.make_key({"metrics", "by_job", m.job_id})};
  };
  return purge_in_batches([&] { return purge_batch<MetricEntry>(*this, *conn, keys_, "metric", all, cutoff, owners); });
}

Result<uint64_t> RedisStorage::count_metrics_older_than(int64_t cutoff) const {
  return count_below(*this, keys_.make_key({"metrics", "all"}), cutoff);
}

// ---- Task logs. ----

Result<void> RedisStorage::write_task_log(const TaskLogLine& line) const {
  LogEntry entry{new_uuid7(), line.job_id, line.task_name, line.level, line.message, line.extra, now_unix_ms(),
                 line.ns};
  const std::string score = format_i64_decimal(entry.logged_at);
  const std::vector<RedisCommand> tx = {
      {"SET", keys_.make_key({"log", entry.id}), write_record(entry)},
      {"ZADD", keys_.make_key({"logs", "by_job", entry.job_id}), score, entry.id},
      {"ZADD", keys_.make_key({"logs", "all"}), score, entry.id}};
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto exec = conn->transaction(tx);
  if (!exec) return fail_redis(exec.error());
  return {};
}

Result<std::vector<LogEntry>> RedisStorage::get_task_logs(const std::string& job_id,
                                                          const std::optional<std::string>& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto lines = load_indexed_records<LogEntry>(
      *conn, keys_, "log", {"ZRANGEBYSCORE", keys_.make_key({"logs", "by_job", job_id}), "-inf", "+inf"});
  if (!lines) return lines;
  if (ns) std::erase_if(*lines, [&](const LogEntry& l) { return l.ns != ns; });
  std::sort(lines->begin(), lines->end(), [](const LogEntry& a, const LogEntry& b) {
    return a.logged_at != b.logged_at ? a.logged_at < b.logged_at : a.id < b.id;
  });
  return lines;
}

Result<std::vector<LogEntry>> RedisStorage::query_task_logs(const TaskLogFilter& filter) const {
  if (filter.limit < 0) {
    return fail(CoreError::config("task log limit must be non-negative, got " + std::to_string(filter.limit)));
  }
  std::vector<LogEntry> out;
  if (filter.limit == 0) return out;
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const std::string all = keys_.make_key({"logs", "all"});
  const std::string since = format_i64_decimal(filter.since_ms);
  const bool filtered = filter.task_name || filter.level || filter.ns;
  if (!filtered) {
    return load_indexed_records<LogEntry>(
        *conn, keys_, "log", {"ZREVRANGEBYSCORE", all, "+inf", since, "LIMIT", "0", std::to_string(filter.limit)});
  }
  auto matches = [&](const LogEntry& l) {
    return (!filter.task_name || l.task_name == *filter.task_name) && (!filter.level || l.level == *filter.level) &&
           (!filter.ns || l.ns == filter.ns);
  };
  for (int64_t offset = 0;; offset += kLogQueryPage) {
    auto ids = conn->command({"ZREVRANGEBYSCORE", all, "+inf", since, "LIMIT", std::to_string(offset),
                              std::to_string(kLogQueryPage)});
    if (!ids) return fail_redis(ids.error());
    auto page = load_records<LogEntry>(*conn, keys_, "log", record_texts(*ids));
    if (!page) return page;
    for (LogEntry& line : *page) {
      if (!matches(line)) continue;
      out.push_back(std::move(line));
      if (static_cast<int64_t>(out.size()) == filter.limit) return out;
    }
    if (static_cast<int64_t>(ids->size()) < kLogQueryPage) return out;
  }
}

Result<uint64_t> RedisStorage::purge_task_logs(int64_t cutoff) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const std::string all = keys_.make_key({"logs", "all"});
  const std::function<std::vector<std::string>(const LogEntry&)> by_job = [&](const LogEntry& l) {
    return std::vector<std::string>{keys_.make_key({"logs", "by_job", l.job_id})};
  };
  return purge_in_batches([&] { return purge_batch<LogEntry>(*this, *conn, keys_, "log", all, cutoff, by_job); });
}

Result<uint64_t> RedisStorage::count_task_logs_older_than(int64_t cutoff) const {
  return count_below(*this, keys_.make_key({"logs", "all"}), cutoff);
}

// ---- Replay history. ----

Result<void> RedisStorage::record_replay(const ReplayRecord& replay) const {
  ReplayHistoryEntry entry{new_uuid7(),           replay.original_job_id, replay.replay_job_id,
                           now_unix_ms(),         replay.original_result, replay.replay_result,
                           replay.original_error, replay.replay_error};
  const std::vector<RedisCommand> tx = {
      {"SET", keys_.make_key({"replay", entry.id}), write_record(entry)},
      {"RPUSH", keys_.make_key({"replay", "by_original", entry.original_job_id}), entry.id}};
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto exec = conn->transaction(tx);
  if (!exec) return fail_redis(exec.error());
  return {};
}

Result<std::vector<ReplayHistoryEntry>> RedisStorage::get_replay_history(const std::string& original_job_id) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto replays = load_indexed_records<ReplayHistoryEntry>(
      *conn, keys_, "replay", {"LRANGE", keys_.make_key({"replay", "by_original", original_job_id}), "0", "-1"});
  if (!replays) return replays;
  std::sort(replays->begin(), replays->end(), [](const ReplayHistoryEntry& a, const ReplayHistoryEntry& b) {
    return a.replayed_at != b.replayed_at ? a.replayed_at > b.replayed_at : a.id > b.id;
  });
  return replays;
}

}  // namespace tarvon
