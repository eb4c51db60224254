// register_circuit_breakers: the per-task setup of a worker run before its
// run loop starts. A task whose breaker is enabled gets its breaker record in
// the store (an existing record keeps its stored settings); a failed
// registration is logged and the worker goes on. Either way the task's
// configuration is stored in the scheduler, replacing any earlier one.
#pragma once

#include <string>

#include "core/scheduler/scheduler_config.h"
#include "core/scheduler/scheduler_state.h"
#include "core/storage/circuit_breaker.h"

namespace tarvon {

class Storage;

void register_circuit_breakers(SchedulerState& state, const Storage& breaker_store, const std::string& task_name,
                               TaskConfig config);

}  // namespace tarvon
