// One retry of an operation whose first attempt lost a unique-key race.
//
// An upsert that reads "no row" and then inserts can meet another writer's
// row in between; the second attempt finds that row and updates it. Any
// other failure, and the second attempt's result, are returned as they are.
#pragma once

#include <utility>

namespace tarvon {

template <typename Op>
auto retry_once_on_unique_violation(Op&& op) {
  auto first = op();
  if (!first && first.error().is_unique_violation()) return op();
  return first;
}

}  // namespace tarvon
