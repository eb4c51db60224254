-- Settlements of nodes of one run, in list order, each as it would be
-- alone: a node settled only from pending, running or waiting_approval,
-- the run's counts moved with it and, with its end_run, the run ended once
-- no node of it is open (closed_run_end: from pending or running, failed
-- when a node of it failed, else completed). Touches the nodes and the run hash only (a run
-- an earlier version wrote without counts is counted first, once).
-- The run's fields and each node's status are read once, every later
-- settlement answered from what the earlier ones changed, and the counts
-- written once: a wide run's batch of reports costs one call, not one per
-- node.
--
-- KEYS: run, run_nodes, nodes...
-- ARGV: run_id, by_state_prefix, node_prefix, has_ns, ns, settlements...
-- settlements: per node of `nodes`, in order, its form, completed_at, then
--   only the texts its form says it carries: result_hash (succeeded with a
--   result), node_error (failed), run_error (with a run error). The form is
--   four characters, "1" yes and "0" no: succeeded, has_result, end_run,
--   has_run_error (succeeded without a result hash: the stored one is
--   removed). A node costs two arguments where it carries no text, not
--   one per field. has_ns "1": the run is seen only when its hash carries
-- namespace `ns` (a run not seen is not settled).
-- Reply: three values per node, in order: settled 1 or 0; open_left, -1
-- for a run without counts; ended, the state the settlement ended the run
-- with, or "".
-- Uses: write_checks, list_from, node_counts, run_state_write
local run = KEYS[1]
local run_nodes = KEYS[2]
local nodes = list_from(KEYS, 3)
local run_id = ARGV[1]
local by_state_prefix = ARGV[2]
local node_prefix = ARGV[3]
local has_ns = ARGV[4]
local ns = ARGV[5]
local settlements = list_from(ARGV, 6)

local count = #nodes
-- Where each settlement starts in `settlements` (its form) and whether it
-- succeeded; the lists made at their length (a list grown one value at a
-- time is resized at every doubling).
local YES = 49 -- "1"
local form_at, succeeded = sized_list(count), sized_list(count)
do
  local at = 1
  for i = 1, count do
    local ok, has_result, _, has_run_error = string.byte(settlements[at], 1, 4)
    form_at[i] = at
    succeeded[i] = ok == YES
    at = at + 2
    if ok ~= YES or has_result == YES then at = at + 1 end
    if has_run_error == YES then at = at + 1 end
  end
  if at ~= #settlements + 1 then return refuse('settlements that do not match their forms') end
end
-- Node i's form's flag k (2 has_result, 3 end_run, 4 has_run_error).
local function flag(i, k)
  return string.byte(settlements[form_at[i]], k) == YES
end
-- Node i's text: its result hash (succeeded with one) or its error
-- (failed); nil for none.
local function node_text(i)
  if succeeded[i] and not flag(i, 2) then return nil end
  return settlements[form_at[i] + 2]
end
-- Node i's run error, nil for none.
local function run_error(i)
  if not flag(i, 4) then return nil end
  if succeeded[i] and not flag(i, 2) then return settlements[form_at[i] + 2] end
  return settlements[form_at[i] + 3]
end
local reply = sized_list(3 * count)
local function answer(i, settled, open, ended)
  reply[3 * i - 2] = settled
  reply[3 * i - 1] = open
  reply[3 * i] = ended
end

-- The run's fields read in one command.
local run_fields = redis.call('HMGET', run, 'state', 'open_nodes', 'namespace', 'failed_nodes')
if has_ns == '1' and run_fields[3] ~= ns then
  for i = 1, count do answer(i, 0, -1, '') end
  return reply
end

-- Which settlements find their node open: each node's status read once,
-- a settled node no longer open to a later settlement of it; with it
-- whether the node holds a result hash, which a settlement without one
-- removes (most nodes never had one).
local status_of = {}
local from = sized_list(count)
local hashed = sized_list(count)
local any = false
for i = 1, count do
  local node = nodes[i]
  local status = status_of[node]
  if status == nil then
    local fields = redis.call('HMGET', node, 'status', 'result_hash')
    status = fields[1]
    hashed[i] = fields[2] ~= false
  end
  if status == 'pending' or status == 'running' or status == 'waiting_approval' then
    from[i] = status
    any = true
    status_of[node] = succeeded[i] and 'completed' or 'failed'
  else
    status_of[node] = status or false
  end
