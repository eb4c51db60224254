-- An execution claim handed from its old owner to a new one, with a new
-- epoch and claim time.
--
-- KEYS: exec_claim, claims_by_time
-- ARGV: id, old_owner, new_owner, now, epoch
-- Reply: 1 handed over, 0 not (no claim, or another owner's).
local held = redis.call('GET', KEYS[1])
if not held then return 0 end
if claim_owner_of(held) ~= ARGV[2] then return 0 end
redis.call('SET', KEYS[1], ARGV[3] .. ':' .. ARGV[4] .. '.' .. ARGV[5])
redis.call('ZADD', KEYS[2], ARGV[4], ARGV[1])
return 1
