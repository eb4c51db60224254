// Quota admission: which jobs of one enqueue call their namespace's quota
// lets through.
//
// A namespace's quota is the JSON text stored as the dashboard setting
// "quota:ns:" + byte length + ":" + namespace ("quota:default" for the jobs
// without a namespace); the length keeps a namespace holding a colon
// unambiguous. There is no fallback: a namespace whose own key is unset has
// no quota. Two limits are enforced here: max_pending (the namespace's
// pending jobs, over all its queues) and enqueue_rate (a token bucket per
// namespace, keyed "quota::" + length + ":" + namespace + "::enqueue", or
// "quota::-::enqueue"). The requests of one namespace are admitted or shed
// together; a quota that rejects fails the whole call, before anything is
// written. Tokens taken for earlier namespaces are not given back then.
//
// Thread-safe; the only shared state is the quota cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/quota_cache.h"
#include "core/base/core_error.h"
#include "core/storage/enqueue_request.h"

namespace tarvon {

class Storage;

// One element per request, in request order: nullopt admitted, a text shed
// with that reason.
using AdmissionResult = std::vector<std::optional<std::string>>;

// CoreError::QueueFull or CoreError::RateLimited from a rejecting quota, or
// the error of a settings read, count or token take.
Result<AdmissionResult> admit_enqueue_requests(const Storage& storage, QuotaCache& cache,
                                               const std::vector<EnqueueRequest>& requests);

// The namespace's quota through the cache (fresh for 2 s); nullptr when it
// has none. Errors are not cached.
Result<SharedQuota> lookup_namespace_quota(QuotaCache& cache, const Storage& storage,
                                           const std::optional<std::string>& ns);
// Reads and parses the quota setting; nullptr when unset. An unreadable
// quota refuses rather than running unlimited (CoreError::Config).
Result<SharedQuota> load_namespace_quota(const Storage& storage, const std::optional<std::string>& ns);

std::string quota_setting_key(const std::optional<std::string>& ns);
std::string enqueue_bucket_key(const std::optional<std::string>& ns);

}  // namespace tarvon
