-- The slide-target scan, then the insert of a new job when no target was
-- found (its cap and dependencies checked, then store_new_job).
--
-- KEYS: debounce_index, job, pending, by_queue, by_task, all, by_ns,
--   backlog?
-- ARGV: job_prefix, claim_prefix, pending_word, scan_width, id, document,
--   created_at, dep_count, max_pending, wake_channel, wake_payload,
--   archived_prefix, ns_given, ns, running_backlog, now, expires_at,
--   prefix, linking_mark, deps...
-- max_pending is -1 for no cap; deps as enqueue.lua's.
-- Reply: a target's document; {pending} when the cap refuses;
-- {"refused", id} for a refused dependency; nil when inserted.
-- Uses: write_checks, debounce_pick, dependency_test, list_from, placement_readers, store_new_job
local debounce_index = KEYS[1]
local job = KEYS[2]
local pending = KEYS[3]
local by_queue = KEYS[4]
local by_task = KEYS[5]
local all = KEYS[6]
local by_ns = KEYS[7]
local backlog = KEYS[8]
local job_prefix = ARGV[1]
local claim_prefix = ARGV[2]
local pending_word = ARGV[3]
local scan_width = ARGV[4]
local id = ARGV[5]
local document = ARGV[6]
local created_at = ARGV[7]
local dep_count = tonumber(ARGV[8])
local max_pending = tonumber(ARGV[9])
local wake_channel = ARGV[10]
local wake_payload = ARGV[11]
local archived_prefix = ARGV[12]
local ns_given = ARGV[13]
local ns = ARGV[14]
local running_backlog = ARGV[15]
local now = ARGV[16]
local expires_at = ARGV[17]
local prefix = ARGV[18]
local linking_mark = ARGV[19]
local deps = list_from(ARGV, 20)
local found, stale = debounce_pick(debounce_index, job_prefix, claim_prefix, pending_word, scan_width)
if found then
  drop_stale(debounce_index, stale)
  return found
end
if max_pending >= 0 then
  local pending_count = redis.call('SINTERCARD', 2, by_queue, pending)
  if pending_count + 1 > max_pending then return {pending_count} end
end
local want_ns = nil
if ns_given == '1' then want_ns = ns end
local refused, waits = first_refused(job_prefix, archived_prefix, want_ns, deps, dep_count)
if refused then return {'refused', refused} end
local new_job = {id = id, doc = document, created_at = created_at, wake_channel = wake_channel,
                 wake_payload = wake_payload, running_backlog = running_backlog, now = now, expires_at = expires_at,
                 prefix = prefix, linking_mark = linking_mark, at = placement_of_raw(document)}
local keys = {job = job, pending = pending, by_queue = by_queue, by_task = by_task, all = all, by_ns = by_ns,
              backlog = backlog}
local unfit = (not key_fits(debounce_index, 'zset') and debounce_index .. ' is not a zset') or
              store_new_job_unfit(new_job, keys, deps, dep_count)
if unfit then return refuse(unfit) end
drop_stale(debounce_index, stale)
redis.call('ZADD', debounce_index, created_at, id)
store_new_job(new_job, keys, deps, dep_count, waits)
return nil
