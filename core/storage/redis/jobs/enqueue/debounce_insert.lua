-- The slide-target scan, then the insert of a new job when no target was
-- found (its cap and dependencies checked, then store_new_job).
--
-- KEYS: debounce_index, job, pending, ready, scheduled, by_queue, by_task,
--   all, by_ns, backlog?
-- ARGV: job_prefix, claim_prefix, pending_word, scan_width, id, document,
--   queue_score, created_at, dep_count, max_pending, wake_channel,
--   wake_payload, archived_prefix, ns_given, ns, running_backlog, now,
--   expires_at, prefix, linking_mark, deps...
-- max_pending is -1 for no cap; deps as enqueue.lua's.
-- Reply: a target's document; {pending} when the cap refuses;
-- {"refused", id} for a refused dependency; nil when inserted.
local NAMED = 20
local found = debounce_pick(KEYS[1], ARGV[1], ARGV[2], ARGV[3], ARGV[4])
if found then return found end
local maxp = tonumber(ARGV[10])
if maxp >= 0 then
  local pending = redis.call('SINTERCARD', 2, KEYS[6], KEYS[3])
  if pending + 1 > maxp then return {pending} end
end
local n = tonumber(ARGV[9])
local want_ns = nil
if ARGV[14] == '1' then want_ns = ARGV[15] end
local refused, waits = first_refused(ARGV[1], ARGV[13], want_ns, NAMED, n)
if refused then return {'refused', refused} end
local job = {id = ARGV[5], doc = ARGV[6], created_at = ARGV[8], wake_channel = ARGV[11], wake_payload = ARGV[12],
             running_backlog = ARGV[16], now = ARGV[17], expires_at = ARGV[18], prefix = ARGV[19],
             linking_mark = ARGV[20]}
redis.call('ZADD', KEYS[1], job.created_at, job.id)
local keys = {job = KEYS[2], pending = KEYS[3], by_queue = KEYS[6], by_task = KEYS[7], all = KEYS[8], by_ns = KEYS[9],
              backlog = KEYS[10]}
store_new_job(job, keys, NAMED, n, waits)
return nil
