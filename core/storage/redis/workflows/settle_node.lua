-- A node's settlement, only from pending, running or waiting_approval, and
-- in the same step the run's counts moved and, with end_run, the run's end
-- once no node of it is open (from pending or running: failed when a node
-- of it failed, else completed). Touches the node and the run hash only
-- (a run an earlier version wrote without counts is counted first, once).
--
-- KEYS: node, run, run_nodes
-- ARGV: succeeded, completed_at, has_result, result_hash, node_error, end_run,
--   run_id, has_run_error, run_error, by_state_prefix, node_prefix, has_ns, ns
-- succeeded, has_result, end_run, has_run_error: "1" yes, "0" no (without
-- a result hash the stored one is removed). has_ns "1": the run is seen only
-- when its hash carries namespace `ns` (a run not seen is not settled).
-- Reply: {settled, open_left, ended}: settled 1 or 0; open_left -1 for a
-- run without counts; ended the state the step ended the run with, or "".
-- Uses: write_checks, node_counts, run_state_write
local node = KEYS[1]
local run = KEYS[2]
local run_nodes = KEYS[3]
local succeeded = ARGV[1]
local completed_at = ARGV[2]
local has_result = ARGV[3]
local result_hash = ARGV[4]
local node_error = ARGV[5]
local end_run = ARGV[6]
local run_id = ARGV[7]
local has_run_error = ARGV[8]
local run_error = ARGV[9]
local by_state_prefix = ARGV[10]
local node_prefix = ARGV[11]
local has_ns = ARGV[12]
local ns = ARGV[13]

-- The run's fields read in one command.
local run_fields = redis.call('HMGET', run, 'state', 'open_nodes', 'namespace')
if has_ns == '1' and run_fields[3] ~= ns then return {0, -1, ''} end
local status = redis.call('HGET', node, 'status')
if status ~= 'pending' and status ~= 'running' and status ~= 'waiting_approval' then return {0, -1, ''} end
local run_state = run_fields[1]
local counted_open = run_fields[2]
local uncounted = not counted_open and redis.call('EXISTS', run) == 1
local wants = {}
-- The run's by-state indexes are written only when this settlement ends
-- the run, which it cannot while more than one of its counted nodes is open
-- (a settlement closes one); checking them on every settlement would cost
-- each node of a wide run their reads.
if end_run == '1' and not (counted_open and tonumber(counted_open) > 1) then
  wants = {{by_state_prefix .. 'completed', 'zset'}, {by_state_prefix .. 'failed', 'zset'}}
  if run_state then wants[#wants + 1] = {by_state_prefix .. run_state, 'zset'} end
end
-- Only a run without counts reads every node of it (count_run); checking
-- them on every settlement would make each one cost the whole run.
if uncounted then
  wants[#wants + 1] = {run_nodes, 'set'}
  for _, name in ipairs(redis.call('SMEMBERS', run_nodes)) do wants[#wants + 1] = {node_prefix .. name, 'hash'} end
end
local unfit = first_unfit(wants)
if unfit then return refuse(unfit) end
if uncounted then count_run(run, run_nodes, node_prefix) end
local to = 'failed'
if succeeded == '1' then
  to = 'completed'
  if has_result == '1' then
    redis.call('HSET', node, 'status', 'completed', 'completed_at', completed_at, 'result_hash', result_hash)
  else
    redis.call('HSET', node, 'status', 'completed', 'completed_at', completed_at)
    redis.call('HDEL', node, 'result_hash')
  end
else
  redis.call('HSET', node, 'status', 'failed', 'error', node_error)
end
-- The counts as read above, unless count_run has just written them.
local known_open = nil
if not uncounted then known_open = counted_open end
local open = count_move(run, status, to, known_open)
if not open then return {1, -1, ''} end
if end_run ~= '1' or open ~= 0 then return {1, open, ''} end
-- The settlement wrote the node and the counts, not the run's state.
local state = run_state
if state ~= 'pending' and state ~= 'running' then return {1, open, ''} end
local final = 'completed'
if succeeded ~= '1' or tonumber(redis.call('HGET', run, 'failed_nodes') or '0') > 0 then final = 'failed' end
local with_error = '0'
if final == 'failed' then with_error = has_run_error end
write_run_state(run, run_id, final, with_error, run_error, by_state_prefix, state)
redis.call('HSET', run, 'completed_at', completed_at)
return {1, open, final}
