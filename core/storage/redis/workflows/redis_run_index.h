// The per-namespace run index of the Redis store: each run that carries a
// namespace sits in "wf:runs:by_ns:<namespace segment>" (its created_at as
// score), so that a listing scoped to a namespace reads that namespace's
// runs alone, whatever other namespaces hold. The steps that keep the run
// index keep it too: a run's creation (one MULTI/EXEC with runs_all) and a
// submission taken back (discard_submission.lua).
//
// "wf:runs:ns_indexed" holds every run that entered its namespace's index,
// with or without a namespace; it holds what runs_all holds unless a build
// that keeps no namespace index (the previous release, during a rolling
// upgrade) created or removed runs. Such a build removes a run only when it
// takes back a submission refused at its step jobs, from runs_all and the
// run's hash alone; so a run the fill entered may leave runs_all later while
// it stays in ns_indexed, and balance the count of a run the older build
// created and nobody entered. The fill therefore notes each run it enters in
// "wf:runs:ns_filled" until the run is past its submission's states, and the
// agreement check counts those notes too:
//   - counts, newest runs and no note: the indexes agree (four commands and a
//     fifth in one exchange, at every scoped read);
//   - notes: each is tested (its hash gone: dropped from the indexes; past
//     pending and running: the note goes), a page of notes a step;
//   - newest runs that differ: the runs of runs_all from the index's newest
//     on are entered;
//   - counts that still differ: the whole history is walked, newest first, a
//     page a step, entering until the counts agree, and, when ns_indexed
//     still holds more, dropping the runs whose hash is gone.
// Each step is one script (run_index_fill.lua) that tests a run and mends it
// at once, so a fill never enters a run whose hash is gone, and that walks at
// most kFillWork members, so no step holds the server for the store's size.
// A listing that meets a member whose hash is gone (a run taken back by an
// older build before any of this saw it) skips it and drops it
// (run_index_drop.lua), which makes the counts differ for the next check.
//
// Thread-safe as the store is.
#pragma once

#include "core/base/core_error.h"
#include "core/db/redis/redis_pool.h"

namespace tarvon {

class RedisStorage;

// The agreement check and, where it does not hold, the fill above.
// Idempotent; a run created or removed meanwhile by this build is left as
// its own step wrote it. A scoped read and the store's upkeep (at open and
// at each retention pass) call it.
Result<void> fill_run_ns_index(const RedisStorage& store, RedisLease& conn);

}  // namespace tarvon
