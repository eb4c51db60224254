-- Stale execution claims removed. Each id is checked again here: still
-- taken before the cutoff, its job not running, no settle deadline still
-- ahead.
--
-- KEYS: claims_by_time, running
-- ARGV: claim_prefix, settle_prefix, cutoff, now, ids...
-- Reply: the number removed.
local removed = 0
local cutoff, now = tonumber(ARGV[3]), tonumber(ARGV[4])
for i = 5, #ARGV do
  local id = ARGV[i]
  local at = redis.call('ZSCORE', KEYS[1], id)
  if at and tonumber(at) < cutoff and redis.call('SISMEMBER', KEYS[2], id) == 0 then
    local marker = redis.call('GET', ARGV[2] .. id)
    local keep = false
    if marker then
      local deadline = tonumber(marker)
      keep = deadline == nil or deadline >= now
    end
    if not keep then
      redis.call('DEL', ARGV[1] .. id)
      redis.call('ZREM', KEYS[1], id)
      removed = removed + 1
    end
  end
end
return removed
