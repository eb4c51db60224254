-- Nodes of one run skipped, each only from pending; the run's counts move
-- with each. With end_run "1" the run then ends in the same script as
-- finish_run.lua ends it (`state`, no error, completed_at, only from one of
-- `from_states`): a report settling the run's last open node runs before
-- the skip or after the end, never between them.
--
-- KEYS: run, nodes...
-- ARGV: end_run, run_id, state, by_state_prefix, completed_at,
--   from_states...
-- Reply: the number of nodes skipped.
-- Uses: write_checks, list_from, node_counts, run_state_write
local run = KEYS[1]
local nodes = list_from(KEYS, 2)
local end_run = ARGV[1] == '1'
local run_id = ARGV[2]
local state = ARGV[3]
local by_state_prefix = ARGV[4]
local completed_at = ARGV[5]
local from_states = list_from(ARGV, 6)
local wants = {{run, 'hash'}}
for _, node in ipairs(nodes) do wants[#wants + 1] = {node, 'hash'} end
local unfit = first_unfit(wants)
if unfit then return refuse(unfit) end
local old = nil
if end_run then
  local current = redis.call('HGET', run, 'state')
  for _, from in ipairs(from_states) do
    if current and from == current then old = current end
  end
  if old then
    unfit = first_unfit({{by_state_prefix .. state, 'zset'}, {by_state_prefix .. old, 'zset'}})
    if unfit then return refuse(unfit) end
  end
end
local skipped = 0
for _, node in ipairs(nodes) do
  if skip_pending_node(run, node, redis.call('HGET', node, 'status')) then skipped = skipped + 1 end
end
if old then
  write_run_state(run, run_id, state, '0', '', by_state_prefix, old)
  redis.call('HSET', run, 'completed_at', completed_at)
end
return skipped
