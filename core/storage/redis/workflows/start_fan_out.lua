-- A node's fan-out: only while the parent is pending, running or
-- waiting_approval without a fan-out count, and no child name is taken (or
-- listed twice), the parent becomes running with the count and the
-- children are written.
--
-- KEYS: parent, run_nodes, children...
-- ARGV: count, values...
-- children: each child's node key; values: per child its name, the number
-- of values n, n values (field, value pairs).
-- Reply: 1 done; else nothing, 0.
local status = redis.call('HGET', KEYS[1], 'status')
if status ~= 'pending' and status ~= 'running' and status ~= 'waiting_approval' then return 0 end
if redis.call('HEXISTS', KEYS[1], 'fan_out_count') == 1 then return 0 end
local seen = {}
for i = 3, #KEYS do
  if seen[KEYS[i]] or redis.call('EXISTS', KEYS[i]) == 1 then return 0 end
  seen[KEYS[i]] = true
end
redis.call('HSET', KEYS[1], 'fan_out_count', ARGV[1], 'status', 'running')
local at = 2
for i = 3, #KEYS do
  at = write_node(KEYS[i], KEYS[2], at)
end
return 1
