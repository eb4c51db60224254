-- Shared: the entries a new pending job makes outside its claim index and
-- its links, written by every script that stores a new job
-- (store_new_job.lua's, and the single job's own step, which has no checks
-- to join). write_new_job_entries(job, pending, by_queue, by_task, all,
-- by_ns, id, doc, created_at, expires_at, prefix) writes `doc` at `job`
-- and adds `id` to the pending status set, the queue and task indexes,
-- jobs:all (`all`, at -created_at), the namespace index and, when it
-- expires (`expires_at`, '' when not), jobs:expiring (prefix ..
-- 'jobs:expiring'): the entries append_new_job_entries (redis_job_writes.h)
-- packs for a batch's jobs. It takes values, not tables: the single job's
-- step makes no table for them. The document comes first, so that a step
-- cut after its first write leaves a document and no entry without it.
local function write_new_job_entries(job, pending, by_queue, by_task, all, by_ns, id, doc, created_at, expires_at,
                                     prefix)
  redis.call('SET', job, doc)
  redis.call('SADD', pending, id)
  redis.call('SADD', by_queue, id)
  redis.call('SADD', by_task, id)
  redis.call('ZADD', all, '-' .. created_at, id)
  redis.call('SADD', by_ns, id)
  if expires_at ~= '' then redis.call('ZADD', prefix .. 'jobs:expiring', expires_at, id) end
end
