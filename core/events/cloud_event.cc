/*
 * Turns a job event into a CloudEvents document and the document into text. build_cloud_event
 * fills the inner data object first, then the envelope around it, with the id from cloud_event_id.
 * Nothing is kept between calls.
 */
#include "core/events/cloud_event.h"

#include "core/base/base64.h"
#include "core/base/time_text.h"

namespace tarvon {
namespace {

constexpr std::string_view kTypePrefix = "org.morquell.tarvon.";

template <typename T>
std::string number_or_dash(const std::optional<T>& v) {
  return v ? std::to_string(*v) : std::string("-");
}

}  // namespace

std::string cloud_event_id(const JobEvent& event) {
  std::string id = event.job_id;
  id += ':';
  id += number_or_dash(event.attempt);
  id += ':';
  id += number_or_dash(event.epoch);
  id += ':';
  id += event_kind_name(event.kind);
  return id;
}

nlohmann::json build_cloud_event(const JobEvent& event, std::string_view source, bool include_payload) {
  // Only an absent namespace falls back; a present but empty one stays empty in both places it is
  // written.
  const std::string ns = event.ns.value_or("default");
  nlohmann::json data = nlohmann::json::object();
  data["job_id"] = event.job_id;
  data["namespace"] = ns;
  data["queue"] = event.queue;
  data["task"] = event.task;
  // These tests ask whether a value is present, not what it is, so 0, false and empty text are
  // still written.
  if (event.attempt) data["attempt"] = *event.attempt;
  if (event.error) data["error"] = *event.error;
  if (event.timed_out) data["timed_out"] = *event.timed_out;
  if (event.wake_at_ms) data["wake_at_ms"] = *event.wake_at_ms;
  if (event.wall_time_ns) data["wall_time_ns"] = *event.wall_time_ns;
  if (event.reason) data["reason"] = *event.reason;
  if (include_payload && event.payload) data["payload_base64"] = base64_encode(*event.payload);

  nlohmann::json doc = nlohmann::json::object();
  doc["specversion"] = "1.0";
  doc["id"] = cloud_event_id(event);
  doc["source"] = std::string(source);
  doc["type"] = std::string(kTypePrefix) + std::string(event_kind_name(event.kind));
  doc["subject"] = event.job_id;
  doc["time"] = rfc3339_millis(event.time_ms);
  doc["datacontenttype"] = "application/json";
  doc["tarvonnamespace"] = ns;
  doc["tarvonqueue"] = event.queue;
  doc["tarvontask"] = event.task;
  doc["data"] = std::move(data);
  return doc;
}

std::string cloud_event_text(const nlohmann::json& document) {
  // Indent -1 selects the one-line form. With nlohmann's default strict handler, dump would throw
  // on a byte that is not UTF-8.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarvon
