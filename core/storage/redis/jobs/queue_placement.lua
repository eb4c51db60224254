-- Shared: the placement rule of a pending job, the one every script that
-- makes a job pending runs (the steps that are transactions run it through
-- place_pending.lua).
--
-- queue_score(priority, scheduled_at) is queue_score of keys/redis_keys.h;
-- claim_scope(prefix, ns, queue) is RedisKeys::claim_scope.
-- A job's place is a table {ns (nil for the default namespace), queue,
-- task, priority, scheduled_at}; placement_of_args makes it of the six
-- arguments PendingPlace::pack writes ("1"/"0" namespace given, namespace,
-- queue, task, priority, scheduled_at).
-- place_pending(prefix, id, at, now, waits, fresh) adds `waits` (if any) to the
-- job's blocked_by set; a job whose blocked_by set exists is in no claim
-- index; else it goes to its task's ready index of its scope at its queue
-- score when due at `now` (lowering the task's head to that score when
-- above it), to its scope's schedule when not, and leaves the other one;
-- it answers "blocked", "ready" or "scheduled". Given `fresh`, the id is
-- one the store made for a new job that waits for nothing: no key, set or
-- index names it yet (its blocked_by set, the held index, the other claim
-- index), so it is only added, with nothing read or taken out for it.
-- A job a list cancellation
-- holds (in the held index, prefix .. 'jobs:held', until a time after
-- `now`) is not due before the hold ends: it goes to the schedule at that
-- time, where the cancellation ends it, or the claim's first step places
-- it again once the hold is over (and its ended entry goes).
-- place_unfit(prefix, id, at), a read only, names a key place_pending
-- would meet with another type (nil when none): a script that places after
-- its first write asks it before that write (write_checks.lua's first_unfit,
-- each key's type read once per call however many jobs share it).
-- Uses: write_checks
local function queue_score(priority, scheduled_at)
  local p = priority
  if p < 0 then p = 0 elseif p > 999 then p = 999 end
  return (1000 - p) * 1e13 + scheduled_at
end
local function claim_scope(prefix, ns, queue)
  local seg = '-'
  if ns ~= nil then seg = #ns .. ':' .. ns end
  return prefix .. 'claim:' .. seg .. ':' .. #queue .. ':' .. queue .. ':'
end
local function place_pending(prefix, id, at, now, waits, fresh)
  local scope = claim_scope(prefix, at.ns, at.queue)
  local ready = scope .. 'ready:' .. at.task
  if not fresh then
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
  end
  if at.scheduled_at <= now then
    local score = string.format('%.17g', queue_score(at.priority, at.scheduled_at))
    redis.call('ZADD', ready, score, id)
    redis.call('ZADD', scope .. 'heads', 'LT', score, at.task)
    if not fresh then redis.call('ZREM', scope .. 'scheduled', id) end
    return 'ready'
  end
  redis.call('ZADD', scope .. 'scheduled', string.format('%.17g', at.scheduled_at), id)
  if not fresh then redis.call('ZREM', ready, id) end
  return 'scheduled'
end
local function place_unfit(prefix, id, at)
  local scope = claim_scope(prefix, at.ns, at.queue)
  return first_unfit({{scope .. 'ready:' .. at.task, 'zset'}, {scope .. 'heads', 'zset'}, {scope .. 'scheduled', 'zset'},
                      {prefix .. 'job:' .. id .. ':blocked_by', 'set'}, {prefix .. 'jobs:held', 'zset'}})
end
local function placement_of_args(ns_given, ns, queue, task, priority, scheduled_at)
  local at_ns = nil
  if ns_given == '1' then at_ns = ns end
  return {ns = at_ns, queue = queue, task = task, priority = tonumber(priority),
          scheduled_at = tonumber(scheduled_at)}
end
