// Topic throughput on a file-backed SQLite store and, given a Redis URL, on
// the Redis store, each beside single enqueue measured in the same run on
// the same store.
//
// Figures per store:
//   single enqueue   gate_enqueue, one job per call: the reference
//   fan-out publish  publish to a topic with kSubscriptions active fan-out
//                    subscriptions: one subscription listing, one declared
//                    topic read and one batch of kSubscriptions jobs per
//                    message (messages/s and jobs/s)
//   log publish      publish to a declared log topic with one log
//                    subscription: one listing and one append per message
//   lease            the log's messages leased kLeaseBatch at a time by
//                    the log subscription (messages/s)
//   ack              each leased message acknowledged, one call each
//
// Usage: topic_bench [messages] [dir] [redis-url]
// The Redis URL may also come from TARVON_BENCH_REDIS_URL; the run's keys
// live under a prefix of its own and are deleted at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <unistd.h>

#include <vector>

#include "bench/bench_support.h"
#include "core/base/clock.h"
#include "core/quota/quota_gate.h"
#include "core/storage/open_store.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/storage.h"
#include "core/topics/publish.h"

namespace {

using bench_support::bench_request;
using bench_support::die;
using bench_support::seconds_since;

constexpr int kSubscriptions = 10;
constexpr int64_t kLeaseBatch = 10;

tarvon::PublishRequest publish_request(const std::string& topic) {
  tarvon::PublishRequest r;
  r.topic = topic;
  r.payload = std::string(64, 'x');
  r.scheduled_at = tarvon::now_unix_ms();
  r.default_timeout_ms = 30'000;
  r.default_max_retries = 3;
  return r;
}

double single_enqueue(const tarvon::Storage& storage, int jobs) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < jobs; ++i) {
    if (auto r = tarvon::gate_enqueue(storage, bench_request()); !r) die("gate_enqueue", r.error());
  }
  return jobs / seconds_since(start);
}

double publish_rate(const tarvon::Storage& storage, const std::string& topic, int messages, size_t jobs_each) {
  const tarvon::PublishRequest request = publish_request(topic);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < messages; ++i) {
    auto jobs = tarvon::publish(storage, request);
    if (!jobs) die("publish", jobs.error());
    if (jobs->size() != jobs_each) {
      std::fprintf(stderr, "publish to %s made %zu jobs, expected %zu\n", topic.c_str(), jobs->size(), jobs_each);
      std::exit(1);
    }
  }
  return messages / seconds_since(start);
}

void subscribe(const tarvon::Storage& storage, const std::string& topic, const std::string& name,
               tarvon::TopicMode mode) {
  tarvon::SubscriptionRegistration r;
  r.topic = topic;
  r.subscription_name = name;
  r.task_name = "bench.task";
  r.queue = "bench";
  r.created_at = tarvon::now_unix_ms();
  r.mode = mode;
  if (auto done = storage.register_subscription(r); !done) die("register_subscription", done.error());
}

struct TopicFigures {
  double single = 0;
  double fanout = 0;
  double log = 0;
  double lease = 0;
  double ack = 0;
};

// Leases the whole log of "log" in batches, then acknowledges every leased
// message: (leased messages/s, acks/s).
std::pair<double, double> lease_and_ack(const tarvon::Storage& storage, int messages) {
  std::vector<std::string> leased;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto batch = storage.lease_topic_messages("log", "reader", kLeaseBatch, 3'600'000);
    if (!batch) die("lease_topic_messages", batch.error());
    if (batch->empty()) break;
    for (const tarvon::TopicMessage& m : *batch) leased.push_back(m.id);
  }
  const double lease = leased.size() / seconds_since(start);
  if (leased.size() != static_cast<size_t>(messages)) {
    std::fprintf(stderr, "leased %zu messages, expected %d\n", leased.size(), messages);
    std::exit(1);
  }
  const auto acks = std::chrono::steady_clock::now();
  for (const std::string& id : leased) {
    auto done = storage.ack_message("log", "reader", id);
    if (!done) die("ack_message", done.error());
    if (!*done) {
      std::fprintf(stderr, "ack of %s refused\n", id.c_str());
      std::exit(1);
    }
  }
  return {lease, leased.size() / seconds_since(acks)};
}

