// W3C trace context carried by a workflow run into the metadata of its
// node jobs, under "traceparent" and "tracestate", where a task (or any
// reader of the job's metadata) finds it.
//
// An invalid traceparent is dropped without error or log: tracing is
// advisory and must never fail a submission. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvon {

struct TraceContext {
  std::string traceparent;                // valid, 55 bytes: version, trace id, parent id, flags
  std::optional<std::string> tracestate;  // 1 to 512 bytes, without surrounding white space

  // None without a traceparent or when it is not valid once trimmed. A
  // later version's value keeps its first 55 bytes, the four fields version
  // 00 has; what follows them is dropped. A tracestate that is absent, blank
  // or longer than 512 bytes once trimmed is left out; its content is not
  // examined.
  static std::optional<TraceContext> parse(const std::optional<std::string>& traceparent,
                                           const std::optional<std::string>& tracestate);

  bool operator==(const TraceContext&) const = default;
};

// A traceparent header value: version, 32-digit trace id, 16-digit parent
// id and flags in lower-case hex, joined by "-"; ids not all zeros; version
// "ff" refused; version "00" exactly 55 characters, later versions 55 or
// followed by "-" and more; at most 512 bytes, all visible ASCII or spaces
// (no CR, LF or other control character).
bool traceparent_is_valid(std::string_view text);

// The job metadata with the context added as "traceparent" (and
// "tracestate") members, compact, after the object's own members and
// before its closing brace, the object's text otherwise unchanged (so
// readers that look at its first members still find them there). Metadata
// absent or blank gives an object of the trace members alone; metadata that
// is not a JSON object, or already holds either member at its top level, is
// returned unchanged: a context already present is never replaced.
std::string inject_trace_context(const TraceContext& context, const std::optional<std::string>& metadata);

}  // namespace tarvon
