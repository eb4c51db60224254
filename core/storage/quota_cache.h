// QuotaCache: the namespace quotas admission (core/quota) has loaded
// lately, one per opened store: the storage front owns it, and every clone
// of the front shares it.
//
// An entry maps a namespace (absent: the jobs without one) to the quota it
// had when loaded, or to "no quota", stamped with the monotonic instant of
// the load. An entry younger than kQuotaCacheLifetimeMs is served as it is;
// an older one is loaded again by the caller. Entries are replaced, never
// removed. A served quota is shared, not copied.
//
// One mutex guards the map; it is never held while the store is read.
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/fork_guard.h"
#include "core/records/quota.h"
#include "core/base/clock.h"

namespace tarvon {

inline constexpr int64_t kQuotaCacheLifetimeMs = 2000;

// A loaded quota; nullptr when the namespace has none.
using SharedQuota = std::shared_ptr<const NamespaceQuota>;

class QuotaCache {
 public:
  // `clock` supplies the monotonic instants (tests pass a ManualClock).
  explicit QuotaCache(Clock& clock = system_clock()) : clock_(clock) {}
  QuotaCache(const QuotaCache&) = delete;
  QuotaCache& operator=(const QuotaCache&) = delete;

  // The cached answer for `ns` while it is fresh: younger than the
  // lifetime, or stamped later than the clock now reads.
  std::optional<SharedQuota> fresh(const std::optional<std::string>& ns);
  // Stores `quota` for `ns`, stamped now, replacing any entry.
  void store(const std::optional<std::string>& ns, SharedQuota quota);

 private:
  struct Entry {
    int64_t stored_at = 0;
    SharedQuota quota;
  };

  Clock& clock_;
  std::mutex mu_;
  // Taken around a fork (fork_guard.h), so that a child finds it free.
  fork_guard::Enrolled fork_enrolled_{mu_};
  std::map<std::optional<std::string>, Entry> entries_;
};

}  // namespace tarvon
