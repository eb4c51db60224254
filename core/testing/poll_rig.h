// Test helper: what a poll round runs against, all of it faked and in the
// test's hands: the state of worker "worker-a", the scripted store, the
// events it records, a clock standing at kSchedulerNow, a random source
// answering 0 and the dispatch channel the round sends into.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/scheduler/poll_context.h"
#include "core/scheduler/scheduler_state.h"
#include "core/testing/fake_poll_store.h"
#include "core/testing/test_random.h"

namespace tarvon::testing {

struct PollRig {
  explicit PollRig(SchedulerConfig config = {}, std::vector<std::string> queues = {"emails"}, size_t capacity = 20)
      : state(std::move(queues), config, std::nullopt, "worker-a", 0), channel(capacity) {}

  // A round's context on the rig, for a store that claims in batches or not.
  PollContext ctx(bool batch_claims = false) {
    return PollContext{state, store, clock, random, &events, StoreCapabilities{.batch_claims = batch_claims}};
  }

  // The ids of the jobs sent so far, taken off the channel.
  std::vector<std::string> sent() {
    std::vector<std::string> ids;
    while (auto j = channel.try_recv()) ids.push_back(j->job.id);
    return ids;
  }

  SchedulerState state;
  FakePollStore store;
  FakeSchedulerEvents events;
  ManualClock clock{kSchedulerNow, 0};
  ScriptedRandom random{0};
  DispatchChannel channel;
};

}  // namespace tarvon::testing
