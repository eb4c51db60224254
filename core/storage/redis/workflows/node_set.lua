-- Field, value pairs written into an existing node hash: the unguarded node
-- transitions. A status among them moves the run's counts by the node's
-- move from the status it had.
--
-- KEYS: node, run
-- ARGV: pairs...
-- Reply: 1 written, 0 no node hash.
local node = KEYS[1]
local run = KEYS[2]
local pairs = list_from(ARGV, 1)
if redis.call('EXISTS', node) == 0 then return 0 end
local from = redis.call('HGET', node, 'status')
local to = nil
for i = 1, #pairs, 2 do
  redis.call('HSET', node, pairs[i], pairs[i + 1])
  if pairs[i] == 'status' then to = pairs[i + 1] end
end
if to then count_move(run, from, to) end
return 1
