#include "core/events/sinks/redis_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/log.h"
#include "core/base/utf8_chars.h"
#include "core/events/cloud_event.h"

namespace tarvon {
namespace {

std::atomic<int64_t> g_time_limit_ms{5000};

// A host the password never leaves this machine for: a loopback address
// literal or the name localhost (any case, a trailing dot, or under
// ".localhost", which resolvers keep on this host). Judged from the text,
// since building connects nowhere and resolves nothing.
bool is_loopback_host(std::string_view host) {
  std::string name(host);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"))) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

// The categories after which trying the same batch again cannot help.
constexpr std::string_view kPermanentCategories[] = {
    "response error",
    "script execution aborted",
    "no script",
    "cross-slot",
    "not busy",
    "Server declined unsubscribe related command in non-subscribed mode",
    "type error",
    "invalid client config",
    "client error",
    "extension error",
    "empty sentinel list",
    "resp3 is not supported by server",
};

// An I/O failure that no retry mends: the socket may not be reached at all.
bool permanent_io(int os_error) {
  return os_error == EACCES || os_error == EPERM || os_error == ENOSYS || os_error == EOPNOTSUPP ||
         os_error == EAFNOSUPPORT || os_error == EPROTONOSUPPORT;
}

class RedisStreamSink final : public EventSink {
 public:
  RedisStreamSink(RedisSettings settings, const RedisSinkConfig& config, std::string source)
      : settings_(std::move(settings)),
        stream_(config.stream),
        max_len_(config.max_len),
        source_(std::move(source)),
        include_payload_(config.include_payload) {}

  DeliveryOutcome deliver(const std::vector<SharedJobEvent>& events) override {
    std::vector<RedisCommand> commands;
    commands.reserve(events.size());
    for (const SharedJobEvent& event : events) {
      commands.push_back(redis_stream_entry(*event, stream_, max_len_, source_, include_payload_));
    }
    // Taken out of the cache: only a delivery that succeeds puts it back.
    std::optional<RedisConn> conn = std::exchange(conn_, std::nullopt);
    if (!conn) {
      const std::chrono::milliseconds limit = redis_stream_time_limit();
      auto opened = RedisConn::open(settings_, RedisTimeouts{.connect = limit, .io = limit});
      if (!opened) return redis_failure_outcome(opened.error());
      conn.emplace(std::move(*opened));
    }
    auto replies = conn->pipeline(commands);
    if (!replies) return redis_failure_outcome(replies.error());
    for (const RedisReply& reply : *replies) {
      if (auto ok = reply.check(); !ok) return redis_failure_outcome(ok.error());
    }
    conn_ = std::move(conn);
    return DeliveryOutcome::delivered();
  }

 private:
  const RedisSettings settings_;  // holds the password: never shown
  const std::string stream_;
  const uint64_t max_len_;
  const std::string source_;
  const bool include_payload_;
  std::optional<RedisConn> conn_;
};

}  // namespace

std::chrono::milliseconds redis_stream_time_limit() {
  return std::chrono::milliseconds(g_time_limit_ms.load(std::memory_order_relaxed));
}

void set_redis_stream_time_limit(std::chrono::milliseconds limit) {
  g_time_limit_ms.store(std::max<int64_t>(1, limit.count()), std::memory_order_relaxed);
}

RedisCommand redis_stream_entry(const JobEvent& event, const std::string& stream, uint64_t max_len,
                                const std::string& source, bool include_payload) {
  const nlohmann::json document = build_cloud_event(event, source, include_payload);
  const auto member = [&](const char* name) {
    const auto it = document.find(name);
    return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // The server counts stream lengths as signed 64-bit and refuses a larger
  // MAXLEN; no stream can reach that many entries, so the cap is the same.
  const uint64_t cap = std::min<uint64_t>(max_len, INT64_MAX);
  return RedisCommand{
      "XADD", stream, "MAXLEN", "~", std::to_string(cap), "*",
      "id", cloud_event_id(event),
      "type", member("type"),
      "source", source,
      "time", member("time"),
      "namespace", event.ns.value_or("default"),
      "queue", event.queue,
      "task", event.task,
      "event", cloud_event_text(document),
  };
}

DeliveryOutcome redis_failure_outcome(const RedisError& error) {
  const std::string_view category = error.category();
  const bool permanent =
      std::find(std::begin(kPermanentCategories), std::end(kPermanentCategories), category) !=
          std::end(kPermanentCategories) ||
      (error.kind == RedisError::Kind::Io && permanent_io(error.os_error));
  if (permanent) return DeliveryOutcome::rejected("redis refused the batch: " + std::string(category));
  return DeliveryOutcome::retryable("redis unavailable: " + std::string(category));
}

SinkBuildResult build_redis_stream_sink(const RedisSinkConfig& config, const std::string& source) {
  const char* value = std::getenv(config.url_env.c_str());
  if (value == nullptr || !is_well_formed_utf8(value) || is_blank(value)) {
    return std::unexpected(
        EventsConfigError::sink_build(config.name, "url_env names '" + config.url_env + "', which is unset or empty"));
  }
  auto settings = parse_redis_url(value);
  // A rediss:// URL parses, but this build has no TLS: refused here rather
  // than at every delivery.
  if (!settings || settings->tls) {
    return std::unexpected(
        EventsConfigError::sink_build(config.name, "url is not a usable redis:// URL (invalid client config)"));
  }
  if (settings->password && settings->transport == RedisSettings::Transport::Tcp &&
      !is_loopback_host(settings->host)) {
    log_warn(kRedisStreamLogTarget, "[tarvon] events sink '" + config.name +
                                        "': the Redis password travels unencrypted over plain TCP to a host that "
                                        "is not loopback; reach a server off this host through a TLS tunnel or a "
                                        "private network");
  }
  return std::make_unique<RedisStreamSink>(std::move(*settings), config, source);
}

}  // namespace tarvon
