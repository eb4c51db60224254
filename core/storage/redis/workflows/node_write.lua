-- Shared: write_node(key, run, set_key, values, at) writes the node of
-- `values` (a script's list of them) from `at` on (its name, the count n,
-- then n values: field, value pairs) into the hash `key`, with the next
-- number of the run hash `run` as its position, and its name into the
-- run's node set; the run's counts move by the new node (count_move,
-- node_counts.lua). Answers the next node's position in `values`.
-- Uses: node_counts
local function write_node(key, run, set_key, values, at)
  local name = values[at]
  local count = tonumber(values[at + 1])
  local status = 'pending'
  -- One HSET of every field, the position last: the fields land in the
  -- order they are given, as they would one by one.
  local fields = {}
  for j = at + 2, at + 1 + count, 2 do
    fields[#fields + 1] = values[j]
    fields[#fields + 1] = values[j + 1]
    if values[j] == 'status' then status = values[j + 1] end
  end
  fields[#fields + 1] = 'position'
  fields[#fields + 1] = redis.call('HINCRBY', run, 'node_seq', 1)
  redis.call('HSET', key, unpack(fields))
  redis.call('SADD', set_key, name)
  count_move(run, false, status)
  return at + 2 + count
end
