-- Shared: a pending job's claim index, the part of the placement rule
-- (queue_placement.lua's place_pending) that needs no check of its own, so
-- that a script joins it without the checks when it has none to make.
--
-- queue_score(priority, scheduled_at) is queue_score of keys/redis_keys.h;
-- claim_scope(prefix, ns, queue) is RedisKeys::claim_scope.
-- A job's place is a table {ns (nil for the default namespace), queue,
-- task, priority, scheduled_at}; placement_of_args makes it of the six
-- arguments PendingPlace::pack writes ("1"/"0" namespace given, namespace,
-- queue, task, priority, scheduled_at).
-- place_in_claim_index(prefix, id, ns, queue, task, priority,
-- scheduled_at, now, fresh) puts a job of that place (its fields as
-- numbers and texts, not a table: the single job's step makes no table for
-- it) that waits for nothing and is not held in its task's ready index of
-- its scope at its queue score when due at `now` (lowering the task's head
-- to that score when above it), in its scope's schedule when not, and
-- takes it out of the other one; it answers "ready" or "scheduled". Given
-- `fresh`, the id is one the store made for a new job: no index names it
-- yet, so nothing is taken out for it.
-- place_in_scope(scope, id, task, priority, scheduled_at, now, fresh,
-- score) is the same placement in a scope the caller made (claim_scope's),
-- `score`, when given, the text of the job's queue score (queue_score's,
-- as ZADD takes it) that the caller has already: the single job's step
-- gets both from its client, made by keys/redis_keys.h, so that the job
-- every web request enqueues costs the server no concatenation of the
-- scope and no formatting of its score.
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
local function place_in_scope(scope, id, task, priority, scheduled_at, now, fresh, score)
  if scheduled_at <= now then
    score = score or string.format('%.17g', queue_score(priority, scheduled_at))
    redis.call('ZADD', scope .. 'ready:' .. task, score, id)
    redis.call('ZADD', scope .. 'heads', 'LT', score, task)
    if not fresh then redis.call('ZREM', scope .. 'scheduled', id) end
    return 'ready'
  end
  redis.call('ZADD', scope .. 'scheduled', string.format('%.17g', scheduled_at), id)
  if not fresh then redis.call('ZREM', scope .. 'ready:' .. task, id) end
  return 'scheduled'
end
local function place_in_claim_index(prefix, id, ns, queue, task, priority, scheduled_at, now, fresh)
  return place_in_scope(claim_scope(prefix, ns, queue), id, task, priority, scheduled_at, now, fresh)
end
local function placement_of_args(ns_given, ns, queue, task, priority, scheduled_at)
  local at_ns = nil
  if ns_given == '1' then at_ns = ns end
  return {ns = at_ns, queue = queue, task = task, priority = tonumber(priority),
          scheduled_at = tonumber(scheduled_at)}
end
