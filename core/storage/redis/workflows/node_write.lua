-- Shared: write_node(key, run, set_key, at) writes the node of ARGV from
-- `at` on (its name, the count n, then n values: field, value pairs) into
-- the hash `key`, with the next number of the run hash `run` as its
-- position, and its name into the run's node set; the run's counts move by
-- the new node (count_move, node_counts.lua). Answers the next node's
-- position in ARGV.
local function write_node(key, run, set_key, at)
  local name = ARGV[at]
  local count = tonumber(ARGV[at + 1])
  local status = 'pending'
  for j = at + 2, at + 1 + count, 2 do
    redis.call('HSET', key, ARGV[j], ARGV[j + 1])
    if ARGV[j] == 'status' then status = ARGV[j + 1] end
  end
  redis.call('HSET', key, 'position', redis.call('HINCRBY', run, 'node_seq', 1))
  redis.call('SADD', set_key, name)
  count_move(run, false, status)
  return at + 2 + count
end