end
if not any then
  for i = 1, count do answer(i, 0, -1, '') end
  return reply
end

local run_state = run_fields[1]
local counted_open = run_fields[2]
local uncounted = not counted_open and redis.call('EXISTS', run) == 1
local wants = {}
-- Only a run without counts reads every node of it (run_counts); checking
-- them on every settlement would make each one cost the whole run.
local open, failed = nil, 0
if uncounted then
  wants[#wants + 1] = {run_nodes, 'set'}
  local names = redis.call('SMEMBERS', run_nodes)
  for _, name in ipairs(names) do wants[#wants + 1] = {node_prefix .. name, 'hash'} end
  open, failed = run_counts(names, node_prefix)
elseif counted_open then
  open = tonumber(counted_open)
  failed = tonumber(run_fields[4] or '0') or 0
end

-- Each settlement's answer as it would be alone, and the run's end where a
-- settlement closes its last open node. The run's by-state indexes are
-- written only by that end, which a settlement cannot make while more than
-- one of the run's counted nodes is open; checking them for every
-- settlement would cost each node of a wide run their reads.
local state = run_state
local moved_open, moved_failed = 0, 0
local end_at, end_final, end_from = nil, nil, nil
local end_checks = false
for i = 1, count do
  local settled, left, ended = 0, -1, ''
  if from[i] then
    settled = 1
    local end_run = string.byte(settlements[form_at[i]], 3) == YES
    if end_run and (uncounted or not (open and open > 1)) then end_checks = true end
    if open then
      open = open - 1
      left = open
      moved_open = moved_open - 1
      if not succeeded[i] then
        failed = failed + 1
        moved_failed = moved_failed + 1
      end
      local final = end_run and closed_run_end(state, open, failed)
      if final then
        ended = final
        end_at, end_final, end_from = i, ended, state
        state = ended
      end
    end
  end
  reply[3 * i - 2] = settled
  reply[3 * i - 1] = left
  reply[3 * i] = ended
end
if end_checks then
  wants[#wants + 1] = {by_state_prefix .. 'completed', 'zset'}
  wants[#wants + 1] = {by_state_prefix .. 'failed', 'zset'}
  if run_state then wants[#wants + 1] = {by_state_prefix .. run_state, 'zset'} end
end
local unfit = first_unfit(wants)
if unfit then return refuse(unfit) end

for i = 1, count do
  if from[i] then
    local node = nodes[i]
    local text = node_text(i)
    if succeeded[i] then
      if text then
        redis.call('HSET', node, 'status', 'completed', 'completed_at', settlements[form_at[i] + 1], 'result_hash',
                   text)
      else
        redis.call('HSET', node, 'status', 'completed', 'completed_at', settlements[form_at[i] + 1])
        if hashed[i] then redis.call('HDEL', node, 'result_hash') end
      end
    else
      redis.call('HSET', node, 'status', 'failed', 'error', text)
    end
  end
end
-- The counts moved once for the whole list; a run without counts is
-- given its counts as they stand after it.
if uncounted then
  redis.call('HSET', run, 'open_nodes', open, 'failed_nodes', failed)
elseif open then
  if moved_open ~= 0 then redis.call('HINCRBY', run, 'open_nodes', moved_open) end
  if moved_failed ~= 0 then redis.call('HINCRBY', run, 'failed_nodes', moved_failed) end
end
if end_at then
  local err = run_error(end_at)
  local with_error = '0'
  if end_final == 'failed' and err then with_error = '1' end
  write_run_state(run, run_id, end_final, with_error, err or '', by_state_prefix, end_from)
  redis.call('HSET', run, 'completed_at', settlements[form_at[end_at] + 1])
end
return reply
