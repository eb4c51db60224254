/*
 * Decides for each namespace in an enqueue call whether its requests may be stored, and answers by
 * position. Requests are grouped by namespace; a group's quota comes from the cache or, on a miss,
 * from the settings, and the group is checked first against max_pending and then against
 * enqueue_rate. A group that goes over becomes either one reason text copied to its positions or
 * an error that ends the call, depending on on_excess. The rate check takes tokens from the store,
 * so asking is not a pure query: asking twice costs twice.
 */
#include "core/quota/admission.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "core/storage/storage.h"
#include "core/base/clock.h"
#include "core/base/text_forms.h"

namespace tarvon {
namespace {

// For messages only: jobs without a namespace read the same here as a namespace called "default",
// while their setting and bucket keys differ.
std::string ns_word(const std::optional<std::string>& ns) { return ns ? *ns : "default"; }

std::string length_prefixed(const std::string& ns) { return std::to_string(ns.size()) + ":" + ns; }

// Why a group is over its quota, as admission reports it.
struct Excess {
  // True when max_pending was exceeded, false for enqueue_rate; `pending` has a meaning only when
  // this is true. An Excess may be built only for a limit the quota has set, because the message
  // builders dereference that limit.
  bool pending_kind = true;
  int64_t pending = 0;
};

CoreError rejection(const NamespaceQuota& q, const std::optional<std::string>& ns, const Excess& e,
                    const std::string& first_queue) {
  if (e.pending_kind) return CoreError::queue_full(first_queue, e.pending, *q.max_pending);
  return CoreError::rate_limited("namespace " + shown_text(ns_word(ns)) + " enqueue_rate " + *q.enqueue_rate);
}

std::string shed_reason(const NamespaceQuota& q, const std::optional<std::string>& ns, const Excess& e) {
  if (e.pending_kind) {
    return "quota: namespace " + shown_text(ns_word(ns)) + " is at max_pending " + std::to_string(*q.max_pending) + " (" +
           std::to_string(e.pending) + " pending), and its on_excess is drop";
  }
  return "quota: namespace " + shown_text(ns_word(ns)) + " is over enqueue_rate " + *q.enqueue_rate +
         ", and its on_excess is drop";
}

// Whether a group of `n` requests of `ns` goes over `q`; nullopt when it
// stays within it.
Result<std::optional<Excess>> check_group(const Storage& storage, const NamespaceQuota& q,
                                          const std::optional<std::string>& ns, size_t n) {
  const int64_t count = static_cast<int64_t>(std::min<size_t>(n, std::numeric_limits<int64_t>::max()));
  if (q.max_pending) {
    auto pending = storage.count_queue_jobs(ns, JobStatus::Pending);
    if (!pending) return fail(std::move(pending.error()));
    // The whole group must fit, and reaching the limit exactly is allowed: 5 pending plus 5 passes
    // a limit of 10, 6 plus 5 does not. Returning here keeps a group refused for its backlog from
    // spending tokens.
    if (sat_add(*pending, count) > *q.max_pending) return std::optional<Excess>(Excess{true, *pending});
  }
  if (!q.enqueue_rate) return std::optional<Excess>();
  const auto rate = parse_rate_limit(*q.enqueue_rate);
  // Validation refuses such quotas; a rate that does not read sets no limit.
  if (!rate) return std::optional<Excess>();
  // Clamped before narrowing: a plain cast would turn 4294967296 requests into a cost of 0.
  const auto cost = static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
  auto taken = storage.take_tokens(enqueue_bucket_key(ns), rate->max_tokens, rate->refill_per_second, cost);
  if (!taken) return fail(std::move(taken.error()));
  if (!*taken) return std::optional<Excess>(Excess{false, 0});
  return std::optional<Excess>();
}

}  // namespace

std::string quota_setting_key(const std::optional<std::string>& ns) {
  return ns ? "quota:ns:" + length_prefixed(*ns) : "quota:default";
}

std::string enqueue_bucket_key(const std::optional<std::string>& ns) {
  return ns ? "quota::" + length_prefixed(*ns) + "::enqueue" : "quota::-::enqueue";
}

Result<SharedQuota> load_namespace_quota(const Storage& storage, const std::optional<std::string>& ns) {
  auto text = storage.get_setting(quota_setting_key(ns));
  if (!text) return fail(std::move(text.error()));
  // Success holding a null pointer means no quota, which callers must tell apart from a failed
  // read.
  if (!*text) return SharedQuota();
  auto quota = parse_namespace_quota(**text);
  if (!quota) {
    return fail(CoreError::config("quota for namespace " + ns_word(ns) +
                                  " is unreadable, refusing rather than running unlimited: " +
                                  quota.error().message()));
  }
  return SharedQuota(std::make_shared<const NamespaceQuota>(std::move(*quota)));
}

Result<SharedQuota> lookup_namespace_quota(QuotaCache& cache, const Storage& storage,
                                           const std::optional<std::string>& ns) {
  // A cached null is a hit too, so a namespace without a quota does not cost a settings read on
  // each call.
  if (auto cached = cache.fresh(ns)) return std::move(*cached);
  auto loaded = load_namespace_quota(storage, ns);
  if (!loaded) return fail(std::move(loaded.error()));
  cache.store(ns, *loaded);
  return loaded;
}

namespace {

// The answer for a group of `n` requests of `ns` (the first on
// `first_queue`): none when admitted, the shed reason when dropped, the
// rejection or the failure otherwise.
Result<std::optional<std::string>> group_verdict(const Storage& storage, QuotaCache& cache,
                                                 const std::optional<std::string>& ns, size_t n,
                                                 const std::string& first_queue) {
  auto quota = lookup_namespace_quota(cache, storage, ns);
  if (!quota) return fail(std::move(quota.error()));
  if (!*quota) return std::optional<std::string>();
  // `quota` keeps its share of the object until return, so this reference stays valid even if the
  // cache entry is replaced meanwhile.
  const NamespaceQuota& q = **quota;
  auto excess = check_group(storage, q, ns, n);
  if (!excess) return fail(std::move(excess.error()));
  if (!*excess) return std::optional<std::string>();
  if (q.on_excess == OnExcess::Reject) return fail(rejection(q, ns, **excess, first_queue));
  return std::optional<std::string>(shed_reason(q, ns, **excess));
}

}  // namespace

Result<AdmissionResult> admit_enqueue_requests(const Storage& storage, QuotaCache& cache,
                                               const std::vector<EnqueueRequest>& requests) {
  AdmissionResult result(requests.size());
  // Also guards front() and begin() + 1 below, which need at least one request.
  if (requests.empty()) return result;
  // Requests of one namespace (a single enqueue, most batches) are one
  // group, taken without sorting them into groups.
  const std::optional<std::string>& first_ns = requests.front().ns;
  if (std::all_of(requests.begin() + 1, requests.end(), [&](const EnqueueRequest& r) { return r.ns == first_ns; })) {
    auto verdict = group_verdict(storage, cache, first_ns, requests.size(), requests.front().queue);
    if (!verdict) return fail(std::move(verdict.error()));
    if (*verdict) std::fill(result.begin(), result.end(), **verdict);
    return result;
  }
  // Absent first, then namespaces in byte order; positions in input order.
  std::map<std::optional<std::string>, std::vector<size_t>> groups;
  // Requests for a, b, a, b give a the positions 0 and 2 and b the positions 1 and 3.
  for (size_t i = 0; i < requests.size(); ++i) groups[requests[i].ns].push_back(i);
  for (const auto& [ns, positions] : groups) {
    auto verdict = group_verdict(storage, cache, ns, positions.size(), requests[positions.front()].queue);
    // The first error in map order wins, whatever the request order, and later namespaces are not
    // checked.
    if (!verdict) return fail(std::move(verdict.error()));
    if (!*verdict) continue;
    for (size_t i : positions) result[i] = **verdict;
  }
  return result;
}

}  // namespace tarvon
