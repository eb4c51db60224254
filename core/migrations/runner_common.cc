/*
 * Orders a migration list by name and applies what is not yet recorded, through callbacks, so the
 * loop itself knows no connection type.
 */
#include "core/migrations/runner_common.h"

#include <algorithm>
#include <string>
#include <utility>

namespace tarvon {

Result<std::vector<Migration>> sorted_migrations(std::span<const Migration> migrations) {
  std::vector<Migration> sorted(migrations.begin(), migrations.end());
  // Byte order makes digit padding matter: "0009" sorts before "0010", but "10" before "9".
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Migration& a, const Migration& b) { return a.name() < b.name(); });
  // After the sort equal names are neighbours, so comparing adjacent pairs finds every duplicate
  // before anything is applied.
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1].name() == sorted[i].name()) {
      return fail(CoreError::config("duplicate migration version: " + std::string(sorted[i].name())));
    }
  }
  return sorted;
}

Result<std::vector<std::string>> apply_pending_migrations(
    std::span<const Migration> migrations, const std::function<Result<AppliedVersions>()>& read_versions,
    const std::function<std::expected<void, ApplyFailure>(const Migration&)>& apply) {
  auto versions = read_versions();
  if (!versions) return fail(versions.error());
  std::vector<std::string> applied;
  if (migrations.empty()) return applied;
  auto sorted = sorted_migrations(migrations);
  if (!sorted) return fail(sorted.error());
  for (const auto& migration : *sorted) {
    if (versions->contains(migration.name())) continue;
    auto r = apply(migration);
    if (r) {
      applied.emplace_back(migration.name());
      continue;
    }
    // Stops at the first real failure; migrations applied earlier in the loop are not undone here.
    if (!r.error().unique_violation) return fail(std::move(r.error().error));
    // Another process recorded this version meanwhile: skip it if it is there now.
    auto again = read_versions();
    if (!again) return fail(again.error());
    if (!again->contains(migration.name())) return fail(std::move(r.error().error));
    // Keeping the fresh set also skips later migrations the other process has recorded by now.
    versions = std::move(again);
  }
  return applied;
}

}  // namespace tarvon
