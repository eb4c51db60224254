-- Stale execution claims removed. Each id is checked again here: still
-- taken before the cutoff, its job not running, no settle deadline still
-- ahead.
--
-- KEYS: claims_by_time, running
-- ARGV: claim_prefix, settle_prefix, cutoff, now, ids...
-- Reply: the number removed.
-- Uses: list_from
local claims_by_time = KEYS[1]
local running = KEYS[2]
local claim_prefix = ARGV[1]
local settle_prefix = ARGV[2]
local cutoff = tonumber(ARGV[3])
local now = tonumber(ARGV[4])
local ids = list_from(ARGV, 5)
-- Every claim judged before the first write.
local gone = {}
for _, id in ipairs(ids) do
  local at = redis.call('ZSCORE', claims_by_time, id)
  if at and tonumber(at) < cutoff and redis.call('SISMEMBER', running, id) == 0 then
    local marker = redis.call('GET', settle_prefix .. id)
    local keep = false
    if marker then
      local deadline = tonumber(marker)
      keep = deadline == nil or deadline >= now
    end
    if not keep then gone[#gone + 1] = id end
  end
end
for _, id in ipairs(gone) do
  redis.call('DEL', claim_prefix .. id)
  redis.call('ZREM', claims_by_time, id)
end
return #gone
