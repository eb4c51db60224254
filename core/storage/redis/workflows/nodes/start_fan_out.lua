-- A node's fan-out: only while the parent is pending, running or
-- waiting_approval without a fan-out count, and no child name is taken (or
-- listed twice), the parent becomes running with the count and the
-- children are written (numbered and counted in the run).
--
-- KEYS: parent, run, run_nodes, children...
-- ARGV: count, values...
-- children: each child's node key; values: per child its form (the names
-- of its fields) and a value for each (write_nodes, node_write.lua).
-- Reply: 1 done; else nothing, 0.
-- Uses: write_checks, list_from, node_write
local parent = KEYS[1]
local run = KEYS[2]
local run_nodes = KEYS[3]
local children = list_from(KEYS, 4)
local count = ARGV[1]
local values = list_from(ARGV, 2)
local status = redis.call('HGET', parent, 'status')
if status ~= 'pending' and status ~= 'running' and status ~= 'waiting_approval' then return 0 end
if redis.call('HEXISTS', parent, 'fan_out_count') == 1 then return 0 end
local seen = {}
for _, child in ipairs(children) do
  if seen[child] or redis.call('EXISTS', child) == 1 then return 0 end
  seen[child] = true
end
local unfit = first_unfit({{run, 'hash'}, {run_nodes, 'set'}})
if unfit then return refuse(unfit) end
if not nodes_fit(values, #children) then return refuse('node values that do not match their forms') end
redis.call('HSET', parent, 'fan_out_count', count, 'status', 'running')
write_nodes(run, run_nodes, children, values)
return 1
