-- The owner extends its lock record to the server's clock plus ttl_ms
-- whether or not it has lapsed, as long as the record is there (neither
-- taken over, released nor reaped).
--
-- KEYS: lock
-- ARGV: owner, ttl_ms
-- Reply: 1 extended, 0 not.
-- Uses: decimal
local lock = KEYS[1]
local owner = ARGV[1]
local ttl_ms = ARGV[2]
if redis.call('HGET', lock, 'owner_id') ~= owner then return 0 end
local now = server_ms()
local expires_at = ms_after(now, ttl_ms)
redis.call('HSET', lock, 'expires_at', expires_at)
-- A record an earlier build wrote carries a server expiry: cleared, so
-- that it too lapses by expires_at alone.
redis.call('PERSIST', lock)
return 1
