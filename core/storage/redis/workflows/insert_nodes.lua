-- Nodes inserted in one step. Tests every run, then every node key (taken,
-- or twice in the list), before writing.
--
-- KEYS: nodes...
-- ARGV: values...
-- Per node i (from 0) the keys 3i+1 the node, 3i+2 its run, 3i+3 the run's
-- node set; per node the values: its name, the number of values n, then n
-- values (field, value pairs).
-- Reply: {1, i} for the first missing run, {2, i} for the first taken node
-- (i from 1), 0 when all were written.
-- Uses: write_checks, list_from, node_write
local nodes = list_from(KEYS, 1)
local values = list_from(ARGV, 1)
local n = #nodes / 3
for i = 1, n do
  if redis.call('EXISTS', nodes[3 * i - 1]) == 0 then return {1, i} end
end
local seen = {}
for i = 1, n do
  local key = nodes[3 * i - 2]
  if seen[key] or redis.call('EXISTS', key) == 1 then return {2, i} end
  seen[key] = true
end
local wants = {}
for i = 1, n do
  wants[#wants + 1] = {nodes[3 * i - 1], 'hash'}
  wants[#wants + 1] = {nodes[3 * i], 'set'}
end
local unfit = first_unfit(wants)
if unfit then return refuse(unfit) end
local at = 1
for i = 1, n do
  at = write_node(nodes[3 * i - 2], nodes[3 * i - 1], nodes[3 * i], values, at)
end
return 0
