// Topic publishing throughput on a file-backed SQLite store, beside single
// enqueue measured in the same run on the same store.
//
// Three figures:
//   single enqueue   gate_enqueue, one job per call: the reference
//   fan-out publish  publish to a topic with kSubscriptions active fan-out
//                    subscriptions: one subscription listing, one declared
//                    topic read and one batch of kSubscriptions jobs per
//                    message (messages/s and jobs/s)
//   log publish      publish to a declared log topic with one log
//                    subscription: one listing and one append per message
//
// Usage: topic_bench [messages] [dir]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/base/clock.h"
#include "core/quota/quota_gate.h"
#include "core/storage/open_store.h"
#include "core/storage/storage.h"
#include "core/topics/publish.h"

namespace {

constexpr int kSubscriptions = 10;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what, const tarvon::CoreError& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
  std::exit(1);
}

tarvon::EnqueueRequest bench_request() {
  tarvon::EnqueueRequest r;
  r.task_name = "bench.task";
  r.payload = std::string(64, 'x');
  r.queue = "bench";
  r.scheduled_at = tarvon::now_unix_ms();
  r.max_retries = 3;
  r.timeout_ms = 30'000;
  return r;
}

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

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::filesystem::path dir =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path() / "tarvon-topic-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "bench.db").string();

  auto store = tarvon::open_sqlite_store(path, 8, true);
  if (!store) die("open", store.error());
  const tarvon::Storage storage(std::move(*store));
  for (int i = 0; i < kSubscriptions; ++i) {
    subscribe(storage, "fanout", "sub" + std::to_string(i), tarvon::TopicMode::Fanout);
  }
  if (auto r = storage.declare_topic("log", tarvon::TopicMode::Log, 3'600'000); !r) die("declare_topic", r.error());
  subscribe(storage, "log", "reader", tarvon::TopicMode::Log);

  std::printf("SQLite file %s (WAL, synchronous NORMAL); %d messages per run, 64-byte payloads\n", path.c_str(),
              messages);
  const double single = single_enqueue(storage, messages);
  const double fanout = publish_rate(storage, "fanout", messages, kSubscriptions);
  const double log = publish_rate(storage, "log", messages, 0);
  std::printf("single enqueue                %10.0f jobs/s\n", single);
  std::printf("fan-out publish (%2d subs)     %10.0f messages/s  %10.0f jobs/s   x%.2f of single enqueue jobs/s\n",
              kSubscriptions, fanout, fanout * kSubscriptions, fanout * kSubscriptions / single);
  std::printf("log publish (1 log sub)       %10.0f messages/s                     x%.2f of single enqueue\n", log,
              log / single);
  std::filesystem::remove_all(dir);
  return 0;
}
