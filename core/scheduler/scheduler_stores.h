// The store handles of one worker run's scheduler: the handle it was given
// (claims, dispatch, reschedules, shedding, paused queues, wake-ups, most
// result writes) and three clones of it for the token buckets, the
// dead-letter moves of result handling and the circuit breakers. The clones
// share the store's pools and wake state; keeping them apart lets each
// kind of call be traced and swapped on its own.
#pragma once

#include "core/storage/storage.h"

namespace tarvon {

struct SchedulerStores {
  Storage store;
  Storage rate_limit_store;
  Storage dead_letter_store;
  Storage breaker_store;

  explicit SchedulerStores(const Storage& s)
      : store(s.clone()), rate_limit_store(s.clone()), dead_letter_store(s.clone()), breaker_store(s.clone()) {}
};

}  // namespace tarvon
