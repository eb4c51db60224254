-- A lock taken on the server's clock. Not re-entrant: a live lock refuses
-- its own owner too. The record carries no server expiry: a lapsed lock
-- stays, for its owner to extend, until it is taken over, released or
-- reaped.
--
-- KEYS: lock, locks_all
-- ARGV: owner, ttl_ms, name
-- Reply: 1 taken, 0 held.
-- Uses: write_checks, decimal
local lock = KEYS[1]
local locks_all = KEYS[2]
local owner = ARGV[1]
local ttl_ms = ARGV[2]
local name = ARGV[3]
local now = server_ms()
local held = redis.call('HGET', lock, 'expires_at')
if held and dec_cmp(held, now) > 0 then return 0 end
local expires_at = ms_after(now, ttl_ms)
if not key_fits(locks_all, 'set') then return refuse(locks_all .. ' is not a set') end
redis.call('HSET', lock, 'lock_name', name, 'owner_id', owner, 'acquired_at', now, 'expires_at', expires_at)
-- A record an earlier build wrote carries a server expiry: cleared, so
-- that it too lapses by expires_at alone.
redis.call('PERSIST', lock)
redis.call('SADD', locks_all, name)
return 1
