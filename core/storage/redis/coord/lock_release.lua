-- A lock released by its owner.
--
-- KEYS: lock, locks_all
-- ARGV: owner, name
-- Reply: 1 released, 0 not.
-- Uses: write_checks
local lock = KEYS[1]
local locks_all = KEYS[2]
local owner = ARGV[1]
local name = ARGV[2]
if redis.call('HGET', lock, 'owner_id') ~= owner then return 0 end
if not key_fits(locks_all, 'set') then return refuse(locks_all .. ' is not a set') end
redis.call('DEL', lock)
redis.call('SREM', locks_all, name)
return 1
