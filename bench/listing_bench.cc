// One listing page of 50 over 100,000 jobs on Redis, beside the same page on
// PostgreSQL measured in the same run over the same jobs.
//
// The Redis listings gather every candidate and cut the page in memory; they
// read the candidate documents with MGET in chunks of 500, so a page costs
// about 200 round trips whatever its size. PostgreSQL answers the page with
// one indexed query per table.
//
// Figures, each the median of 7 calls:
//   offset page   list_jobs (no filter, limit 50, offset 0), milliseconds
//   keyset page   list_jobs_after (limit 50, after the 50,000th job)
//   status page   list_jobs with status pending (one status set)
//   round trips   on Redis, the commands the server processed for one page
//                 (INFO stats total_commands_processed, less the INFO itself):
//                 each command of a listing is one round trip
//
// Usage: listing_bench REDIS_URL PG_URL [jobs]
//   REDIS_URL names a logical database the bench may empty (FLUSHDB before
//   and after); on PostgreSQL the bench works in a schema of its own, dropped
//   at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/db/postgres/pg_conn.h"
#include "core/db/redis/redis_conn.h"
#include "core/db/redis/redis_url.h"
#include "core/storage/open_store.h"
#include "core/storage/storage.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarvon::Job;
using tarvon::JobFilters;
using tarvon::Storage;

constexpr int64_t kPage = 50;
constexpr int kCalls = 7;

[[noreturn]] void die(const char* what, const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", what, error.c_str());
  std::exit(1);
}

void fill(const Storage& store, int64_t jobs) {
  std::vector<tarvon::EnqueueRequest> batch;
  for (int64_t i = 0; i < jobs; ++i) {
    tarvon::EnqueueRequest r;
    r.task_name = "bench.task";
    r.queue = i % 2 ? "even" : "odd";
    r.payload = std::string(64, 'p');
    r.scheduled_at = 4'000'000'000'000;  // never due: nothing claims them
    batch.push_back(std::move(r));
    if (batch.size() == 1000 || i + 1 == jobs) {
      if (auto r2 = store.enqueue_batch(batch); !r2) die("enqueue_batch", r2.error().message());
      batch.clear();
    }
  }
}

double median_ms(const std::function<void()>& call) {
  std::vector<double> ms;
  for (int i = 0; i < kCalls; ++i) {
    const auto start = Clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

int64_t commands_processed(tarvon::RedisConn& conn) {
  auto info = conn.command({"INFO", "stats"});
  if (!info) die("INFO", info.error().text);
  const std::string text(info->text());
  const std::string key = "total_commands_processed:";
  const size_t at = text.find(key);
  if (at == std::string::npos) die("INFO", "no total_commands_processed");
  return std::stoll(text.substr(at + key.size()));
}

struct Pages {
  std::function<void()> offset, keyset, status;
};

Pages pages_of(const Storage& store) {
  auto check = [](const tarvon::Result<std::vector<Job>>& r) {
    if (!r) die("listing", r.error().message());
    if (static_cast<int64_t>(r->size()) != kPage) die("listing", "a short page");
  };
  auto middle = store.list_jobs_filtered({}, 50'001, 0);
  if (!middle) die("listing", middle.error().message());
  const tarvon::JobCursor cursor{middle->back().created_at, middle->back().id};
  JobFilters pending;
  pending.status = tarvon::JobStatus::Pending;
  return {[&store, check] { check(store.list_jobs_filtered({}, kPage, 0)); },
          [&store, check, cursor] { check(store.list_jobs_filtered_after({}, kPage, cursor)); },
          [&store, check, pending] { check(store.list_jobs_filtered(pending, kPage, 0)); }};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: listing_bench REDIS_URL PG_URL [jobs]\n");
    return 2;
  }
  const std::string redis_url = argv[1];
  const std::string pg_url = argv[2];
  const int64_t jobs = argc > 3 ? std::atoll(argv[3]) : 100'000;

  auto settings = tarvon::parse_redis_url(redis_url);
  if (!settings) die("Redis URL", settings.error());
  auto raw = tarvon::RedisConn::open(*settings, tarvon::RedisTimeouts{});
  if (!raw) die("Redis", raw.error().text);
  if (auto r = raw->command({"FLUSHDB"}); !r) die("FLUSHDB", r.error().text);

  auto redis = tarvon::open_redis_store(redis_url, "tarvon:");
  if (!redis) die("open Redis store", redis.error().message());
  const std::string schema = "listing_bench_" + std::to_string(::getpid());
  auto pg = tarvon::open_postgres_store(pg_url, 4, schema, true);
  if (!pg) die("open PostgreSQL store", pg.error().message());

  std::printf("filling %lld jobs into each store...\n", static_cast<long long>(jobs));
  fill(*redis, jobs);
  fill(*pg, jobs);

  const Pages on_redis = pages_of(*redis);
  const Pages on_pg = pages_of(*pg);
  struct Row {
    const char* name;
    std::function<void()> redis_call, pg_call;
  };
  const Row rows[] = {{"offset page", on_redis.offset, on_pg.offset},
                      {"keyset page", on_redis.keyset, on_pg.keyset},
                      {"status page", on_redis.status, on_pg.status}};
  std::printf("%-12s %12s %12s %8s %12s\n", "page of 50", "redis ms", "postgres ms", "ratio", "redis trips");
  for (const Row& row : rows) {
    const int64_t before = commands_processed(*raw);
    row.redis_call();
    const int64_t trips = commands_processed(*raw) - before - 1;
    const double r = median_ms(row.redis_call);
    const double p = median_ms(row.pg_call);
    std::printf("%-12s %12.1f %12.1f %8.1f %12lld\n", row.name, r, p, r / p, static_cast<long long>(trips));
  }

  if (auto r = raw->command({"FLUSHDB"}); !r) die("FLUSHDB", r.error().text);
  auto admin = tarvon::PgConn::connect(pg_url);
  if (!admin) die("PostgreSQL", admin.error().message());
  if (auto r = admin->exec("DROP SCHEMA " + schema + " CASCADE"); !r) die("DROP SCHEMA", r.error().message());
  return 0;
}
