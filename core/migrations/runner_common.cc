#include "core/migrations/runner_common.h"

#include <algorithm>
#include <string>

namespace tarvon {

Result<std::vector<Migration>> sorted_migrations(std::span<const Migration> migrations) {
  std::vector<Migration> sorted(migrations.begin(), migrations.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Migration& a, const Migration& b) { return a.name() < b.name(); });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1].name() == sorted[i].name()) {
      return fail(CoreError::config("duplicate migration version: " + std::string(sorted[i].name())));
    }
  }
  return sorted;
}

}  // namespace tarvon
