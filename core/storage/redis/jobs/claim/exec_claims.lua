-- A batch of execution claims: each claim and its time-index entry are
-- written together, so no claim is left without its entry.
--
-- KEYS: claims_by_time
-- ARGV: claim_prefix, owner, now, ids...
-- ids: (id, epoch) pairs.
-- Reply: per id 1 claimed, 0 already held.
-- Uses: write_checks, list_from
local claims_by_time = KEYS[1]
local claim_prefix = ARGV[1]
local owner = ARGV[2]
local now = ARGV[3]
local ids = list_from(ARGV, 4)
if not key_fits(claims_by_time, 'zset') then return refuse(claims_by_time .. ' is not a zset') end
local out = {}
for i = 1, #ids, 2 do
  local id = ids[i]
  if redis.call('SET', claim_prefix .. id, owner .. ':' .. now .. '.' .. ids[i + 1], 'NX') then
    redis.call('ZADD', claims_by_time, now, id)
    out[#out + 1] = 1
  else
    out[#out + 1] = 0
  end
end
return out
