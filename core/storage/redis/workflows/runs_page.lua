-- A page of a run listing read in one step: the runs of `indexes` (one
-- index, or the runs all of them hold: a namespace's index beside a state
-- or definition index), newest first as ZREVRANGE orders them, from `first`
-- to `last`, or, with a cursor, the (last - first + 1) runs after the run
-- `after_id` of score `after_score`; and each run's hash as HGETALL answers
-- it (empty for an id without one). Read apart, a run that left the index
-- (a by-state index: its state changed) between the two reads was dropped by
-- the caller's state filter, and the page came back short while runs of
-- that state stood just behind it. Read in one step the index and the
-- hashes agree.
-- The step is bounded in bytes: it stops gathering once the hashes read
-- reach `bound` bytes, so that a page of large runs never holds the server
-- (every other client waits while a script runs); the caller asks for the
-- rest after the last run it got, by its score and id, so that a run that
-- stays in the index is neither lost nor read twice, whatever left it or
-- entered it between the steps.
-- Reads only.
--
-- KEYS: indexes...
-- ARGV: run_prefix, first, last, bound, after_score, after_id
-- after_id: "" for none (the page starts at `first`).
-- Reply: {more, last score, last id, {hashes...}}; more is 1 when the step
--   stopped at its bound with runs of the page left.
-- Uses: list_from
local indexes = list_from(KEYS, 1)
local run_prefix = ARGV[1]
local first = tonumber(ARGV[2])
local last = tonumber(ARGV[3])
local bound = tonumber(ARGV[4])
local after_score = ARGV[5]
local after_id = ARGV[6]
local want = last - first + 1
-- The page's ids and scores, flat (id, score, id, score, ...).
local flat = {}
if #indexes == 1 and after_id == '' then
  flat = redis.call('ZREVRANGE', indexes[1], first, last, 'WITHSCORES')
elseif #indexes == 1 then
  -- The same instant's runs after the cursor's id, then the older ones.
  local same = redis.call('ZREVRANGEBYSCORE', indexes[1], after_score, after_score, 'WITHSCORES')
  for i = 1, #same, 2 do
    if #flat >= 2 * want then break end
    if same[i] < after_id then
      flat[#flat + 1] = same[i]
      flat[#flat + 1] = same[i + 1]
    end
  end
  if #flat < 2 * want then
    local older = redis.call('ZREVRANGEBYSCORE', indexes[1], '(' .. after_score, '-inf', 'WITHSCORES', 'LIMIT', 0,
      want - #flat / 2)
    for _, v in ipairs(older) do flat[#flat + 1] = v end
  end
else
  local args = {'ZINTER', #indexes}
  for _, key in ipairs(indexes) do args[#args + 1] = key end
  args[#args + 1] = 'WEIGHTS'
  for i = 1, #indexes do args[#args + 1] = i == 1 and 1 or 0 end
  args[#args + 1] = 'WITHSCORES'
  -- Ascending: the newest (the greatest id within an instant) last.
  local all = redis.call(unpack(args))
  local at = #all - 1
  if after_id ~= '' then
    local score = tonumber(after_score)
    while at >= 1 do
      local s = tonumber(all[at + 1])
      if s < score or (s == score and all[at] < after_id) then break end
      at = at - 2
    end
  else
    at = at - 2 * first
  end
  while at >= 1 and #flat < 2 * want do
    flat[#flat + 1] = all[at]
    flat[#flat + 1] = all[at + 1]
    at = at - 2
  end
end
local out, bytes, last_score, last_id = {}, 0, '', ''
for i = 1, #flat, 2 do
  local hash = redis.call('HGETALL', run_prefix .. flat[i])
  out[#out + 1] = hash
  last_id, last_score = flat[i], flat[i + 1]
  for _, v in ipairs(hash) do bytes = bytes + #v end
  if bytes >= bound and i + 1 < #flat then return {1, last_score, last_id, out} end
end
return {0, last_score, last_id, out}
