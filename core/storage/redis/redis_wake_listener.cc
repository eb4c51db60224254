#include "core/storage/redis/redis_wake_listener.h"

#include <algorithm>
#include <utility>

#include "core/base/backoff.h"
#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/thread_name.h"
#include "core/db/redis/redis_conn.h"
#include "core/storage/redis/redis_ops.h"

namespace tarvon {
namespace {

constexpr std::string_view kListenerLogTarget = "tarvon_core::storage::redis_backend::listener";

// The pause cap in seconds, as the first failure's message names it.
constexpr int64_t kPauseCapSeconds = 30;

}  // namespace

// The same rule as the integers the store reads back from its keys.
std::optional<int64_t> parse_wake_payload(std::string_view payload) { return redis_ops::parse_i64(payload); }

RedisWakeListener::RedisWakeListener(RedisSettings settings, std::vector<std::string> channels, OnWake on_wake,
                                     WakeListenerTimings timings)
    : settings_(std::move(settings)),
      channels_(std::move(channels)),
      on_wake_(std::move(on_wake)),
      timings_(timings),
      thread_([this] { run(); }) {}

RedisWakeListener::~RedisWakeListener() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void RedisWakeListener::run() {
  name_this_thread("tarvon-pubsub");
  // The refusals' pause, and the failures in a row of a server that is
  // away (the outage schedule's count).
  std::chrono::milliseconds pause = timings_.first_pause;
  uint32_t away = 0;
  bool failed = false;
  // Logs one failure and waits the pause, in slices, unless stopped. A
  // server that is away is the store's outage, which the worker's poller
  // reports: the listener only notes it (DEBUG). A server that answers and
  // refuses (SUBSCRIBE not allowed) is the listener's own to report.
  auto failure = [&](std::string_view step, const RedisError& e) {
    const std::string& error = e.text;
    if (!failed && e.store_condition().unavailable) {
      failed = true;
      log_debug(kListenerLogTarget, "push-dispatch: redis listener " + std::string(step) + " failed: " + error +
                                        "; the server is away, dispatch polls until the listener is back");
    } else if (!failed) {
      failed = true;
      log_error(kListenerLogTarget, "push-dispatch: redis listener " + std::string(step) + " failed: " + error +
                                "; dispatch falls back to polling and the listener keeps retrying (up to every " +
                                std::to_string(kPauseCapSeconds) +
                                "s). If this Redis cannot SUBSCRIBE, turn push dispatch off (push_dispatch = false, "
                                "or TARVON_PUSH_DISPATCH=false on the server)");
    } else {
      log_debug(kListenerLogTarget, "push-dispatch: redis listener " + std::string(step) + " failed again: " + error);
    }
    int64_t wait_ms = 0;
    if (e.store_condition().unavailable) {
      wait_ms = outage_pause(++away, backoff_random()).count();
    } else {
      away = 0;
      wait_ms = pause.count();
      pause = std::min(pause * 2, timings_.max_pause);
    }
    const int64_t until = monotonic_now_ms() + wait_ms;
    while (!stop_.load()) {
      const int64_t left = until - monotonic_now_ms();
      if (left <= 0) break;
      std::this_thread::sleep_for(std::min(std::chrono::milliseconds(left), timings_.pause_slice));
    }
  };
  while (!stop_.load()) {
    RedisTimeouts timeouts;
    timeouts.connect = timings_.connect;
    timeouts.io = timings_.connect;
    auto conn = RedisConn::open(settings_, timeouts);
    if (!conn) {
      failure("connect", conn.error());
      continue;
    }
    RedisCommand subscribe = {"SUBSCRIBE"};
    subscribe.insert(subscribe.end(), channels_.begin(), channels_.end());
    std::optional<RedisError> refused;
    if (auto sent = conn->send(subscribe); !sent) refused = sent.error();
    for (size_t confirmed = 0; !refused && confirmed < channels_.size();) {
      auto reply = conn->read_pushed(timings_.connect);
      if (!reply) {
        refused = reply.error();
      } else if (!*reply) {
        // A server that answers commands but not SUBSCRIBE (a proxy without
        // pub/sub) is no outage: the listener reports it.
        refused = RedisError::client("no answer to SUBSCRIBE within " + std::to_string(timings_.connect.count()) +
                                     " ms");
      } else if (auto ok = (*reply)->check(); !ok) {
        refused = ok.error();
      } else {
        ++confirmed;
      }
    }
    if (refused) {
      failure("SUBSCRIBE", *refused);
      continue;
    }
    pause = timings_.first_pause;
    away = 0;
    failed = false;
    on_wake_(std::nullopt);
    std::optional<RedisError> broken;
    while (!stop_.load()) {
      auto reply = conn->read_pushed(timings_.read_slice);
      if (!reply) {
        broken = reply.error();
        break;
      }
      if (!*reply) continue;
      const RedisReply& r = **reply;
      if (r.is_array() && r.size() == 3 && r.at(0).text() == "message") {
        const ReplyView payload = r.at(2);
        on_wake_(payload.type() == ReplyView::Type::String ? parse_wake_payload(payload.text()) : std::nullopt);
      }
    }
    if (broken) {
      failure("pub/sub read", *broken);
      continue;
    }
    (void)conn->send({"UNSUBSCRIBE"});
  }
}

}  // namespace tarvon
