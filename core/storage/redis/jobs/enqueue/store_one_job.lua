-- One new job alone, in one step: a job that names no unique key, no
-- dependency and no debounce group, whose id the store made for it (no
-- key names it yet) and whose document goes with the call. It writes what
-- the batch writes for such a job (store_new_job): the document, the
-- pending status set, the claim index (place_pending, given the place),
-- the queue, task, all and namespace indexes, jobs:expiring when it
-- expires. The caller sends the wake after it, in the same round trip.
--
-- With `check` "1" every key it writes is checked first
-- (store_new_job_unfit), and a key of another type refuses the job before
-- any write. The caller asks for the checks on a connection's first call
-- for a namespace, queue and task, and not again on that connection: the
-- keys it writes are the store's own, written only by the store's scripts
-- and always with the one type, so a type found fit stays fit, and the job
-- document's key, which no one has named before, is written by SET, which
-- takes a key of any type.
--
-- KEYS: job, pending, by_queue, by_task, all, by_ns
-- ARGV: check, id, document, created_at, now, expires_at, prefix,
--   ns_given, ns, queue, task, priority, scheduled_at
-- Reply: 1 stored; an error reply refused before any write.
-- Uses: write_checks, queue_placement, store_new_job
local job = KEYS[1]
local pending = KEYS[2]
local by_queue = KEYS[3]
local by_task = KEYS[4]
local all = KEYS[5]
local by_ns = KEYS[6]
local check = ARGV[1]
local id = ARGV[2]
local document = ARGV[3]
local created_at = ARGV[4]
local now = ARGV[5]
local expires_at = ARGV[6]
local prefix = ARGV[7]
local ns_given = ARGV[8]
local ns = ARGV[9]
local queue = ARGV[10]
local task = ARGV[11]
local priority = ARGV[12]
local scheduled_at = ARGV[13]
local new_job = {id = id, doc = document, created_at = created_at, wake_channel = '', running_backlog = '',
                 now = now, expires_at = expires_at, prefix = prefix, linking_mark = '', fresh = true,
                 at = placement_of_args(ns_given, ns, queue, task, priority, scheduled_at)}
local keys = {job = job, pending = pending, by_queue = by_queue, by_task = by_task, all = all, by_ns = by_ns}
if check == '1' then
  local unfit = store_new_job_unfit(new_job, keys, {}, 0)
  if unfit then return refuse(unfit) end
end
store_new_job(new_job, keys, {}, 0)
return 1
