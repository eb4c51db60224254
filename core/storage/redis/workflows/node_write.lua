-- Shared: write_nodes(run, set_key, keys, values, at) writes the new nodes
-- of one run whose hashes `keys` lists: node i's values are in `values` (a
-- script's list of them, written in place) from `at` on: its name, the
-- number of values n, then n values, field, value pairs whose last pair is
-- "position" and a placeholder, which is set in place to the node's
-- position: the next number of the run hash `run`, all of them taken with
-- one HINCRBY. Each node is one HSET of its fields in the order given (as
-- they would land one by one), its position last; the names go into the
-- run's node set `set_key` with one SADD per SADD_WINDOW of them, and the
-- run's counts move once by all the new nodes (node_counts.lua): a wide
-- run's nodes cost a command each, not five. Answers the position in
-- `values` after the last node.
-- Uses: node_counts, list_from
local SADD_WINDOW = 1000
local function write_nodes(run, set_key, keys, values, at)
  local count = #keys
  if count < 1 then return at end
  local seq = redis.call('HINCRBY', run, 'node_seq', count) - count
  local names = sized_list(count)
  local open, failed = 0, 0
  for i = 1, count do
    names[i] = values[at]
    local last = at + 1 + tonumber(values[at + 1])
    local status = 'pending'
    for j = at + 2, last - 3, 2 do
      if values[j] == 'status' then status = values[j + 1] end
    end
    values[last] = seq + i
    redis.call('HSET', keys[i], unpack(values, at + 2, last))
    if status_open(status) then open = open + 1 end
    if status == 'failed' then failed = failed + 1 end
    at = last + 1
  end
  for c = 1, count, SADD_WINDOW do
    redis.call('SADD', set_key, unpack(names, c, math.min(c + SADD_WINDOW - 1, count)))
  end
  -- A run without counts (an earlier version wrote it) keeps none.
  if redis.call('HEXISTS', run, 'open_nodes') == 1 then
    if open ~= 0 then redis.call('HINCRBY', run, 'open_nodes', open) end
    if failed ~= 0 then redis.call('HINCRBY', run, 'failed_nodes', failed) end
  end
  return at
end
