// What a poll round, dispatch and shedding work with: the scheduler's
// state, its store, its clocks and random numbers, its events link (null
// without a hub) and what the store offers (a store that claims in batches
// by default, one with a listener of its own).
#pragma once

#include "core/records/attempt.h"
#include "core/records/job.h"
#include "core/scheduler/poll_store.h"
#include "core/storage/capabilities.h"
#include "core/scheduler/random_source.h"
#include "core/scheduler/reap_gate.h"
#include "core/scheduler/scheduler_events.h"
#include "core/scheduler/scheduler_state.h"
#include "core/base/channel.h"
#include "core/base/clock.h"

namespace tarvon {

// The worker's channel of claimed jobs to its task runner, each with the
// identity of its dispatch.
using DispatchChannel = BoundedChannel<DispatchedJob>;

struct PollContext {
  SchedulerState& state;
  PollStore& store;
  Clock& clock;
  RandomSource& random;
  SchedulerEvents* events = nullptr;
  StoreCapabilities caps{};
  // The run's own beats (reap_gate.h): while they say it may not claim, a
  // round claims nothing. Null: always may.
  const ReapGate* gate = nullptr;
};

}  // namespace tarvon
