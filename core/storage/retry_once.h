// Retries of a store step that lost a race the database tells of.
//
// retry_once_on_unique_violation: an upsert that reads "no row" and then
// inserts can meet another writer's row in between; the second attempt
// finds that row and updates it. Any other failure, and the second
// attempt's result, are returned as they are.
//
// retry_on_conflict: a transaction the database undid whole to break a
// deadlock or after a failed serialization check (StoreCondition::conflict)
// is made again, at most kConflictRetries more times; the other writer has
// gone on meanwhile. Only for a step whose body may simply run again: it
// writes nothing outside its transaction and keeps no state across runs.
#pragma once

#include <utility>

namespace tarvon {

template <typename Op>
auto retry_once_on_unique_violation(Op&& op) {
  auto first = op();
  if (!first && first.error().is_unique_violation()) return op();
  return first;
}

inline constexpr int kConflictRetries = 4;

template <typename Op>
auto retry_on_conflict(Op&& op) {
  auto out = op();
  for (int tries = 0; tries < kConflictRetries && !out && out.error().store_condition().conflict; ++tries) {
    out = op();
  }
  return out;
}

}  // namespace tarvon
