-- A batch of execution claims: each claim and its time-index entry are
-- written together, so no claim is left without its entry.
--
-- KEYS: claims_by_time
-- ARGV: claim_prefix, owner, now, ids...
-- ids: (id, epoch) pairs.
-- Reply: per id 1 claimed, 0 already held.
local out = {}
local prefix, owner, now = ARGV[1], ARGV[2], ARGV[3]
for i = 4, #ARGV, 2 do
  local id = ARGV[i]
  if redis.call('SET', prefix .. id, owner .. ':' .. now .. '.' .. ARGV[i + 1], 'NX') then
    redis.call('ZADD', KEYS[1], now, id)
    out[#out + 1] = 1
  else
    out[#out + 1] = 0
  end
end
return out
