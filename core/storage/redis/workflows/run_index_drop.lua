-- The runs a namespace's listing met in its index whose hash is gone (runs
-- an older build took back from runs_all alone, redis_run_index.h) removed
-- from that index, from ns_indexed and from ns_filled, each only while its
-- hash is still gone and runs_all still lacks it, the test and the removal
-- in one step. Removed from ns_indexed too, the run makes the counts of
-- runs_all and ns_indexed tell the next read's agreement check what the
-- older build did.
--
-- KEYS: runs_all, ns_indexed, ns_filled, by_ns
-- ARGV: run_prefix, segment, ids...
-- segment: the namespace segment ns_filled's members carry after the id.
-- Reply: the count removed.
-- Uses: write_checks, list_from
local runs_all = KEYS[1]
local ns_indexed = KEYS[2]
local ns_filled = KEYS[3]
local by_ns = KEYS[4]
local run_prefix = ARGV[1]
local segment = ARGV[2]
local ids = list_from(ARGV, 3)
local unfit = first_unfit({{runs_all, 'zset'}, {ns_indexed, 'zset'}, {ns_filled, 'zset'}, {by_ns, 'zset'}})
if unfit then return refuse(unfit) end
local gone = {}
for _, id in ipairs(ids) do
  if redis.call('EXISTS', run_prefix .. id) == 0 and not redis.call('ZSCORE', runs_all, id) then gone[#gone + 1] = id end
end
for _, id in ipairs(gone) do
  redis.call('ZREM', by_ns, id)
  redis.call('ZREM', ns_indexed, id)
  redis.call('ZREM', ns_filled, id .. segment)
end
return #gone
