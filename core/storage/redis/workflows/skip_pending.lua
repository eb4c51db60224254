-- A node skipped, only from pending.
--
-- KEYS: node
-- ARGV: none
-- Reply: 1 skipped, else 0.
if redis.call('HGET', KEYS[1], 'status') ~= 'pending' then return 0 end
redis.call('HSET', KEYS[1], 'status', 'skipped')
return 1
