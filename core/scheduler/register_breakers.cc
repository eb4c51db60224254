/*
 * Registers the breaker from the config while the config is still whole, then moves it into the
 * scheduler state.
 */
#include "core/scheduler/register_breakers.h"

#include <utility>

#include "core/storage/storage.h"
#include "core/base/log.h"
#include "core/scheduler/store_health.h"

namespace tarvon {

void register_circuit_breakers(SchedulerState& state, const Storage& breaker_store, const std::string& task_name,
                               TaskConfig config) {
  if (config.circuit_breaker.enabled) {
    auto r = register_breaker(breaker_store, task_name, config.circuit_breaker);
    if (!r) {
      log_error(kSchedulerLogTarget,
                "failed to register circuit breaker for " + task_name + ": " + r.error().message());
    }
  }
  // Outside the branch, so a task without a breaker, or one whose registration failed, gets its
  // config too.
  state.set_task_config(task_name, std::move(config));
}

}  // namespace tarvon
