-- store_one_job.lua's step with every key it writes checked first
-- (store_new_job_unfit): a key of another type refuses the job before any
-- write. The single plain enqueue sends it on a connection's first call for
-- a namespace, queue and task, and store_one_job.lua after it has stored a
-- job (store_one_job.lua says why once is enough). It takes the job's
-- place as the batch's step does, its namespace, queue, task and priority,
-- of which the placement rule makes the keys it checks and writes.
--
-- KEYS: job, pending, by_queue, by_task, all, by_ns
-- ARGV: id, document, created_at, now, expires_at, prefix, ns_given, ns,
--   queue, task, priority, scheduled_at
-- Reply: 1 stored; an error reply refused before any write.
-- Uses: write_checks, claim_index, new_job_entries, store_new_job
local job = KEYS[1]
local pending = KEYS[2]
local by_queue = KEYS[3]
local by_task = KEYS[4]
local all = KEYS[5]
local by_ns = KEYS[6]
local id = ARGV[1]
local document = ARGV[2]
local created_at = ARGV[3]
local now = tonumber(ARGV[4])
local expires_at = ARGV[5]
local prefix = ARGV[6]
local ns_given = ARGV[7]
local ns = ARGV[8]
local queue = ARGV[9]
local task = ARGV[10]
local priority = ARGV[11]
local scheduled_at = ARGV[12]
local keys = {job = job, pending = pending, by_queue = by_queue, by_task = by_task, all = all, by_ns = by_ns}
local new_job = {id = id, doc = document, created_at = created_at, expires_at = expires_at, prefix = prefix,
                 running_backlog = '', at = placement_of_args(ns_given, ns, queue, task, priority, scheduled_at)}
local unfit = store_new_job_unfit(new_job, keys, {}, 0)
if unfit then return refuse(unfit) end
write_new_job_entries(job, pending, by_queue, by_task, all, by_ns, id, document, created_at, expires_at, prefix)
local at = new_job.at
place_in_claim_index(prefix, id, at.ns, at.queue, at.task, at.priority, at.scheduled_at, now, true)
return 1
