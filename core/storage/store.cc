#include "core/storage/store.h"

#include <unordered_set>

#include "core/base/clock.h"

namespace tarvon {

Result<bool> Store::take_tokens(std::string_view key, double max_tokens, double refill_rate, uint32_t cost) const {
  return take_tokens_at(key, max_tokens, refill_rate, cost, now_unix_ms());
}

Result<std::vector<bool>> Store::cancel_jobs(const std::vector<std::string>& ids,
                                             const std::optional<std::string>& ns) const {
  std::vector<bool> out;
  out.reserve(ids.size());
  std::unordered_set<std::string> ended;
  for (const std::string& id : ids) {
    if (ended.contains(id)) {
      out.push_back(true);
      continue;
    }
    auto cancelled = cancel_job(id, ns);
    if (!cancelled) return fail(std::move(cancelled.error()));
    if (cancelled->first) ended.insert(id);
    for (const Job& dependent : cancelled->second) ended.insert(dependent.id);
    out.push_back(cancelled->first);
  }
  return out;
}

}  // namespace tarvon
