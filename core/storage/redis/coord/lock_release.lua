-- A lock released by its owner.
--
-- KEYS: lock, locks_all
-- ARGV: owner, name
-- Reply: 1 released, 0 not.
if redis.call('HGET', KEYS[1], 'owner_id') ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('SREM', KEYS[2], ARGV[2])
return 1
