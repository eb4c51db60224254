#include "core/events/sink.h"


namespace tarvon {

SinkBuildResult build_event_sink(const SinkConfig& config, const std::string& source) {
  (void)source;
  return std::unexpected(EventsConfigError::sink_build(
      sink_name(config), "sink kind '" + std::string(sink_kind_word(config)) + "' is not available in this build"));
}

}  // namespace tarvon
