// Retention purge throughput on a file-backed SQLite store, beside one raw
// SQLite DELETE of the same rows measured on the same file in the same run.
//
// Figures:
//   store purge   purge_completed_with_ttl called until it returns 0 (each
//                 call at most 200 batches of 500 rows, each batch one
//                 BEGIN IMMEDIATE transaction), rows per second
//   raw delete    one DELETE ... WHERE result_ttl_ms IS NULL AND
//                 completed_at < ? on a bare connection with the store's
//                 pragmas, rows per second
//   ratio         store rate / raw rate (the batching and cascade cost)
//   no pauses     the store purge again without its pauses between batches
//                 (kPurgeYield), and its ratio: what the pauses cost
//   batch time    the longest and the 99th-percentile time of one batch
//                 call (pool, BEGIN IMMEDIATE ... COMMIT), the upper bound of
//                 how long the purge holds the write lock at a time
//   writer wait   the longest and the 99th-percentile time a concurrent
//                 writer (one-row BEGIN IMMEDIATE ... COMMIT every
//                 millisecond on its own connection, waiting for the lock
//                 as the store's connections do, as a worker settling
//                 jobs would) took while the purge ran; the purge pauses
//                 kPurgeYield between batches to let such writers in
//
// Usage: purge_bench [rows] [dir]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/base/clock.h"
#include "core/db/sqlite/sqlite_conn.h"
#include "core/db/sqlite/sqlite_pragmas.h"
#include "core/storage/purge_loop.h"
#include "core/storage/sqlstore/purge_batches.h"
#include "core/storage/sqlite/sqlite_storage.h"
#include "core/storage/storage.h"

namespace {

using bench_support::die;
using bench_support::seconds_since;
using Clock = std::chrono::steady_clock;

constexpr int64_t kCutoff = 1'000'000'000;

// `rows` archived complete jobs finished long before kCutoff, in one
// transaction.
void fill(tarvon::SqliteConn& conn, int64_t rows) {
  const std::string sql =
      "INSERT INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
      "completed_at, retry_count, max_retries, timeout_ms, progress, cancel_requested) "
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(rows) +
      ") SELECT printf('%036d', i), 'bench', 'bench.task', zeroblob(64), 2, 0, i, i, i, 0, 3, 30000, 100, 0 FROM n";
  for (const std::string& s : {std::string("BEGIN IMMEDIATE"), sql, std::string("COMMIT")}) {
    if (auto r = conn.exec(s); !r) die("fill", r.error());
  }
}

int64_t remaining(tarvon::SqliteConn& conn) {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM archived_jobs");
  if (!stmt) die("count", stmt.error());
  if (auto r = stmt->step(); !r) die("count", r.error());
  return stmt->column_int64(0);
}

// The maximum and the 99th percentile of `ms`.
std::pair<double, double> max_p99(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms.back(), ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// Small write transactions on a connection of its own until `stop`; the
// time each took, in ms.
std::vector<double> run_writer(const std::string& path, const std::atomic<bool>& stop) {
  auto conn = tarvon::SqliteConn::open(path);
  if (!conn) die("writer open", conn.error());
  if (auto r = tarvon::SqlitePragmaCustomizer{}.on_acquire(*conn); !r) die("writer pragmas", r.error());
  // As every connection of the store's pool waits for the lock.
  if (auto r = conn->set_busy_polling(5000); !r) die("writer busy polling", r.error());
  std::vector<double> waits;
  for (int64_t i = 0; !stop.load(); ++i) {
    const auto t = Clock::now();
    const std::string sql = "INSERT OR REPLACE INTO dashboard_settings (key, value, updated_at) VALUES ('bench', '" +
                            std::to_string(i) + "', 0)";
    for (const std::string& s : {std::string("BEGIN IMMEDIATE"), sql, std::string("COMMIT")}) {
      if (auto r = conn->exec(s); !r) die("writer", r.error());
    }
    waits.push_back(seconds_since(t) * 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return waits;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  const std::filesystem::path dir =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path() / "tarvon-purge-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "bench.db").string();

  auto sqlite = tarvon::SqliteStorage::open(path, 8, true);
  if (!sqlite) die("open", sqlite.error());
  const tarvon::Storage store = tarvon::sqlite_front(*sqlite);
  auto conn = tarvon::SqliteConn::open(path);
  if (!conn) die("raw open", conn.error());
  if (auto r = tarvon::SqlitePragmaCustomizer{}.on_acquire(*conn); !r) die("pragmas", r.error());

  // The store, through the retention front, as maintenance ticks would call it.
  fill(*conn, rows);
  auto start = Clock::now();
  int64_t purged = 0;
  for (;;) {
    auto n = store.purge_completed_with_ttl(kCutoff);
    if (!n) die("purge", n.error());
    if (*n == 0) break;
    purged += static_cast<int64_t>(*n);
  }
  const double store_rate = purged / seconds_since(start);
  if (remaining(*conn) != 0) die("purge", tarvon::CoreError::other("rows left behind"));

  // The same without the pauses between batches, to show what they cost.
  fill(*conn, rows);
  start = Clock::now();
  {
    tarvon::PurgeOptions no_pauses;
    no_pauses.yield = std::chrono::microseconds(0);
    const tarvon::PurgeScope unpaused("the next purge", nullptr, no_pauses);
    for (;;) {
      auto n = store.purge_completed_with_ttl(kCutoff);
      if (!n) die("purge", n.error());
      if (*n == 0) break;
    }
  }
  const double unpaused_rate = rows / seconds_since(start);

  // One raw DELETE of the same rows.
  fill(*conn, rows);
  start = Clock::now();
  auto del = conn->prepare("DELETE FROM archived_jobs WHERE result_ttl_ms IS NULL AND completed_at < ?");
  if (!del) die("raw prepare", del.error());
  if (auto r = del->bind_int64(1, kCutoff); !r) die("raw bind", r.error());
  if (auto r = del->step(); !r) die("raw delete", r.error());
  const double raw_rate = rows / seconds_since(start);

  // The write-lock hold of each batch transaction, timed one by one.
  const int64_t sample = std::min<int64_t>(rows, 200'000);
  fill(*conn, sample);
  std::vector<double> holds;
  tarvon::PurgeBatchArgs args;
  args.instant = kCutoff;
  for (;;) {
    const auto t = Clock::now();
    auto n = sqlite->purge_batch(tarvon::PurgeMember::ArchivedBefore, args);
    holds.push_back(seconds_since(t) * 1000.0);
    if (!n) die("batch", n.error());
    if (*n == 0) break;
  }
  const auto [hold_max, hold_p99] = max_p99(holds);

  // A concurrent writer while the front purges the same amount again.
  fill(*conn, sample);
  std::atomic<bool> stop{false};
  std::vector<double> waits;
  std::thread writer([&] { waits = run_writer(path, stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (;;) {
    auto n = store.purge_completed_with_ttl(kCutoff);
    if (!n) die("purge", n.error());
    if (*n == 0) break;
  }
  stop = true;
  writer.join();
  const auto [wait_max, wait_p99] = max_p99(waits);

  std::printf("store purge  %10.0f rows/s  (%lld rows)\n", store_rate, static_cast<long long>(purged));
  std::printf("raw DELETE   %10.0f rows/s  (%lld rows)\n", raw_rate, static_cast<long long>(rows));
  std::printf("ratio        %10.2fx of raw\n", store_rate / raw_rate);
  std::printf("no pauses   %10.0f rows/s  (%.2fx of raw; the purge pauses %lld us between batches)\n",
              unpaused_rate, unpaused_rate / raw_rate, static_cast<long long>(tarvon::kPurgeYield.count()));
  std::printf("batch time   max %.2f ms, p99 %.2f ms over %zu batches of <= 500 rows\n", hold_max, hold_p99,
              holds.size());
  std::printf("writer wait  max %.2f ms, p99 %.2f ms over %zu writes during the purge\n", wait_max, wait_p99,
              waits.size());
  std::filesystem::remove_all(dir);
  return 0;
}
