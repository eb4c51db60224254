// The Lua scripts of the job road on Redis: enqueue with a unique key, the
// unique-key lookup and release, the debounced enqueue's lookup, insert and
// slide, the claim of due jobs and of one deferred job, and the guarded
// move that the expiry archive and the claim put-back run.
//
// Every script reads and checks everything it needs before its first
// write: a Lua script is not rolled back, so an error while checking must
// leave nothing half-written. A PUBLISH inside a script is a protected call:
// a user refused PUBLISH still gets the write, the job is then found by
// the next poll.
//
// Each accessor builds its script once per process (thread-safe statics).
#pragma once

#include <string_view>

#include "core/db/redis/redis_conn.h"

namespace tarvon {

// Lua: run_packed_commands(at, count) runs the `count` commands packed into
// ARGV from position `at`, each as its argument count and then its
// arguments (the packing of the guarded move and the dead-letter move).
extern const std::string_view kLuaRunPackedCommands;

// KEYS: 1 unique entry, 2 job:<id>, 3 jobs:status:0, 4 queue:<q>:pending,
// 5 jobs:by_queue:<q>, 6 jobs:by_task:<t>, 7 jobs:all, 8 jobs:by_ns:<ns>,
// then the subscription backlog (topic-fed job) and the debounce index
// (debounced job) when present.
// ARGV: 1 id, 2 document, 3 queue score, 4 created_at, 5 dependency count
// n, 6 key prefix + "job:", 7 "Pending", 8 "Running", 9 KEYS slot of the
// debounce index or 0, then n triples (depends_on key, dependency id,
// dependents key), then the wake channel, scheduled_at, key prefix +
// "archived:", "1"/"0" namespace given, the namespace, and the running
// backlog key (or "").
// Reply: nil stored; the holder's document when a pending or running job
// holds the key (nothing written); {"refused", id} for a dependency that
// is missing, dead, cancelled or of another namespace (nothing written).
const RedisScript& enqueue_script();

// KEYS[1] the unique entry; ARGV 1 key prefix + "job:", 2 "Pending",
// 3 "Running". The holder's document, or nil (a stale entry is deleted).
const RedisScript& unique_lookup_script();

// KEYS[1] the unique entry; ARGV[1] the job id. Deletes the entry only
// while it names that job: 1 deleted, 0 not.
const RedisScript& unique_release_script();

// The slide-target scan alone: KEYS[1] the debounce index; ARGV 1 key
// prefix + "job:", 2 key prefix + "exec_claim:", 3 "Pending", 4 the scan
// width. The oldest pending, unclaimed member's document, or nil.
const RedisScript& debounce_lookup_script();

// The scan, then the insert when no target was found. KEYS: 1 debounce
// index, 2 job:<id>, 3 jobs:status:0, 4 queue:<q>:pending,
// 5 jobs:by_queue:<q>, 6 jobs:by_task:<t>, 7 jobs:all, 8 jobs:by_ns:<ns>,
// [9 subscription backlog]. ARGV 1..4 as the scan; 5 id, 6 document,
// 7 queue score, 8 created_at, 9 dependency count n, 10 max_pending or
// -1, n triples, then the wake channel, scheduled_at, key prefix +
// "archived:", "1"/"0" namespace given, the namespace, the running backlog
// key (or "").
// Reply: a target's document; {pending} when the cap refuses;
// {"refused", id} for a refused dependency; nil when inserted.
const RedisScript& debounce_insert_script();

// KEYS 1 job:<id>, 2 queue:<q>:pending, 3 exec_claim:<id>; ARGV 1 id,
// 2 the document as read, 3 the new document, 4 the new queue score,
// 5 wake channel, 6 new scheduled_at. 1 slid, 0 target lost.
const RedisScript& debounce_slide_script();

// KEYS 1 queue:<q>:pending, 2 jobs:status:0, 3 jobs:status:1.
// ARGV 1 key prefix + "job:", 2 + "archived:", 3 + "jobs:debounce:",
// 4..6 "Pending", "Running", "Complete", 7 now, 8 "1"/"0" namespace given,
// 9 namespace, 10 budget, 11 scan limit, 12 "1" newest first, 13 owner (""
// for none), 14 key prefix + "exec_claim:", 15 exec_claims:by_time, then
// `budget` epochs.
// Reply: {claimed documents, expired ids, deferred documents, epochs,
// claimed ids, claimed scores} with one epoch per claimed document (""
// where a claim already existed).
const RedisScript& claim_due_script();

// KEYS 1 job:<id>, 2 jobs:status:0, 3 jobs:status:1, 4 queue pending,
// [5 debounce index]. ARGV 1 id, 2 new document, 3 owner or "", 4 claim
// key, 5 exec_claims:by_time, 6 now, 7 epoch. Reply {1|0, epoch or ""}.
const RedisScript& job_claim_script();

// KEYS 1 job:<id>, 2 the status set the job must be in. ARGV 1 id, 2 the
// document as read ("" skips that check), 3 the command count, then per
// command its argument count and arguments. Runs the commands only while
// the job is in the set (and unchanged): 1 done, 0 not.
const RedisScript& guarded_move_script();

}  // namespace tarvon
