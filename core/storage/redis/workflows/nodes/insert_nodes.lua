-- Nodes of one run inserted in one step, or in slices of a bounded number
-- of nodes and bytes inside one transaction, so that no one script holds
-- the server past its busy threshold: there every slice's checks run first
-- (mode "check"), then every slice's writes (mode "write"); a refused check
-- leaves its word in `verdict`, a key of that transaction alone, and the
-- slices after it do nothing and answer 0 (the transaction deletes it
-- last). Mode "all" checks and writes in one script. The checks test the
-- run, then every node key (taken, or twice in the list), before writing.
--
-- KEYS: run, run_nodes, nodes...
-- ARGV: mode, verdict, values...
-- run: the run hash of every node of the call; run_nodes: its node set;
-- nodes: each node's key. values: per node its form (the names of its
-- fields) and a value for each (write_nodes, node_write.lua); none for a
-- check.
-- Reply: {1, 1} for a missing run, {2, i} for the first taken node (i from
-- 1 in the slice), 1 when checked or written, 0 when an earlier slice
-- refused.
-- Uses: write_checks, list_from, node_write
local run = KEYS[1]
local run_nodes = KEYS[2]
local nodes = list_from(KEYS, 3)
local mode = ARGV[1]
local verdict = ARGV[2]
local values = list_from(ARGV, 3)
local n = #nodes
if mode ~= 'check' and mode ~= 'write' and mode ~= 'all' then
  return refuse('a node insert of no known mode: ' .. tostring(mode))
end
if mode ~= 'all' and redis.call('EXISTS', verdict) == 1 then return 0 end
local function refused(reply, why)
  if mode == 'check' then redis.call('SET', verdict, why) end
  return reply
end
-- A write slice's checks ran in its check slice.
if mode ~= 'write' then
  if n > 0 and redis.call('EXISTS', run) == 0 then return refused({1, 1}, 'missing run') end
  -- No node key taken is the usual answer: one EXISTS over them all says
  -- so; only when one is taken are they read one by one for the first.
  local taken = call_windows('EXISTS', false, nodes, 1, n)
  local seen = {}
  for i = 1, n do
    local key = nodes[i]
    if seen[key] or (taken > 0 and redis.call('EXISTS', key) == 1) then return refused({2, i}, 'taken node') end
    seen[key] = true
  end
  local unfit = first_unfit({{run, 'hash'}, {run_nodes, 'set'}})
  if unfit then return refused(refuse(unfit), unfit) end
end
if mode == 'check' then return 1 end
if not nodes_fit(values, n) then return refuse('node values that do not match their forms') end
write_nodes(run, run_nodes, nodes, values)
return 1
