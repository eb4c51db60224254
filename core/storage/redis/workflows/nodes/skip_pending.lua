-- Nodes of one run skipped, each only from pending; the run's counts move
-- with each. With end_run "1" the run then ends in the same script when
-- the skip leaves no node of it open, by the rule a settlement's end_run
-- ends it with (closed_run_end; the run error when it ends failed,
-- completed_at): a failure's cascade that skips the run's last open nodes
-- ends the run in the step that closes them. A run without counts is not
-- ended here.
--
-- KEYS: run, nodes...
-- ARGV: end_run, run_id, by_state_prefix, completed_at, has_error,
--   run_error
-- Reply: the number of nodes skipped; the run's open nodes after the
-- script, -1 for a run without counts (or gone); the state the script ended
-- the run with, or "".
-- Uses: write_checks, list_from, node_counts, run_state_write
local run = KEYS[1]
local nodes = list_from(KEYS, 2)
local end_run = ARGV[1] == '1'
local run_id = ARGV[2]
local by_state_prefix = ARGV[3]
local completed_at = ARGV[4]
local has_error = ARGV[5]
local run_error = ARGV[6]
local wants = {{run, 'hash'}}
for _, node in ipairs(nodes) do wants[#wants + 1] = {node, 'hash'} end
local unfit = first_unfit(wants)
if unfit then return refuse(unfit) end
-- Each listed node's status read once (a node listed twice is skipped
-- once), so that the run's end is known, and its indexes checked, before
-- the first write.
local listed, status_of = {}, {}
local skipping = 0
for _, node in ipairs(nodes) do
  if status_of[node] == nil then
    local status = redis.call('HGET', node, 'status') or false
    status_of[node] = status
    listed[#listed + 1] = node
    if status == 'pending' then skipping = skipping + 1 end
  end
end
local final, old, open_left = nil, nil, -1
if end_run then
  local fields = redis.call('HMGET', run, 'state', 'open_nodes', 'failed_nodes')
  if fields[2] then
    old = fields[1]
    open_left = tonumber(fields[2]) - skipping
    final = closed_run_end(old, open_left, tonumber(fields[3] or '0') or 0)
  end
  if final then
    unfit = first_unfit({{by_state_prefix .. final, 'zset'}, {by_state_prefix .. old, 'zset'}})
    if unfit then return refuse(unfit) end
  end
end
local skipped = 0
for _, node in ipairs(listed) do
  if skip_pending_node(run, node, status_of[node]) then skipped = skipped + 1 end
end
if final then
  local with_error = '0'
  if final == 'failed' and has_error == '1' then with_error = '1' end
  write_run_state(run, run_id, final, with_error, run_error, by_state_prefix, old)
  redis.call('HSET', run, 'completed_at', completed_at)
end
return {skipped, open_left, final or ''}
