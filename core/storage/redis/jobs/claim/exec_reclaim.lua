-- An execution claim handed from its old owner to a new one, with a new
-- epoch and claim time.
--
-- KEYS: exec_claim, claims_by_time
-- ARGV: id, old_owner, new_owner, now, epoch
-- Reply: 1 handed over, 0 not (no claim, or another owner's).
-- Uses: write_checks, claim_guard
local exec_claim = KEYS[1]
local claims_by_time = KEYS[2]
local id = ARGV[1]
local old_owner = ARGV[2]
local new_owner = ARGV[3]
local now = ARGV[4]
local epoch = ARGV[5]
local held = redis.call('GET', exec_claim)
if not held then return 0 end
if claim_owner_of(held) ~= old_owner then return 0 end
if not key_fits(claims_by_time, 'zset') then return refuse(claims_by_time .. ' is not a zset') end
redis.call('SET', exec_claim, new_owner .. ':' .. now .. '.' .. epoch)
redis.call('ZADD', claims_by_time, now, id)
return 1
