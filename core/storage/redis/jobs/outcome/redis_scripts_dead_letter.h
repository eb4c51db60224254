// The Lua of the dead-letter move on Redis: the move of a job into the
// dead-letter queue and the cancellation of its pending dependents in one
// script, so that either both happen or neither (a dependent never waits
// for good behind a parent that died while it was pending), and the job
// document patch the step journal's sleep commit shares.
//
// Each accessor builds its script once per process (thread-safe statics).
#pragma once

#include <string_view>

#include "core/db/redis/redis_conn.h"

namespace tarvon {

// Lua: set_job_member(doc, name, value) replaces the value of the member
// `name` of a job document (job_document.h: every member present once, in
// fixed order, compact) by the JSON text `value`; nil when the document
// holds no such member. Only the named member's bytes change, so members
// written by others in between (a cancel request, progress) are kept.
// Works on the text: a member name can only appear unescaped, right after
// "{" or ",", as the member itself.
extern const std::string_view kLuaSetJobMember;

// KEYS[1] job:<id>. ARGV: 1 the job id, 2 the key prefix, 3 now (ms, the
// dependents' completed_at and archive score), 4 the dependents' error as
// a JSON string ("dependency failed: <id>"), 5 "1"/"0" namespace given,
// 6 the namespace, 7 the job-document word of pending, 8 that of
// cancelled, 9 the live pending status set, 10 the archived cancelled
// status set, 11 the number of move commands, then per command its
// argument count and its arguments.
//
// When job:<id> is gone: {0} and nothing written. Otherwise every pending
// dependent of the job, directly or through other jobs (breadth first over
// the dependents sets, through jobs of any status, archived or missing,
// each once, the job itself never), is found before the first write; then
// the move commands run (the entry, its indexes, the archive move), and
// each dependent found that is pending and of the namespace (any, when none
// is given) is cancelled with completed_at now and that error and moved
// into the archive as the store's archive move does. Reply {1, the
// dependents' archived documents in walk order}.
const RedisScript& dead_letter_move_script();

}  // namespace tarvon
