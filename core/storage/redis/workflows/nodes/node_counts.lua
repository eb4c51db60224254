-- Shared: a run's counts of its nodes, kept in the run hash beside its
-- fields: open_nodes (nodes in none of the six statuses with which a run
-- may end), failed_nodes and node_seq (the number of the last node
-- inserted, which orders the run's nodes). A run an earlier version wrote
-- keeps no open_nodes field until the key space upgrade counts it; its
-- counts are then left alone.
--
-- count_move(run, from, to, open_nodes) moves the counts of the run hash
-- `run` by a node's move from status `from` (false: a new node) to `to`,
-- and answers the run's open nodes after it (nil for a run without counts);
-- open_nodes, when given, is the run's open_nodes field as the caller read
-- it since its last write to the run (false for none).
local ended_statuses = {completed = true, failed = true, skipped = true, cache_hit = true, compensated = true,
                        compensation_failed = true}

local function status_open(status)
  return not ended_statuses[status]
end

local function count_move(run, from, to, open_nodes)
  if open_nodes == nil then open_nodes = redis.call('HGET', run, 'open_nodes') end
  if not open_nodes then return nil end
  local open = (status_open(to) and 1 or 0) - ((from and status_open(from)) and 1 or 0)
  local failed = (to == 'failed' and 1 or 0) - (from == 'failed' and 1 or 0)
  if open ~= 0 then open_nodes = redis.call('HINCRBY', run, 'open_nodes', open) end
  if failed ~= 0 then redis.call('HINCRBY', run, 'failed_nodes', failed) end
  return tonumber(open_nodes)
end

-- skip_pending_node(run, node, status) skips the node hash `node` of the
-- run hash `run`, its status read as `status`, only from pending, the run's
-- counts moved: whether it did. A node skipped so is one whose job never
-- ran and never will (a run's cancellation, a failure's cascade, a step
-- ended with its run before it started).
local function skip_pending_node(run, node, status)
  if status ~= 'pending' then return false end
  redis.call('HSET', node, 'status', 'skipped')
  count_move(run, 'pending', 'skipped')
  return true
end

-- closed_run_end(state, open, failed): the state a step that leaves a run
-- in `state` with `open` nodes open, `failed` of them failed, ends it with
-- when asked to (a settlement's end_run, a cascade's skip): once none is
-- open, from pending or running, failed when a node of it failed, else
-- completed; nil when the step leaves the run as it is.
local function closed_run_end(state, open, failed)
  if open ~= 0 or (state ~= 'pending' and state ~= 'running') then return nil end
  if failed > 0 then return 'failed' end
  return 'completed'
end

-- run_counts(names, node_prefix) reads the counts of open and failed nodes
-- of a run without counts (an earlier version wrote it) from its nodes
-- `names` (its run_nodes set), once, and writes nothing: the key layout
-- step of such a run, taken by the first settlement that meets it, which
-- writes them. Its nodes keep no number and list first, in the order of
-- their ids.
local function run_counts(names, node_prefix)
  local open, failed = 0, 0
  for _, name in ipairs(names) do
    local status = redis.call('HGET', node_prefix .. name, 'status')
    if status then
      if status_open(status) then open = open + 1 end
      if status == 'failed' then failed = failed + 1 end
    end
  end
  return open, failed
end
