-- A lock taken on the server's clock. Not re-entrant: a live lock refuses
-- its own owner too.
--
-- KEYS: lock, locks_all
-- ARGV: owner, ttl_ms, name
-- Reply: 1 taken, 0 held.
local now = server_ms()
local held = redis.call('HGET', KEYS[1], 'expires_at')
if held and dec_cmp(held, now) > 0 then return 0 end
local expires_at = ms_after(now, ARGV[2])
redis.call('HSET', KEYS[1], 'lock_name', ARGV[3], 'owner_id', ARGV[1], 'acquired_at', now, 'expires_at', expires_at)
set_expiry(KEYS[1], expires_at, now)
redis.call('SADD', KEYS[2], ARGV[3])
return 1
