-- One step of the namespace run index's fill (redis_run_index.h): a walk of
-- at most `work` members of one index, newest first from the cursor
-- (after_score, after_id; "" for none) down to `min_score` ("" for none),
-- that tests each member and mends what it finds, the test and the mend in
-- this one step:
--   enter: runs_all walked; a run ns_indexed lacks whose hash stands is
--     entered in its namespace's index (when it has a namespace), in
--     ns_indexed and, while it is pending or running (its submission may
--     still be taken back), in ns_filled (as its id followed by its
--     namespace segment: a later step finds its namespace's index from it).
--     A run whose hash is gone (taken back meanwhile) is not entered.
--   drop: ns_indexed walked; a run runs_all lacks whose hash is gone is
--     removed from ns_indexed and from each namespace index of `by_ns`.
--   settle: ns_filled walked (the runs an older build created that a fill
--     entered, which that build may still take back from runs_all alone); a
--     run whose hash is gone, and runs_all lacks, is removed from
--     ns_indexed and its namespace's index; a run past its submission's
--     states (neither pending nor running) can no longer be taken back and
--     leaves ns_filled.
-- Every test comes before the first write (write_checks.lua).
--
-- KEYS: runs_all, ns_indexed, ns_filled, by_ns...
-- ARGV: mode, run_prefix, by_ns_prefix, work, after_score, after_id, min_score
-- Reply: {more, last score, last id, changed}; more is 1 when the walk
--   stopped at `work` (members walked, and the namespace indexes a drop
--   removes from) with members left.
-- Uses: write_checks, list_from, index_walk
local runs_all = KEYS[1]
local ns_indexed = KEYS[2]
local ns_filled = KEYS[3]
local by_ns = list_from(KEYS, 4)
local mode = ARGV[1]
local run_prefix = ARGV[2]
local by_ns_prefix = ARGV[3]
local work = tonumber(ARGV[4])
local after_score = ARGV[5]
local after_id = ARGV[6]
local min_score = ARGV[7] ~= '' and tonumber(ARGV[7]) or nil
local ID_LENGTH = 36

local walked = runs_all
if mode == 'drop' then walked = ns_indexed elseif mode == 'settle' then walked = ns_filled end
local wants = {{runs_all, 'zset'}, {ns_indexed, 'zset'}, {ns_filled, 'zset'}}
for _, key in ipairs(by_ns) do wants[#wants + 1] = {key, 'zset'} end

local pos = index_walk_start(walked, after_score, after_id)
local flat = redis.call('ZREVRANGE', walked, index_position(pos), index_position(pos + work - 1), 'WITHSCORES')
local more = #flat == 2 * work and 1 or 0
local last_score, last_id = after_score, after_id
-- What the walk found, written once every test is made.
local enter, drop, leave = {}, {}, {}
-- A drop removes a run from every namespace index given: each counts
-- toward the step's work as a member walked does.
local spent = 0
for i = 1, #flat, 2 do
  local member, score = flat[i], flat[i + 1]
  if min_score and tonumber(score) < min_score then
    more = 0
    break
  end
  if spent >= work then
    more = 1
    break
  end
  spent = spent + 1
  last_id, last_score = member, score
  if mode == 'enter' then
    if not redis.call('ZSCORE', ns_indexed, member) then
      local fields = redis.call('HMGET', run_prefix .. member, 'id', 'namespace', 'state')
      if fields[1] then
        local segment = fields[2] and (#fields[2] .. ':' .. fields[2]) or ''
        local noted = fields[3] == 'pending' or fields[3] == 'running'
        enter[#enter + 1] = {member, score, segment, noted}
        if segment ~= '' then wants[#wants + 1] = {by_ns_prefix .. segment, 'zset'} end
      end
    end
  elseif mode == 'drop' then
    if not redis.call('ZSCORE', runs_all, member) and redis.call('EXISTS', run_prefix .. member) == 0 then
      drop[#drop + 1] = {member, nil}
      spent = spent + #by_ns
    end
  else
    local id, segment = string.sub(member, 1, ID_LENGTH), string.sub(member, ID_LENGTH + 1)
    local state = redis.call('HGET', run_prefix .. id, 'state')
    if not state then
      if not redis.call('ZSCORE', runs_all, id) then
        drop[#drop + 1] = {id, segment}
        leave[#leave + 1] = member
        if segment ~= '' then wants[#wants + 1] = {by_ns_prefix .. segment, 'zset'} end
      end
    elseif state ~= 'pending' and state ~= 'running' then
      leave[#leave + 1] = member
    end
  end
end
local unfit = first_unfit(wants)
if unfit then return refuse(unfit) end
for _, e in ipairs(enter) do
  if e[3] ~= '' then redis.call('ZADD', by_ns_prefix .. e[3], e[2], e[1]) end
  redis.call('ZADD', ns_indexed, e[2], e[1])
  if e[4] then redis.call('ZADD', ns_filled, e[2], e[1] .. e[3]) end
end
for _, d in ipairs(drop) do
  redis.call('ZREM', ns_indexed, d[1])
  if d[2] then
    if d[2] ~= '' then redis.call('ZREM', by_ns_prefix .. d[2], d[1]) end
  else
    for _, key in ipairs(by_ns) do redis.call('ZREM', key, d[1]) end
  end
end
for _, member in ipairs(leave) do redis.call('ZREM', ns_filled, member) end
return {more, last_score, last_id, #enter + #drop}