TopicFigures run_topics(const tarvon::Storage& storage, int messages) {
  for (int i = 0; i < kSubscriptions; ++i) {
    subscribe(storage, "fanout", "sub" + std::to_string(i), tarvon::TopicMode::Fanout);
  }
  if (auto r = storage.declare_topic("log", tarvon::TopicMode::Log, 3'600'000); !r) die("declare_topic", r.error());
  subscribe(storage, "log", "reader", tarvon::TopicMode::Log);
  TopicFigures f;
  f.single = single_enqueue(storage, messages);
  f.fanout = publish_rate(storage, "fanout", messages, kSubscriptions);
  f.log = publish_rate(storage, "log", messages, 0);
  std::tie(f.lease, f.ack) = lease_and_ack(storage, messages);
  return f;
}

void print_figures(const char* store, const TopicFigures& f, const TopicFigures* sqlite) {
  auto beside = [&](double v, double sqlite_v) {
    if (sqlite == nullptr) return std::string();
    char text[64];
    std::snprintf(text, sizeof text, "  x%.2f of SQLite", v / sqlite_v);
    return std::string(text);
  };
  std::printf("%s\n", store);
  std::printf("  single enqueue                %10.0f jobs/s%s\n", f.single,
              beside(f.single, sqlite ? sqlite->single : 1).c_str());
  std::printf("  fan-out publish (%2d subs)     %10.0f messages/s  %10.0f jobs/s   x%.2f of single enqueue%s\n",
              kSubscriptions, f.fanout, f.fanout * kSubscriptions, f.fanout * kSubscriptions / f.single,
              beside(f.fanout, sqlite ? sqlite->fanout : 1).c_str());
  std::printf("  log publish (1 log sub)       %10.0f messages/s                     x%.2f of single enqueue%s\n",
              f.log, f.log / f.single, beside(f.log, sqlite ? sqlite->log : 1).c_str());
  std::printf("  lease (%2lld a call)             %10.0f messages/s                     x%.2f of single enqueue%s\n",
              static_cast<long long>(kLeaseBatch), f.lease, f.lease / f.single,
              beside(f.lease, sqlite ? sqlite->lease : 1).c_str());
  std::printf("  ack (one a call)              %10.0f messages/s                     x%.2f of single enqueue%s\n",
              f.ack, f.ack / f.single, beside(f.ack, sqlite ? sqlite->ack : 1).c_str());
}

// Deletes every key under `prefix` (the run's own).
void drop_redis_keys(const tarvon::RedisStorage& store, const std::string& prefix) {
  auto conn = store.acquire_connection();
  if (!conn) die("redis", conn.error());
  std::string cursor = "0";
  do {
    auto page = conn->command({"SCAN", cursor, "MATCH", prefix + "*", "COUNT", "1000"});
    if (!page) die("redis SCAN", tarvon::redis_core_error(page.error()));
    cursor = std::string(page->at(0).text());
    tarvon::RedisCommand del = {"DEL"};
    for (size_t i = 0; i < page->at(1).size(); ++i) del.emplace_back(page->at(1).at(i).text());
    if (del.size() > 1) {
      if (auto gone = conn->command(del); !gone) die("redis DEL", tarvon::redis_core_error(gone.error()));
    }
  } while (cursor != "0");
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::filesystem::path dir =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path() / "tarvon-topic-bench";
  const char* env_url = std::getenv("TARVON_BENCH_REDIS_URL");
  const std::string redis_url = argc > 3 ? argv[3] : env_url != nullptr ? env_url : "";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "bench.db").string();

  auto store = tarvon::open_sqlite_store(path, 8, true);
  if (!store) die("open", store.error());
  const tarvon::Storage storage(std::move(*store));
  std::printf("%d messages per run, 64-byte payloads\n", messages);
  const TopicFigures sqlite = run_topics(storage, messages);
  print_figures(("SQLite file " + path + " (WAL, synchronous NORMAL)").c_str(), sqlite, nullptr);
  std::filesystem::remove_all(dir);

  if (redis_url.empty()) {
    std::printf("Redis: no URL given (argument 3 or TARVON_BENCH_REDIS_URL)\n");
    return 0;
  }
  const std::string prefix = "tarvon-topic-bench:" + std::to_string(::getpid()) + ":";
  auto redis = tarvon::RedisStorage::open(redis_url, prefix);
  if (!redis) die("open redis", redis.error());
  const TopicFigures on_redis = run_topics(tarvon::redis_front(*redis), messages);
  print_figures(("Redis (keys under " + prefix + ")").c_str(), on_redis, &sqlite);
  drop_redis_keys(*redis, prefix);
  return 0;
}
