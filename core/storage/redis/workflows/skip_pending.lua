-- A node skipped, only from pending; the run's counts move with it.
--
-- KEYS: node, run
-- ARGV: none
-- Reply: 1 skipped, else 0.
local node = KEYS[1]
local run = KEYS[2]
if redis.call('HGET', node, 'status') ~= 'pending' then return 0 end
redis.call('HSET', node, 'status', 'skipped')
count_move(run, 'pending', 'skipped')
return 1
