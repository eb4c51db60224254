-- The owner extends its lock record to the server's clock plus ttl_ms
-- whether or not it has lapsed; a record the server already dropped is
-- gone, and the extension refused.
--
-- KEYS: lock
-- ARGV: owner, ttl_ms
-- Reply: 1 extended, 0 not.
if redis.call('HGET', KEYS[1], 'owner_id') ~= ARGV[1] then return 0 end
local now = server_ms()
local expires_at = ms_after(now, ARGV[2])
redis.call('HSET', KEYS[1], 'expires_at', expires_at)
set_expiry(KEYS[1], expires_at, now)
return 1
