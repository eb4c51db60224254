-- A registered worker's status set.
--
-- KEYS: worker
-- ARGV: status
-- status: 'draining' or 'active'.
-- Reply: 1 written, 0 not registered.
if not redis.call('HGET', KEYS[1], 'status') then return 0 end
redis.call('HSET', KEYS[1], 'status', ARGV[1])
return 1
