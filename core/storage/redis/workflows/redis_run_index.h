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
// upgrade) created or removed runs. A scoped read compares the two counts
// and the two newest runs first (four commands in one exchange) and fills
// the index when they differ; the store's upkeep fills it too
// (redis_upgrade.h). They may still agree while an older build created a
// run that is not the newest and removed another since the last fill; the
// upkeep's fill, which compares the members, mends that at the next
// retention pass.
//
// Thread-safe as the store is.
#pragma once

#include "core/base/core_error.h"
#include "core/db/redis/redis_pool.h"

namespace tarvon {

class RedisStorage;

// The runs of runs_all missing from ns_indexed entered in their
// namespace's index and in ns_indexed; the runs ns_indexed holds that
// runs_all no longer does removed from both. Idempotent; a run created or
// removed meanwhile by this build is left as its own step wrote it.
Result<void> fill_run_ns_index(const RedisStorage& store, RedisLease& conn);

// The fill, only when the counts or the newest runs of runs_all and
// ns_indexed differ.
Result<void> fill_run_ns_index_if_behind(const RedisStorage& store, RedisLease& conn);

}  // namespace tarvon
