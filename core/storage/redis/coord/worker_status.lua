-- A registered worker's status set: a status change, or a drain request
-- ('draining').
--
-- KEYS: worker
-- ARGV: status
-- status: 'draining' or 'active'.
-- Reply: 1 written, 0 not registered.
local worker = KEYS[1]
local status = ARGV[1]
if not redis.call('HGET', worker, 'status') then return 0 end
redis.call('HSET', worker, 'status', status)
return 1
