#include "core/storage/topic_records.h"

namespace tarvon {

const char* topic_mode_text(TopicMode mode) { return mode == TopicMode::Log ? "log" : "fanout"; }

}  // namespace tarvon
