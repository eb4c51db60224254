#include "core/events/sink.h"

#include "core/events/sinks/kafka.h"
#include "core/events/sinks/nats.h"

namespace tarvon {

SinkBuildResult build_event_sink(const SinkConfig& config, const std::string& source) {
  if (const auto* kafka = std::get_if<KafkaSinkConfig>(&config)) return build_kafka_sink(*kafka, source);
  if (const auto* nats = std::get_if<NatsSinkConfig>(&config)) return build_nats_sink(*nats, source);
  return std::unexpected(EventsConfigError::sink_build(
      sink_name(config), "sink kind '" + std::string(sink_kind_word(config)) + "' is not available in this build"));
}

}  // namespace tarvon
