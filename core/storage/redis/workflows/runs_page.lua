-- One step of a run listing's page: the runs all of `indexes` hold (one
-- index, or a namespace's index beside a state or definition index), newest
-- first as ZREVRANGE orders them, the first `skip` of them left out, until
-- `want` runs are gathered; with a cursor, the runs after the run `after_id`
-- of score `after_score`; and each run's hash as HGETALL answers it. Read
-- apart, a run that left the index (a by-state index: its state changed)
-- between the two reads was dropped by the caller's state filter, and the
-- page came back short while runs of that state stood just behind it. Read
-- in one step the index and the hashes agree.
-- The step is bounded in work and in bytes (every other client waits while
-- a script runs): it walks the smallest of the indexes in pages and tests
-- each member against the others (no intersection of whole indexes), and
-- stops after `work` members examined or once the hashes read reach `bound`
-- bytes; the caller asks for the rest after the last member examined, by
-- its score and id, so that a run that stays in the index is neither lost
-- nor read twice, whatever left it or entered it between the steps.
-- A member whose hash is gone (a run an older build took back from its own
-- indexes only) counts for nothing: it is named in the reply for the caller
-- to drop, and the walk goes on to the next run.
-- Offsets and counts arrive as decimal text and stay below 2^53 (the
-- caller bounds them by the most members a set holds); positions go back
-- to the server formatted as integers, never as Lua's float text.
-- Reads only.
--
-- KEYS: indexes...
-- ARGV: run_prefix, skip, want, bound, work, after_score, after_id
-- after_id: "" for none (the walk starts at the newest run).
-- Reply: {more, last score, last id, {hashes...}, skip left, {gone ids...}};
--   more is 1 when the step stopped at a bound with members left to walk.
-- Uses: list_from, index_walk
local indexes = list_from(KEYS, 1)
local run_prefix = ARGV[1]
local skip = tonumber(ARGV[2])
local want = tonumber(ARGV[3])
local bound = tonumber(ARGV[4])
local work = tonumber(ARGV[5])
local after_score = ARGV[6]
local after_id = ARGV[7]
-- Members read per ZREVRANGE.
local CHUNK = 200

-- The size of the walked index, where several are weighed (one index's
-- walk learns its end from its last short read).
local walked, size = 1, nil
if #indexes > 1 then
  for i, key in ipairs(indexes) do
    local n = redis.call('ZCARD', key)
    if size == nil or n < size then walked, size = i, n end
  end
end
local index = indexes[walked]
local others = {}
for i, key in ipairs(indexes) do
  if i ~= walked then others[#others + 1] = key end
end

local out, gone, bytes = {}, {}, 0
local last_score, last_id = after_score, after_id
local pos = index_walk_start(index, after_score, after_id)
if after_id == '' and #others == 0 then
  -- One index cuts the offset itself.
  pos, skip = skip, 0
end
if size and pos + skip >= size then return {0, last_score, last_id, out, 0, gone} end

local examined = 0
while examined < work do
  local n = math.min(CHUNK, work - examined)
  local flat = redis.call('ZREVRANGE', index, index_position(pos), index_position(pos + n - 1), 'WITHSCORES')
  for i = 1, #flat, 2 do
    local id, score = flat[i], flat[i + 1]
    pos = pos + 1
    examined = examined + 1
    last_id, last_score = id, score
    local fits = true
    for _, other in ipairs(others) do
      if not redis.call('ZSCORE', other, id) then
        fits = false
        break
      end
    end
    if fits then
      if skip > 0 then
        skip = skip - 1
      else
        local hash = redis.call('HGETALL', run_prefix .. id)
        if #hash == 0 then
          gone[#gone + 1] = id
        else
          out[#out + 1] = hash
          for _, v in ipairs(hash) do bytes = bytes + #v end
        end
      end
    end
    if #out >= want then return {0, last_score, last_id, out, skip, gone} end
    if bytes >= bound then return {(size == nil or pos < size) and 1 or 0, last_score, last_id, out, skip, gone} end
  end
  if #flat < 2 * n then return {0, last_score, last_id, out, skip, gone} end
end
return {(size == nil or pos < size) and 1 or 0, last_score, last_id, out, skip, gone}
