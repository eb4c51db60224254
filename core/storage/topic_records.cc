/*
 * Turns a subscription registration into its stored form.
 */
#include "core/storage/topic_records.h"

namespace tarvon {

const char* topic_mode_text(TopicMode mode) { return mode == TopicMode::Log ? "log" : "fanout"; }

SubEntry sub_entry_of(const SubscriptionRegistration& r) {
  // Values fill SubEntry by position, so their order must match its fields; the final nullopt is
  // the cursor.
  return SubEntry{r.topic,      r.subscription_name,     r.task_name,  r.queue,    r.active,
                  r.durable,    r.owner_worker_id,       r.created_at, r.priority, r.max_retries,
                  r.timeout_ms, topic_mode_text(r.mode), std::nullopt};
}

}  // namespace tarvon
