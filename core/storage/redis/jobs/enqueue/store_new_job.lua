-- Shared, after queue_placement.lua: the writes that store a new job, run
-- by the scripts that store one after their checks. store_new_job(job,
-- keys, deps, n, waits) writes the job's entries (new_job_entries.lua:
-- job.doc at keys.job, the pending status set, the queue, task, all and
-- namespace indexes, jobs:expiring when it expires), its place at job.now
-- by place_pending: its claim scope's ready or scheduled index, or, when it
-- waits for dependencies (`waits`), its blocked_by set instead; the
-- subscription backlog entry at keys.backlog when it has one (leaving the
-- running backlog job.running_backlog, if any), the dependency links (the
-- `n` triples of the list `deps`) and, last, the wake (job.wake_channel,
-- job.wake_payload). job.at is the job's place (claim_index.lua's form:
-- placement_of_raw of its document, or placement_of_args of the place its
-- caller sent), nil when the document names none.
-- For a job whose dependencies were linked ahead of the script
-- (redis_dependency_links.h), job.linking_mark is the mark: its edge sets
-- are made lasting and the mark is taken out before the placement, so the
-- job stays out of the claim indexes only while its blocked_by set still
-- holds a dependency ('' for any other job).
-- store_new_job_unfit(job, keys, deps, n), a read only (after
-- write_checks.lua), answers what would make store_new_job fail part-way (a
-- document naming no place, a key it writes of another type), nil when
-- nothing would: the scripts ask it before their first write.
-- Uses: write_checks, new_job_entries, queue_placement
local function store_new_job_unfit(job, keys, deps, n)
  local id, prefix = job.id, job.prefix
  local at = job.at
  if not at then return 'the new job document of ' .. id .. ' names no queue and task' end
  local own = prefix .. 'job:' .. id
  local want = {{keys.pending, 'set'}, {keys.by_queue, 'set'}, {keys.by_task, 'set'}, {keys.all, 'zset'},
                {keys.by_ns, 'set'}, {prefix .. 'jobs:expiring', 'zset'}, {own .. ':depends_on', 'set'},
                {own .. ':blocked_by', 'set'}}
  if keys.backlog then want[#want + 1] = {keys.backlog, 'zset'} end
  if job.running_backlog ~= '' then want[#want + 1] = {job.running_backlog, 'set'} end
  for i = 0, n - 1 do
    want[#want + 1] = {deps[3 * i + 1], 'set'}
    want[#want + 1] = {deps[3 * i + 3], 'set'}
  end
  return first_unfit(want) or place_unfit(prefix, id, at)
end
local function store_new_job(job, keys, deps, n, waits)
  local id, prefix = job.id, job.prefix
  local at = job.at
  if not at then error('the new job document of ' .. id .. ' names no queue and task') end
  write_new_job_entries(keys.job, keys.pending, keys.by_queue, keys.by_task, keys.all, keys.by_ns, id, job.doc,
                        job.created_at, job.expires_at, prefix)
  if job.linking_mark ~= '' then
    local own = prefix .. 'job:' .. id
    redis.call('PERSIST', own .. ':depends_on')
    redis.call('PERSIST', own .. ':blocked_by')
    redis.call('SREM', own .. ':blocked_by', job.linking_mark)
  end
  place_pending(prefix, id, at, tonumber(job.now), waits)
  if keys.backlog then
    redis.call('ZADD', keys.backlog, job.created_at, id)
    if job.running_backlog ~= '' then redis.call('SREM', job.running_backlog, id) end
  end
  for i = 0, n - 1 do
    redis.call('SADD', deps[3 * i + 1], deps[3 * i + 2])
    redis.call('SADD', deps[3 * i + 3], id)
  end
  redis.pcall('PUBLISH', job.wake_channel, job.wake_payload)
end
