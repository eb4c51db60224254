/*
 * Picks the builder that matches the type the config variant holds and returns its sink, or its
 * error, to the caller.
 */
#include "core/events/sink.h"

#include "core/events/sinks/kafka.h"
#include "core/events/sinks/nats.h"
#include "core/events/sinks/redis_stream.h"
#include "core/events/sinks/webhook.h"

namespace tarvon {

SinkBuildResult build_event_sink(const SinkConfig& config, const std::string& source) {
  if (const auto* redis = std::get_if<RedisSinkConfig>(&config)) return build_redis_stream_sink(*redis, source);
  if (const auto* http = std::get_if<HttpSinkConfig>(&config)) {
    auto sink = HttpSink::create(*http, source);
    if (!sink) return std::unexpected(sink.error());
    // create() gives a pointer to the HTTP sink, so success is rewrapped as a pointer to the base
    // class and ownership passes to the caller.
    return std::unique_ptr<EventSink>(std::move(*sink));
  }
  if (const auto* kafka = std::get_if<KafkaSinkConfig>(&config)) return build_kafka_sink(*kafka, source);
  if (const auto* nats = std::get_if<NatsSinkConfig>(&config)) return build_nats_sink(*nats, source);
  return std::unexpected(EventsConfigError::sink_build(
      sink_name(config), "sink kind '" + std::string(sink_kind_word(config)) + "' is not available in this build"));
}

}  // namespace tarvon
