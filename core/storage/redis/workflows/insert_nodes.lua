-- Nodes inserted in one step, or in slices of a bounded number of nodes
-- and bytes inside one transaction, so that no one script holds the server
-- past its busy threshold: there every slice's checks run first (mode
-- "check"), then every slice's writes (mode "write"); a refused check
-- leaves its word in `verdict`, a key of that transaction alone, and the
-- slices after it do nothing and answer 0 (the transaction deletes it
-- last). Mode "all" checks and writes in one script. The checks test every
-- run, then every node key (taken, or twice in the list), before writing.
--
-- KEYS: nodes...
-- ARGV: mode, verdict, values...
-- Per node i (from 0) the keys 3i+1 the node, 3i+2 its run, 3i+3 the run's
-- node set; per node the values: its name, the number of values n, then n
-- values (field, value pairs); none for a check.
-- Reply: {1, i} for the first missing run, {2, i} for the first taken node
-- (i from 1 in the slice), 1 when checked or written, 0 when an earlier
-- slice refused.
-- Uses: write_checks, list_from, node_write
local nodes = list_from(KEYS, 1)
local mode = ARGV[1]
local verdict = ARGV[2]
local values = list_from(ARGV, 3)
if mode ~= 'check' and mode ~= 'write' and mode ~= 'all' then
  return refuse('a node insert of no known mode: ' .. tostring(mode))
end
if mode ~= 'all' and redis.call('EXISTS', verdict) == 1 then return 0 end
local function refused(reply, why)
  if mode == 'check' then redis.call('SET', verdict, why) end
  return reply
end
local n = #nodes / 3
-- A write slice's checks ran in its check slice.
if mode ~= 'write' then
  -- The nodes of a slice mostly share their run: each run is read once.
  local runs = {}
  for i = 1, n do
    local run = nodes[3 * i - 1]
    if not runs[run] then
      if redis.call('EXISTS', run) == 0 then return refused({1, i}, 'missing run') end
      runs[run] = true
    end
  end
  -- No node key taken is the usual answer: one EXISTS over them all says
  -- so; only when one is taken are they read one by one for the first.
  local node_keys = {}
  for i = 1, n do node_keys[i] = nodes[3 * i - 2] end
  local taken = 0
  for c = 1, n, 1000 do taken = taken + redis.call('EXISTS', unpack(node_keys, c, math.min(c + 999, n))) end
  local seen = {}
  for i = 1, n do
    local key = node_keys[i]
    if seen[key] or (taken > 0 and redis.call('EXISTS', key) == 1) then return refused({2, i}, 'taken node') end
    seen[key] = true
  end
  local wants = {}
  for i = 1, n do
    wants[#wants + 1] = {nodes[3 * i - 1], 'hash'}
    wants[#wants + 1] = {nodes[3 * i], 'set'}
  end
  local unfit = first_unfit(wants)
  if unfit then return refused(refuse(unfit), unfit) end
end
if mode == 'check' then return 1 end
local at = 1
for i = 1, n do
  at = write_node(nodes[3 * i - 2], nodes[3 * i - 1], nodes[3 * i], values, at)
end
return 1
