-- Field, value pairs written into an existing node hash: the unguarded node
-- transitions. A status among them moves the run's counts by the node's
-- move from the status it had.
--
-- KEYS: node, run
-- ARGV: pairs...
-- Reply: 1 written, 0 no node hash.
local node, run = KEYS[1], KEYS[2]
local pairs_given = ARGV
if redis.call('EXISTS', node) == 0 then return 0 end
local from = redis.call('HGET', node, 'status')
local to = nil
for i = 1, #pairs_given, 2 do
  redis.call('HSET', node, pairs_given[i], pairs_given[i + 1])
  if pairs_given[i] == 'status' then to = pairs_given[i + 1] end
end
if to then count_move(run, from, to) end
return 1
