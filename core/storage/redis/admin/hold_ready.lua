-- The first step of a list cancellation: the listed jobs that a worker
-- could take before the cancellation ends them are held out of the claim's
-- reach until `hold_until`, so that workers claiming meanwhile take none of
-- them while the cancellation reads its plan and ends its jobs script by
-- script. A job waiting in a ready index leaves it for its scope's
-- schedule; a job in the schedule (a delay, a retry's backoff) stays there,
-- due at the later of its own time and `hold_until`, so that one coming due
-- while the cancellation works is not claimed before the cancellation
-- reaches it, after its dependents were ended because of it. Every held
-- job, and a job waiting on a dependency, goes into the held index (prefix
-- .. 'jobs:held') at `hold_until`, so that a release or any placement
-- before the hold ends puts it in the schedule at that time
-- (queue_placement.lua), and a cancellation still running renews the hold
-- by running this again on the jobs it has left. A held job stays pending
-- and its document is not touched: the cancellation's scripts end it as
-- any pending job, and one whose end never comes (a call cut part way)
-- comes due at `hold_until`, when the claim's first step puts it in its
-- ready index at its own score, as it does any job that comes due. The
-- task's head is left as it is: a head below the index's best only makes
-- the claim open that index early, and the claim sets it right. A job not
-- pending, or outside the namespace when one is given, is left as it is.
-- Entries of the held index whose hold has ended go.
--
-- The jobs of one list mostly share a few ready indexes: the ids are
-- looked for in those met so far, ZMSCORE over many at once (a job is in
-- its own index only), and only a job found in none of them and not waiting
-- on a dependency (its blocked_by set exists) has its document read for its
-- place, so that a job costs a share of a lookup, not a read of its text (a
-- waiting one's is read for its namespace when one is given). Every index
-- it writes is checked before the first write.
--
-- KEYS: none
-- ARGV: prefix, pending_word, now, hold_until, ns_given, ns, ids...
-- Reply: the count of jobs held; or an error refused before any write.
-- Uses: claim_index, write_checks, job_text, list_from, placement_readers
local prefix = ARGV[1]
local pending_word = ARGV[2]
local now = ARGV[3]
local hold_until = ARGV[4]
local ns_given = ARGV[5] == '1'
local ns = ARGV[6]
local ids = list_from(ARGV, 7)
local held_key = prefix .. 'jobs:held'
local status_tok = '"status":"' .. pending_word .. '"'
-- The ready indexes met, each {ready, scheduled, in_scope, ids}; ids: the
-- positions of the jobs found in it.
local met, met_by_key = {}, {}
local found = {}
local waiting = {}
-- The pending jobs found in a schedule, each {scheduled, id}.
local later = {}
-- Marks the jobs at `positions` that `index` holds.
local function sweep(index, positions)
  local names = {}
  for k = 1, #positions do names[k] = ids[positions[k]] end
  call_windows('ZMSCORE', index.ready, names, 1, #names, function(scores, c)
    for k = 1, #scores do
      local at = positions[c + k - 1]
      if scores[k] and not found[at] then
        found[at] = true
        index.ids[#index.ids + 1] = at
      end
    end
  end)
end
-- The index `at` names, met now if it was not: nil when its ready key is
-- not a sorted set (no job waits in it); a refusal when its schedule is of
-- another type.
local function index_of(at)
  local scope = claim_scope(prefix, at.ns, at.queue)
  local ready = scope .. 'ready:' .. at.task
  local index = met_by_key[ready]
  if index then return index end
  if not key_is(ready, 'zset') then return nil end
  local scheduled = scope .. 'scheduled'
  local unfit = unfit_type(scheduled, 'zset')
  if unfit then return nil, refuse(unfit) end
  index = {ready = ready, scheduled = scheduled, in_scope = not ns_given or at.ns == ns, ids = {}}
  met_by_key[ready] = index
  met[#met + 1] = index
  return index, nil, true
end
-- Whether the pending job read as `read` is of the call's namespace.
local function in_scope(read)
  if not ns_given then return true end
  local of, ok = doc_text_member(read.text, 'namespace')
  return ok and of == ns
end
local held_unfit = unfit_type(held_key, 'zset')
if held_unfit then return refuse(held_unfit) end
-- The ids are looked for a window at a time, so that an index met in one
-- window is swept for the windows after it.
for c = 1, #ids, WINDOW do
  local positions = {}
  for k = c, math.min(c + WINDOW - 1, #ids) do positions[#positions + 1] = k end
  for _, index in ipairs(met) do sweep(index, positions) end
  for k, at_pos in ipairs(positions) do
    local id = ids[at_pos]
    if not found[at_pos] then
      local job = prefix .. 'job:' .. id
      if redis.call('EXISTS', job .. ':blocked_by') == 1 then
        if not ns_given then
          waiting[#waiting + 1] = id
        else
          local read = job_read(job, false)
          if read and string.find(read.text, status_tok, 1, true) and in_scope(read) then waiting[#waiting + 1] = id end
        end
      else
        local read = job_read(job, true)
        local at = nil
        if read and string.find(read.text, status_tok, 1, true) then at = placement_of_raw(read.text) end
        if at then
          local index, refused, new = index_of(at)
          if refused then return refused end
          -- A new index may hold the rest of the batch as well.
          if new then sweep(index, {unpack(positions, k)}) end
          if not found[at_pos] and (not ns_given or at.ns == ns) then
            -- Not ready: due later, in its scope's schedule.
            local scheduled = claim_scope(prefix, at.ns, at.queue) .. 'scheduled'
            local unfit = unfit_type(scheduled, 'zset')
            if unfit then return refuse(unfit) end
            if key_is(scheduled, 'zset') and redis.call('ZSCORE', scheduled, id) then
              later[#later + 1] = {scheduled = scheduled, id = id}
            end
          end
        end
      end
    end
  end
end
redis.call('ZREMRANGEBYSCORE', held_key, '-inf', now)
local count = 0
-- Into the held index, with the moves' last writes.
local held_entries = {}
local function note_held(id)
  held_entries[#held_entries + 1] = hold_until
  held_entries[#held_entries + 1] = id
  count = count + 1
end
for _, id in ipairs(waiting) do note_held(id) end
for _, x in ipairs(later) do
  redis.call('ZADD', x.scheduled, 'GT', hold_until, x.id)
  note_held(x.id)
end
for _, index in ipairs(met) do
  if index.in_scope then
    local names, entries = {}, {}
    for k = 1, #index.ids do
      local id = ids[index.ids[k]]
      names[k] = id
      entries[2 * k - 1] = hold_until
      entries[2 * k] = id
      note_held(id)
    end
    call_windows('ZREM', index.ready, names, 1, #names)
    call_windows('ZADD', index.scheduled, entries, 1, #entries)
  end
end
call_windows('ZADD', held_key, held_entries, 1, #held_entries)
return count
