/*
 * Turns ids, namespaces and queue names into the exact bytes of keys and channels. The builders
 * hand their parts to make_key, which joins them behind the prefix, and a namespace first passes
 * through namespace_segment. Worker members use the same segment without a prefix, and
 * parse_worker_member takes them apart again. The prefix is the only state, so builders can be
 * called in any order.
 */
#include "core/storage/redis/keys/redis_keys.h"

#include <algorithm>
#include <cstring>

#include "core/base/clock.h"
#include "core/base/text_forms.h"

namespace tarvon {

std::string namespace_segment(const std::optional<std::string>& ns) {
  // No namespace and an empty one stay apart: the first gives "-", the second "0:".
  if (!ns) return "-";
  std::string out = std::to_string(ns->size());
  out += ':';
  out += *ns;
  return out;
}

std::string worker_member(const std::optional<std::string>& ns, std::string_view id) {
  std::string out = namespace_segment(ns);
  out += ':';
  out += id;
  return out;
}

std::optional<WorkerMember> parse_worker_member(std::string_view member) {
  // A length starts with a digit, so "-:" can only mean the default namespace. The id is all that
  // follows, colons included.
  if (member.starts_with("-:")) return WorkerMember{std::nullopt, std::string(member.substr(2))};
  const size_t colon = member.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const auto length = parse_unsigned_decimal(member.substr(0, colon), member.size());
  if (!length) return std::nullopt;
  const std::string_view rest = member.substr(colon + 1);
  // The namespace is cut by its length, not at the next colon: "3:a:b:w1" leaves "a:b:w1", whose
  // byte 3 is ':', giving namespace "a:b" and id "w1". The size test must come first to keep the
  // index in range. An empty id is accepted.
  if (rest.size() < *length + 1 || rest[*length] != ':') return std::nullopt;
  return WorkerMember{std::string(rest.substr(0, *length)), std::string(rest.substr(*length + 1))};
}

double queue_score(int32_t priority, int64_t scheduled_at) {
  const int64_t clamped = std::clamp<int64_t>(priority, 0, 999);
  // One step of priority weighs 10^13 ms, more than a present-day time of about 1.7 * 10^12, so
  // priority decides first and time orders jobs within it.
  return static_cast<double>(sat_add(sat_mul(1000 - clamped, 10'000'000'000'000), scheduled_at));
}

bool RedisKeys::addresses_another_key(std::string_view id) {
  // archived:all, archived:expiry, dlq:all; every other fixed key under the
  // id prefixes has a ":" after its first word (archived:by_ns:..., dlq:by_ns:...).
  return id.empty() || id.find(':') != std::string_view::npos || id == "all" || id == "expiry";
}

std::string RedisKeys::make_key(std::initializer_list<std::string_view> parts) const {
  // Sized once and filled in place: a key is made for each index a call
  // names, several a job.
  size_t size = prefix_.size() + (parts.size() > 0 ? parts.size() - 1 : 0);
  // With prefix "tarvon:" and parts "jobs" and "all" the size is 7 + 1 + 4 + 3 = 15.
  for (std::string_view p : parts) size += p.size();
  std::string key(size, ':');
  char* at = key.data();
  std::memcpy(at, prefix_.data(), prefix_.size());
  at += prefix_.size();
  // No ':' goes between the prefix and the first part, so the prefix has to bring its own
  // separator.
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) ++at;  // past the ':' the key was filled with
    first = false;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!p.empty()) std::memcpy(at, p.data(), p.size());
    at += p.size();
  }
  return key;
}

std::string RedisKeys::claim_scope(const std::optional<std::string>& ns, std::string_view queue) const {
  // The empty last part leaves a trailing ':' for callers to append "heads" or "ready:" to. The
  // temporary strings behind the views live until the full expression ends, after make_key has
  // copied them.
  return make_key({"claim", namespace_segment(ns), std::to_string(queue.size()), queue, ""});
}

std::string RedisKeys::status_set(JobStatus s) const {
  // The status enters the key as its number, so renumbering JobStatus would orphan stored sets;
  // the upgrade script also spells out "jobs:status:0".
  return make_key({"jobs", "status", format_i32_decimal(static_cast<int32_t>(s))});
}

std::string RedisKeys::archived_status_set(JobStatus s) const {
  return make_key({"archived", "status", format_i32_decimal(static_cast<int32_t>(s))});
}

std::string RedisKeys::namespace_index_key(const std::optional<std::string>& ns) const {
  return make_key({"jobs", "by_ns", namespace_segment(ns)});
}

std::string RedisKeys::unique_key(const std::optional<std::string>& ns, std::string_view key) const {
  // The caller's key may hold ':' because it comes last and the segment's length fixes where it
  // starts.
  return make_key({"jobs", "unique", namespace_segment(ns), key});
}

std::string RedisKeys::debounce_key(const std::optional<std::string>& ns, std::string_view key) const {
  return make_key({"jobs", "debounce", namespace_segment(ns), key});
}

std::optional<std::string> RedisKeys::job_debounce_key(const Job& job) const {
  if (!job.debounce_key) return std::nullopt;
  return debounce_key(job.ns, *job.debounce_key);
}

std::string RedisKeys::archived_namespace_key(const std::optional<std::string>& ns) const {
  return make_key({"archived", "by_ns", namespace_segment(ns)});
}

std::string RedisKeys::paused_queues_key(const std::optional<std::string>& ns) const {
  // The default namespace has no "-" part here, unlike in the other namespace keys.
  if (!ns) return make_key({"queues", "paused"});
  return make_key({"queues", "paused", namespace_segment(ns)});
}

std::string RedisKeys::notify_channel(const std::optional<std::string>& ns, std::string_view queue) const {
  return make_key({"notify", namespace_segment(ns), queue});
}

std::string RedisKeys::dead_letter_namespace_key(const std::optional<std::string>& ns) const {
  return make_key({"dlq", "by_ns", namespace_segment(ns)});
}

namespace {

std::vector<std::string> each(const RedisKeys& k, std::string_view family, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  // Duplicates are kept, so result i belongs to ids[i].
  for (const auto& id : ids) out.push_back(k.make_key({family, id}));
  return out;
}

}  // namespace

std::vector<std::string> RedisKeys::job_keys(const std::vector<std::string>& ids) const {
  return each(*this, "job", ids);
}
std::vector<std::string> RedisKeys::claim_settle_keys(const std::vector<std::string>& ids) const {
  return each(*this, "claim_settle", ids);
}
std::vector<std::string> RedisKeys::dead_letter_keys(const std::vector<std::string>& ids) const {
  return each(*this, "dlq", ids);
}
std::vector<std::string> RedisKeys::metric_keys(const std::vector<std::string>& ids) const {
  return each(*this, "metric", ids);
}
std::vector<std::string> RedisKeys::task_log_keys(const std::vector<std::string>& ids) const {
  return each(*this, "log", ids);
}

std::vector<std::string> RedisKeys::notify_channels(const std::optional<std::string>& ns,
                                                    const std::vector<std::string>& queues) const {
  std::vector<std::string> out;
  out.reserve(queues.size());
  for (const auto& q : queues) out.push_back(notify_channel(ns, q));
  return out;
}

}  // namespace tarvon
