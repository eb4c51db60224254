-- The enqueue of a job with a unique key, in one step: the key's holder
-- checked, the dependencies tested, then the job stored (store_new_job).
--
-- A job waiting for a live dependency goes to its blocked_by set, not to
-- its queue's claim indexes. For one linked ahead, the script makes its
-- edge sets lasting and takes the mark out of its blocked_by set, then
-- places it (out of the claim indexes while a dependency is left in that
-- set).
--
-- A holder the caller found expired before it ran is ended here, in the
-- same step that gives its key to the new job: the caller passes its
-- document as read (holder_doc) and the writes that archive it
-- (holder_commands); they run only while the key is still held by exactly
-- that document. Any other holder is answered.
--
-- KEYS: unique_entry, job, pending, ready, scheduled, by_queue, by_task,
--   all, by_ns, backlog?, debounce?
-- ARGV: id, document, queue_score, created_at, dep_count, job_prefix,
--   pending_word, running_word, debounce_slot, wake_channel, wake_payload,
--   archived_prefix, ns_given, ns, running_backlog, now, expires_at,
--   prefix, linking_mark, holder_doc, holder_command_count, deps...,
--   holder_commands...
-- debounce_slot is the KEYS slot of the debounce index, or 0; deps are
-- dep_count triples (depends_on key, dependency id, dependents key).
-- Reply: nil stored; the holder's document when a pending or running job
-- other than the expired holder named holds the key (nothing written);
-- {"refused", id} for a dependency that is missing, dead, cancelled or of
-- another namespace (nothing written).
local NAMED = 21
local n = tonumber(ARGV[5])
local job_prefix = ARGV[6]
local holder_doc = ARGV[20]
local holder = unique_holder(KEYS[1], job_prefix, ARGV[7], ARGV[8])
local ends_holder = false
if holder then
  if holder_doc == '' or holder ~= holder_doc then return holder end
  ends_holder = true
end
local want_ns = nil
if ARGV[13] == '1' then want_ns = ARGV[14] end
local refused, waits = first_refused(job_prefix, ARGV[12], want_ns, NAMED, n)
if refused then return {'refused', refused} end
if ends_holder then run_packed_commands(NAMED + 3 * n + 1, tonumber(ARGV[21])) end
local job = {id = ARGV[1], doc = ARGV[2], created_at = ARGV[4], wake_channel = ARGV[10], wake_payload = ARGV[11],
             running_backlog = ARGV[15], now = ARGV[16], expires_at = ARGV[17], prefix = ARGV[18],
             linking_mark = ARGV[19]}
redis.call('SET', KEYS[1], job.id)
local slot = tonumber(ARGV[9])
if slot > 0 then redis.call('ZADD', KEYS[slot], job.created_at, job.id) end
local keys = {job = KEYS[2], pending = KEYS[3], by_queue = KEYS[6], by_task = KEYS[7], all = KEYS[8], by_ns = KEYS[9]}
if KEYS[10] and slot ~= 10 then keys.backlog = KEYS[10] end
store_new_job(job, keys, NAMED, n, waits)
return nil
