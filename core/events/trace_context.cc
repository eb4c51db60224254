#include "core/events/trace_context.h"

#include <nlohmann/json.hpp>

#include "core/base/json_text.h"
#include "core/base/utf8_chars.h"

namespace tarvon {
namespace {

constexpr size_t kTraceparentLength = 55;
constexpr size_t kMaxTracestateBytes = 512;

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
  for (char c : t) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  if (t.size() < kTraceparentLength) return false;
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
  TraceContext context{std::string(parent), std::nullopt};
  if (tracestate) {
    const std::string_view state = trim_white_space(*tracestate);
    if (!state.empty() && state.size() <= kMaxTracestateBytes) context.tracestate = std::string(state);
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
