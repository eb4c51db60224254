#include "core/storage/redis/jobs/claim/redis_claim_guard.h"

#include <charconv>

#include "core/base/text_forms.h"
#include "core/storage/redis/lua_file.h"

namespace tarvon {

namespace redis_lua {
extern const LuaFile claim_guard;
}  // namespace redis_lua

namespace {

constexpr std::string_view claim_guard_call_text = R"LUA(
local guard_ok, job_doc, job_ns, job_claim, job_raw =
  claim_guard_check(KEYS[1], KEYS[2], ARGV[2], ARGV[3], ARGV[5], ARGV[NSGIVEN], ARGV[6], ARGV[EPOCH])
if not guard_ok then return {'claim_lost'} end
)LUA";

constexpr std::string_view claim_restore_text = R"LUA(
if job_claim == nil then
  local restored = ARGV[2] .. ':' .. ARGV[4]
  if ARGV[EPOCH] ~= '' then restored = restored .. '.' .. ARGV[EPOCH] end
  redis.call('SET', KEYS[2], restored)
  redis.call('ZADD', KEYS[3], ARGV[4], ARGV[1])
end
)LUA";

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, from)) {
    out.append(text.substr(from, at - from));
    out.append(with);
    from = at + what.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string argv_at(int index) { return "ARGV[" + std::to_string(index) + "]"; }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

const std::string_view kLuaClaimGuardFunctions = redis_lua::claim_guard.text;

std::string_view claim_guard_body() {
  static const std::string body = std::string(redis_lua::claim_guard.text) + std::string(claim_guard_call_text);
  return body;
}

std::string_view claim_restore_body() { return claim_restore_text; }

std::string substitute_claim_epoch(std::string_view text, std::string_view replacement) {
  return replace_all(text, kClaimEpochPlaceholder, replacement);
}

std::string claim_guard_script_head(int epoch_arg, int ns_given_arg, bool with_restore) {
  std::string text(claim_guard_body());
  if (with_restore) text += claim_restore_body();
  return replace_all(substitute_claim_epoch(text, argv_at(epoch_arg)), kClaimNsGivenPlaceholder,
                     argv_at(ns_given_arg));
}

ClaimValue read_claim_value(std::string_view value) {
  const size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return {std::string(value), std::nullopt};
  ClaimValue out{std::string(value.substr(0, colon)), std::nullopt};
  const std::string_view rest = value.substr(colon + 1);
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return out;
  const std::string_view at = rest.substr(0, dot);
  const std::string_view epoch = rest.substr(dot + 1);
  if (!all_digits(at) || !all_digits(epoch)) return out;
  int64_t e = 0;
  auto [end, ec] = std::from_chars(epoch.data(), epoch.data() + epoch.size(), e);
  if (ec == std::errc() && end == epoch.data() + epoch.size()) out.epoch = e;
  return out;
}

std::string format_claim_value(std::string_view owner, int64_t claimed_at, int64_t epoch) {
  std::string out(owner);
  out += ':';
  out += format_i64_decimal(claimed_at);
  out += '.';
  out += format_i64_decimal(epoch);
  return out;
}

}  // namespace tarvon
