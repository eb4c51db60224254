-- Shared: write_node(key, set_key, at) writes the node of ARGV from `at`
-- on (its name, the count n, then n values: field, value pairs) into the
-- hash `key` and its name into the run's node set; answers the next node's
-- position.
local function write_node(key, set_key, at)
  local name = ARGV[at]
  local count = tonumber(ARGV[at + 1])
  for j = at + 2, at + 1 + count, 2 do
    redis.call('HSET', key, ARGV[j], ARGV[j + 1])
  end
  redis.call('SADD', set_key, name)
  return at + 2 + count
end
