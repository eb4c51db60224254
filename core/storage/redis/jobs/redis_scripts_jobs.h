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

// Lua: the placement rule of a pending job, the one every script that makes
// a job pending runs (the steps that are transactions run it through
// place_pending_script). queue_score(priority, scheduled_at) is queue_score
// of redis_keys.h; claim_scope(prefix, ns, queue) is RedisKeys::claim_scope.
// A job's place is a table {ns (nil for the default namespace), queue,
// task, priority, scheduled_at}; placement_of_args reads it from six ARGV
// entries from `i` ("1"/"0" namespace given, namespace, queue, task,
// priority, scheduled_at). place_pending(prefix, id, at, now, waits) adds
// `waits` (if any) to the job's blocked_by set; a job whose blocked_by set
// exists is in no claim index; else it goes to its task's ready index of
// its scope at its queue score when due at `now` (lowering the task's head
// to that score when above it), to its scope's schedule when not, and
// leaves the other one; it answers "blocked", "ready" or "scheduled".
// unplace_pending(prefix, id, ns, queue, task) takes a job out of its
// scope's indexes and drops its blocked_by set (the task's head stays:
// below the task's best job is where a head may be).
extern const std::string_view kLuaQueuePlacement;

// Lua: the dependency test shared by the scripts that store a job or link
// its dependencies. dependency_state(job_prefix, archived_prefix, dep,
// want_ns) answers 'waits' for a live job of the namespace `want_ns` (nil:
// none) that is neither dead, cancelled nor complete, 'done' for a complete
// one, live or archived, of that namespace, and nil for anything else (the
// dependency is refused). The namespace of a document counts as absent when
// missing or null.
extern const std::string_view kLuaDependencyState;

// Lua, after kLuaQueuePlacement: placement_of_doc reads a job's place from
// a decoded document, placement_of_raw from a document's text (decoding it
// only when a text member holds an escape); release_dependents(prefix,
// dep, dependents, now, pending word) drops `dep` (complete, or gone from
// the store) from each dependent's blocked_by set and places each pending
// dependent that waited for nothing else, answering their ids.
extern const std::string_view kLuaPlacementReaders;

// KEYS: 1 unique entry, 2 job:<id>, 3 jobs:status:0, 4 the task's ready
// index, 5 the scope's schedule, 6 jobs:by_queue:<q>, 7 jobs:by_task:<t>,
// 8 jobs:all, 9 jobs:by_ns:<ns>, then the subscription backlog (topic-fed
// job) and the debounce index (debounced job) when present.
// ARGV: 1 id, 2 document, 3 queue score, 4 created_at, 5 dependency count
// n, 6 key prefix + "job:", 7 "Pending", 8 "Running", 9 KEYS slot of the
// debounce index or 0, then n triples (depends_on key, dependency id,
// dependents key), then the tail: the wake channel, scheduled_at, key
// prefix + "archived:", "1"/"0" namespace given, the namespace, the running
// backlog key (or ""), now, expires_at (or ""), the key prefix, the linking
// mark for a job whose dependencies were linked ahead of the script (n = 0)
// or ""; then the expired holder to end: its document as read (or ""), the
// command count and the packed commands that archive it.
// A job waiting for a live dependency goes to its blocked_by set, not to
// its queue's claim indexes. For one linked ahead, the script makes its edge
// sets lasting and takes the mark out of its blocked_by set, then places it
// (out of the claim indexes while a dependency is left in that set).
// Reply: nil stored; the holder's document when a pending or running job
// other than the expired holder named holds the key (nothing written);
// {"refused", id} for a dependency that is missing, dead, cancelled or of
// another namespace (nothing written).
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
// index, 2 to 9 as the enqueue script's, [10 subscription backlog].
// ARGV 1..4 as the scan; 5 id, 6 document, 7 queue score, 8 created_at,
// 9 dependency count n, 10 max_pending or -1, n triples, then the tail as
// the enqueue script's (without the expired holder).
// Reply: a target's document; {pending} when the cap refuses;
// {"refused", id} for a refused dependency; nil when inserted.
const RedisScript& debounce_insert_script();

// KEYS 1 job:<id>, 2 exec_claim:<id>; ARGV 1 id, 2 the document as read,
// 3 the new document, 4 wake channel, 5 new scheduled_at, 6 now, 7 the key
// prefix. The job takes its place by the new document. 1 slid, 0 target
// lost.
const RedisScript& debounce_slide_script();

// The claim of one scope (a namespace and a queue). KEYS 1 the scope's
// schedule, 2 jobs:status:0, 3 jobs:status:1, 4 the scope's heads.
// ARGV 1 key prefix + "job:", 2 + "archived:", 3 + "jobs:debounce:",
// 4..6 "Pending", "Running", "Complete", 7 now, 8 "1"/"0" namespace given,
// 9 namespace, 10 budget, 11 the candidates to look at, 12 "1" newest
// first, 13 owner ("" for none), 14 key prefix + "exec_claim:",
// 15 exec_claims:by_time, 16 the most jobs moved from the schedule, 17 the
// most expired jobs handed back, 18 the key prefix, 19 the queue, 20 the
// count of excluded tasks, their names, then `budget` epochs. The jobs of
// an excluded task are never read.
// Reply: {claimed documents, expired ids, deferred documents, epochs,
// claimed ids, claimed places, expired documents} with one epoch per
// claimed document ("" where a claim already existed) and three place
// entries per claimed document: task, priority, scheduled_at.
const RedisScript& claim_due_script();

// KEYS 1 job:<id>, 2 jobs:status:0, 3 jobs:status:1, 4 its task's ready index,
// [5 debounce index]. ARGV 1 id, 2 new document, 3 owner or "", 4 claim
// key, 5 exec_claims:by_time, 6 now, 7 epoch. Reply {1|0, epoch or ""}.
const RedisScript& job_claim_script();

// KEYS 1 job:<id>, 2 the status set the job must be in. ARGV 1 id, 2 the
// document as read ("" skips that check), 3 the command count, then per
// command its argument count and arguments. Runs the commands only while
// the job is in the set (and unchanged): 1 done, 0 not.
const RedisScript& guarded_move_script();

// Several guarded moves in one run. ARGV 1 the count, then per move: id,
// job:<id>, the status set it must be in, the document as read (""
// skips that check), the command count, the packed commands. Reply: per
// move 1 done, 0 not.
const RedisScript& guarded_moves_script();

// The guarded move of a return to pending, then the job's place: KEYS
// 1 job:<id>, 2 the status set it must be in. ARGV 1 id, 2 the document as
// read ("" skips that check), 3 the key prefix, 4 now, 5..10 its place
// (placement_of_args), 11 the command count, then the packed commands.
// place_pending places it after the commands ran. 1 done, 0 not.
const RedisScript& guarded_pending_move_script();

// One job's place as a transaction step: ARGV 1 key prefix, 2 now, 3 id,
// 4..9 its place (placement_of_args), then the dependencies it waits for.
// Answers place_pending's word.
const RedisScript& place_pending_script();

}  // namespace tarvon
