/*
 * Builds and takes apart the text forms the Redis topic code works with: stream ids and
 * subscription members. Ids are parsed into number pairs before they are compared, since as text
 * "9-0" would sort after "10-0". The name checks keep the separators out of topic and subscription
 * names, which the split of a member relies on.
 */
#include "core/storage/redis/topics/redis_topic_keys.h"

#include <limits>

#include "core/base/text_forms.h"

namespace tarvon {
namespace {

// A part of a stream id: an unsigned decimal with an optional leading "+"
// (the rule of stored counts); 0 for anything else.
uint64_t stream_id_part(std::string_view text) { return parse_unsigned_decimal(text).value_or(0); }

}  // namespace

StreamId parse_stream_id(std::string_view id) {
  const size_t dash = id.find('-');
  if (dash == std::string_view::npos) return {stream_id_part(id), 0};
  return {stream_id_part(id.substr(0, dash)), stream_id_part(id.substr(dash + 1))};
}

std::string stream_id_after(StreamId id) {
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  if (id.seq < kTop) return std::to_string(id.ms) + "-" + std::to_string(id.seq + 1);
  // The sequence is used up here, so (5, 2^64-1) gives "6-0"; adding one to it would wrap to 0 and
  // name an earlier id.
  if (id.ms < kTop) return std::to_string(id.ms + 1) + "-0";
  // With no larger id to name, a trim that takes this as its MINID keeps the entry itself.
  return std::to_string(id.ms) + "-" + std::to_string(id.seq);
}

std::optional<CoreError> topic_name_fault(std::string_view value, std::string_view arg) {
  if (value.find_first_of(":|") == std::string_view::npos) return std::nullopt;
  return CoreError::config(std::string(arg) + " must not contain ':' or '|' on the Redis store, got '" +
                           std::string(value) + "'");
}

std::optional<CoreError> topic_names_fault(std::string_view topic, std::string_view name) {
  if (auto fault = topic_name_fault(topic, "topic")) return fault;
  return topic_name_fault(name, "subscription_name");
}

std::string subscription_member(std::string_view topic, std::string_view name) {
  std::string out(topic);
  out += '|';
  out += name;
  return out;
}

std::optional<std::pair<std::string, std::string>> split_subscription_member(std::string_view member) {
  const size_t bar = member.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(member.substr(0, bar)), std::string(member.substr(bar + 1)));
}

}  // namespace tarvon
