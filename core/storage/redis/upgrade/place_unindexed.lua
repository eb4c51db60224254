-- The upgrade's placement of pending jobs an earlier layout left out of
-- the claim indexes (place_pending), and of jobs:expiring. A dependency
-- whose document does not decode holds the job back, as a claim would have
-- refused it.
--
-- KEYS: none
-- ARGV: prefix, now, pending_word, complete_word, ids...
-- Reply: 0.
-- Uses: claim_index, write_checks, list_from, placement_readers, queue_placement
local prefix = ARGV[1]
local now = tonumber(ARGV[2])
local pending_word = ARGV[3]
local complete_word = ARGV[4]
local ids = list_from(ARGV, 5)
local function complete(dep)
  local raw = redis.call('GET', prefix .. 'job:' .. dep)
  if not raw then raw = redis.call('GET', prefix .. 'archived:' .. dep) end
  if not raw then return true end
  local ok, d = pcall(cjson.decode, raw)
  return ok and type(d) == 'table' and d['status'] == complete_word
end
-- Every job read and judged before the first write.
local expiring, places = {}, {}
for _, id in ipairs(ids) do
  local raw = redis.call('GET', prefix .. 'job:' .. id)
  local ok, doc = false, nil
  if raw then ok, doc = pcall(cjson.decode, raw) end
  if ok and type(doc) == 'table' then
    if type(doc['expires_at']) == 'number' then
      expiring[#expiring + 1] = {string.format('%.17g', doc['expires_at']), id}
    end
    local at = placement_of_doc(doc)
    local waits_key = prefix .. 'job:' .. id .. ':blocked_by'
    if doc['status'] == pending_word and at
        and redis.call('SISMEMBER', prefix .. 'jobs:status:0', id) == 1
        and redis.call('EXISTS', waits_key) == 0 then
      local scope = claim_scope(prefix, at.ns, at.queue)
      if not redis.call('ZSCORE', scope .. 'ready:' .. at.task, id)
          and not redis.call('ZSCORE', scope .. 'scheduled', id) then
        local waits = {}
        if doc['has_deps'] == true then
          for _, dep in ipairs(redis.call('SMEMBERS', prefix .. 'job:' .. id .. ':depends_on')) do
            if not complete(dep) then waits[#waits + 1] = dep end
          end
        end
        local unfit = place_unfit(prefix, id, at)
        if unfit then return refuse(unfit) end
        places[#places + 1] = {id, at, waits}
      end
    end
  end
end
if #expiring > 0 and not key_fits(prefix .. 'jobs:expiring', 'zset') then
  return refuse(prefix .. 'jobs:expiring is not a zset')
end
for _, e in ipairs(expiring) do redis.call('ZADD', prefix .. 'jobs:expiring', e[1], e[2]) end
for _, p in ipairs(places) do place_pending(prefix, p[1], p[2], now, p[3]) end
return 0
