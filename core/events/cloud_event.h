// The CloudEvents 1.0 form of a job event (structured mode, JSON): the
// document every sink sends, and its id.
//
// The document's attributes are specversion "1.0", the event id, the
// sink's source text, type "org.morquell.tarvon." + the kind's name, subject
// the job id, time (RFC 3339 UTC with milliseconds), datacontenttype
// "application/json", the extensions tarvonnamespace / tarvonqueue /
// tarvontask, and "data": job_id, namespace, queue, task and each detail
// the event carries (never null), plus payload_base64 only for a sink that
// includes payloads. An absent namespace is written "default".
//
// Objects are nlohmann's sorted maps, so written with cloud_event_text the
// members of the document and of "data" come out in byte order, compact.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/events/job_event.h"

namespace tarvon {

// job id ":" attempt ":" epoch ":" kind name, each number in signed decimal
// or "-" when absent: "J:2:77:job.failed", "J:-:-:job.enqueued". Depends
// only on the event, so a redelivery or another sink carries the same id.
std::string cloud_event_id(const JobEvent& event);

// The document as a JSON value, for a sink with this source text and
// payload switch. Never fails.
nlohmann::json build_cloud_event(const JobEvent& event, std::string_view source, bool include_payload);

// A document (or an array of them) as compact text, members in byte order.
// Bytes that are not UTF-8 in a text become U+FFFD rather than failing.
std::string cloud_event_text(const nlohmann::json& document);

}  // namespace tarvon
