// Enqueue throughput on a file-backed SQLite store, beside the raw SQLite
// insert rate measured on the same file with the same connection pragmas.
//
// Four figures, in jobs per second:
//   single enqueue   gate_enqueue, one job per call (quota gate, immediate
//                    transaction, dependency-free insert, wake-up)
//   raw single       one INSERT per BEGIN IMMEDIATE ... COMMIT on a bare
//                    connection, statement prepared once
//   batch enqueue    gate_enqueue_batch, kBatch jobs per call
//   raw batch        kBatch INSERTs per transaction on the bare connection
// The overhead ratio is raw rate / store rate.
//
// Usage: enqueue_bench [single_jobs] [batch_jobs] [dir]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/quota/quota_gate.h"
#include "core/db/sqlite/sqlite_conn.h"
#include "core/db/sqlite/sqlite_pragmas.h"
#include "core/storage/open_store.h"
#include "core/storage/storage.h"
#include "core/base/clock.h"
#include "core/base/uuid7.h"

namespace {

using bench_support::bench_request;
using bench_support::die;
using bench_support::seconds_since;
using tarvon::EnqueueRequest;
using tarvon::Result;

constexpr int kBatch = 100;
constexpr const char* kRawInsert =
    "INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, retry_count, "
    "max_retries, timeout_ms, cancel_requested, has_deps) VALUES (?, ?, ?, ?, 0, 0, ?, ?, 0, 3, 30000, 0, 0)";

double store_single(const tarvon::Storage& storage, int jobs) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < jobs; ++i) {
    if (auto r = tarvon::gate_enqueue(storage, bench_request()); !r) die("gate_enqueue", r.error());
  }
  return jobs / seconds_since(start);
}

double store_batch(const tarvon::Storage& storage, int jobs) {
  const std::vector<EnqueueRequest> batch(kBatch, bench_request());
  const auto start = std::chrono::steady_clock::now();
  for (int done = 0; done < jobs; done += kBatch) {
    if (auto r = tarvon::gate_enqueue_batch(storage, batch); !r) die("gate_enqueue_batch", r.error());
  }
  return jobs / seconds_since(start);
}

Result<void> raw_insert(tarvon::SqliteStmt& stmt, const std::string& payload) {
  const int64_t now = tarvon::now_unix_ms();
  for (auto r : {stmt.reset(), stmt.bind_text(1, tarvon::new_uuid7()), stmt.bind_text(2, "bench"),
                 stmt.bind_text(3, "bench.task"), stmt.bind_blob(4, payload), stmt.bind_int64(5, now),
                 stmt.bind_int64(6, now)}) {
    if (!r) return r;
  }
  auto done = stmt.step();
  if (!done) return tarvon::fail(done.error());
  return {};
}

// `per_tx` inserts per BEGIN IMMEDIATE ... COMMIT.
double raw_rate(tarvon::SqliteConn& conn, int jobs, int per_tx) {
  auto stmt = conn.prepare(kRawInsert);
  if (!stmt) die("prepare", stmt.error());
  const std::string payload(64, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (int done = 0; done < jobs; done += per_tx) {
    if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) die("begin", r.error());
    for (int i = 0; i < per_tx; ++i) {
      if (auto r = raw_insert(*stmt, payload); !r) die("raw insert", r.error());
    }
    if (auto r = conn.exec("COMMIT"); !r) die("commit", r.error());
  }
  return jobs / seconds_since(start);
}

void report(const char* what, double store, double raw) {
  std::printf("%-8s enqueue %10.0f jobs/s   raw SQLite insert %10.0f jobs/s   overhead x%.2f\n", what, store, raw,
              raw / store);
}

}  // namespace

int main(int argc, char** argv) {
  const int single_jobs = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int batch_jobs = argc > 2 ? std::atoi(argv[2]) : 20000;
  const std::filesystem::path dir =
      argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path() / "tarvon-enqueue-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "bench.db").string();

  auto store = tarvon::open_sqlite_store(path, 8, true);
  if (!store) die("open", store.error());
  const tarvon::Storage storage(std::move(*store));
  auto conn = tarvon::SqliteConn::open(path);
  if (!conn) die("raw open", conn.error());
  if (auto r = tarvon::SqlitePragmaCustomizer{}.on_acquire(*conn); !r) die("pragmas", r.error());

  std::printf("SQLite file %s (WAL, synchronous NORMAL); single %d jobs, batch %d jobs in calls of %d\n",
              path.c_str(), single_jobs, batch_jobs, kBatch);
  const double single = store_single(storage, single_jobs);
  const double raw_single = raw_rate(*conn, single_jobs, 1);
  report("single", single, raw_single);
  const double batch = store_batch(storage, batch_jobs);
  const double raw_batch = raw_rate(*conn, batch_jobs, kBatch);
  report("batch", batch, raw_batch);
  std::filesystem::remove_all(dir);
  return 0;
}
