// The Lua scripts of the workflow store on Redis. Each write that tests
// before it writes is one script, so the test and the write are one step on
// the server; every script makes all its tests before its first write (a
// script is not rolled back), so a refusal leaves nothing behind.
//
// Each accessor builds its script once per process (thread-safe statics);
// the store calls it by its SHA-1 and loads it again after a NOSCRIPT reply.
#pragma once

#include "core/db/redis/redis_conn.h"

namespace tarvon {

// KEYS 1 wf:run:<id>, 2 wf:run_nodes:<id>, 3 wf:runs:all, 4 wf:def:<def id>
// (any key without a definition); ARGV 1 run id, 2 the run's node key
// prefix (wf:node:<id>:), 3 the by-state prefix, 4 the by-definition
// prefix, 5 the children prefix, 6 "1" with a definition, 7 its id, 8 the
// by-name prefix, 9 "1" with a namespace, 10 the namespace. Deletes the
// run's nodes, the run and its index entries when the run is there (and in
// that namespace), then the definition and its by-name entry when no run
// is indexed under it. 1.
const RedisScript& workflow_discard_submission_script();

// KEYS[1] a hash; ARGV field, value pairs. Writes them only when the hash
// exists: 1, else 0. Node transitions and the run's completed_at.
const RedisScript& workflow_node_field_script();

// KEYS[1] a node; ARGV 1 "1" succeeded / "0" failed, 2 completed_at, 3 the
// error. 0 for a missing node or one already completed, failed, skipped or
// cache_hit; else completed (completed_at written, error removed) or failed
// (error written), 1.
const RedisScript& workflow_fan_out_outcome_script();

// KEYS 1 wf:def:<id>, 2 wf:def:by_name:<name>; ARGV 1 id, 2 name,
// 3 version, 4 dag_data, 5 step_metadata, 6 created_at. 1 written; 0 the
// (name, version) has a definition; -1 the id has one. Nothing written
// unless 1.
const RedisScript& workflow_create_definition_script();

// KEYS[1] wf:run:<id>; ARGV 1 run id, 2 new state, 3 "1" with an error /
// "0" without (removes it), 4 the error, 5 the by-state key prefix. Writes
// only an existing run; moves it between by-state indexes when its state
// changes. 1 written, 0 no run.
const RedisScript& workflow_run_state_script();

// As the run-state script, then ARGV 6 completed_at and 7.. the states the
// run may be in: writes state, error and completed_at only from one of
// them. 1 changed, 0 not.
const RedisScript& workflow_finish_run_script();

// KEYS per node i (from 0): 3i+1 the node, 3i+2 its run, 3i+3 the run's
// node set; ARGV per node: its name, the number of values n, then n values
// (field, value pairs). Tests every run, then every node key (taken, or
// twice in the list), before writing: {1, i} for the first missing run,
// {2, i} for the first taken node (i from 1), 0 when all were written.
const RedisScript& workflow_insert_nodes_script();

// KEYS 1 the node; ARGV 1 "1" succeeded / "0" failed, 2 completed_at,
// 3 "1" with a result hash / "0" without (removes it), 4 the hash, 5 the
// error. Only from pending, running or waiting_approval: 1, else 0.
const RedisScript& workflow_settle_node_script();

// KEYS 1 the node. Skipped only from pending: 1, else 0.
const RedisScript& workflow_skip_pending_script();

// KEYS 1 the node; ARGV 1 the job id. Only on a node without one: 1.
const RedisScript& workflow_link_job_script();

// KEYS 1 the node; ARGV 1 compensation job id, 2 compensation_started_at.
// Only from completed or compensation_failed: 1, else 0.
const RedisScript& workflow_start_compensation_script();

// KEYS 1 the parent node, 2 the run's node set, 2+i child i's node key;
// ARGV 1 the count, then per child: its name, the number of values n, n
// values (field, value pairs). Only while the parent is pending, running
// or waiting_approval without a fan-out count, and no child name is taken
// (or listed twice): the parent becomes running with the count and the
// children are written, 1; else nothing, 0.
const RedisScript& workflow_start_fan_out_script();

}  // namespace tarvon
