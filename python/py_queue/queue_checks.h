// The constructor's checks of the values it would otherwise hand on as
// given: names under the shared name rule (python/py/checks.h) and the
// counts that have a floor. The store's own options and URL are checked by
// the chosen backend behind the storage front (core/storage/store_options.h).
//
// Runs after the checks of check_queue_args, before any store is opened.
// Values the queue gives a meaning stay accepted: the empty namespace (the
// default scope is None, the empty text is its own), any default retry count
// or timeout, a batch size of 0 (read as 1).
#pragma once

#include <optional>
#include <string>

#include "python/py_queue/queue_config.h"

namespace tarvon::py {

std::optional<std::string> queue_args_fault(const QueueArgs& a);

}  // namespace tarvon::py
