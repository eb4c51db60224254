#include "core/events/trace_context.h"

#include <nlohmann/json.hpp>

#include "core/base/json_text.h"
#include "core/base/utf8_chars.h"

namespace tarvon {
namespace {

// The four fields of version 00, and all a later version's value is read
// by: what follows them is a later format's, which this code cannot read.
constexpr size_t kTraceparentLength = 55;
// Both headers are bounded alike: a value past this is no header a tracer
// sends, and a kept one would be copied into every node job's metadata.
constexpr size_t kMaxTraceHeaderBytes = 512;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool lower_hex_not_all_zero(std::string_view digits) {
  bool nonzero = false;
  for (char c : digits) {
    if (!is_lower_hex(c)) return false;
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string trace_members(const TraceContext& context) {
  std::string out = "\"traceparent\":" + json_string(context.traceparent);
  if (context.tracestate) out += ",\"tracestate\":" + json_string(*context.tracestate);
  return out;
}

}  // namespace

bool traceparent_is_valid(std::string_view t) {
  if (t.size() < kTraceparentLength || t.size() > kMaxTraceHeaderBytes) return false;
  // Visible ASCII and spaces only: a CR or LF in a header value would start
  // another header wherever the value is written out again.
  for (char c : t) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) return false;
  }
  if (!is_lower_hex(t[0]) || !is_lower_hex(t[1]) || t.substr(0, 2) == "ff") return false;
  if (t[2] != '-' || t[35] != '-' || t[52] != '-') return false;
  if (!lower_hex_not_all_zero(t.substr(3, 32)) || !lower_hex_not_all_zero(t.substr(36, 16))) return false;
  if (!is_lower_hex(t[53]) || !is_lower_hex(t[54])) return false;
  if (t.substr(0, 2) == "00") return t.size() == kTraceparentLength;
  return t.size() == kTraceparentLength || t[55] == '-';
}

std::optional<TraceContext> TraceContext::parse(const std::optional<std::string>& traceparent,
                                                const std::optional<std::string>& tracestate) {
  if (!traceparent) return std::nullopt;
  const std::string_view parent = trim_white_space(*traceparent);
  if (!traceparent_is_valid(parent)) return std::nullopt;
  // A later version is read as version 00: its first four fields, and
  // nothing of what follows them is kept.
  TraceContext context{std::string(parent.substr(0, kTraceparentLength)), std::nullopt};
  if (tracestate) {
    const std::string_view state = trim_white_space(*tracestate);
    if (!state.empty() && state.size() <= kMaxTraceHeaderBytes) context.tracestate = std::string(state);
  }
  return context;
}

std::string inject_trace_context(const TraceContext& context, const std::optional<std::string>& metadata) {
  const std::string members = trace_members(context);
  if (!metadata || is_blank(*metadata)) return "{" + members + "}";
  const nlohmann::json parsed = parse_json_text(*metadata);
  if (!parsed.is_object()) return *metadata;
  if (parsed.contains("traceparent") || parsed.contains("tracestate")) return *metadata;
  // A valid object ends with its "}" (only JSON white space may follow).
  const size_t close = metadata->rfind('}');
  std::string out = metadata->substr(0, close);
  if (!parsed.empty()) out += ',';
  out += members;
  out += metadata->substr(close);
  return out;
}

}  // namespace tarvon
