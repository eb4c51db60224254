-- Shared: the placement rule of a pending job, the one every script that
-- makes a job pending runs (the steps that are transactions run it through
-- place_pending.lua); its claim index part is claim_index.lua's.
--
-- place_pending(prefix, id, at, now, waits) adds `waits` (if any) to the
-- job's blocked_by set; a job whose blocked_by set exists is in no claim
-- index; else it takes its claim index (place_in_claim_index); it answers
-- "blocked", "ready" or "scheduled". A job a list cancellation
-- holds (in the held index, prefix .. 'jobs:held', until a time after
-- `now`) is not due before the hold ends: it goes to the schedule at that
-- time, where the cancellation ends it, or the claim's first step places
-- it again once the hold is over (and its ended entry goes).
-- place_unfit(prefix, id, at), a read only, names a key place_pending
-- would meet with another type (nil when none): a script that places after
-- its first write asks it before that write (write_checks.lua's first_unfit,
-- each key's type read once per call however many jobs share it).
-- Uses: write_checks, claim_index
local function place_pending(prefix, id, at, now, waits)
  local scope = claim_scope(prefix, at.ns, at.queue)
  local ready = scope .. 'ready:' .. at.task
  local blocked = prefix .. 'job:' .. id .. ':blocked_by'
  if waits then call_windows('SADD', blocked, waits, 1, #waits) end
  if redis.call('EXISTS', blocked) == 1 then
    redis.call('ZREM', ready, id)
    redis.call('ZREM', scope .. 'scheduled', id)
    return 'blocked'
  end
  local held = redis.call('ZSCORE', prefix .. 'jobs:held', id)
  if held and tonumber(held) > now then
    redis.call('ZADD', scope .. 'scheduled', held, id)
    redis.call('ZREM', ready, id)
    return 'scheduled'
  end
  -- A hold that has ended goes as it is met.
  if held then redis.call('ZREM', prefix .. 'jobs:held', id) end
  return place_in_claim_index(prefix, id, at.ns, at.queue, at.task, at.priority, at.scheduled_at, now)
end
local function place_unfit(prefix, id, at)
  local scope = claim_scope(prefix, at.ns, at.queue)
  return first_unfit({{scope .. 'ready:' .. at.task, 'zset'}, {scope .. 'heads', 'zset'}, {scope .. 'scheduled', 'zset'},
                      {prefix .. 'job:' .. id .. ':blocked_by', 'set'}, {prefix .. 'jobs:held', 'zset'}})
end
