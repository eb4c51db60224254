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
-- KEYS: unique_entry, job, pending, by_queue, by_task, all, by_ns,
--   backlog?, debounce?
-- ARGV: id, document, created_at, dep_count, job_prefix, pending_word,
--   running_word, debounce_slot, wake_channel, wake_payload,
--   archived_prefix, ns_given, ns, running_backlog, now, expires_at,
--   prefix, linking_mark, holder_doc, holder_command_count, deps...,
--   holder_commands...
-- debounce_slot is the KEYS slot of the debounce index, or 0; deps are
-- dep_count triples (depends_on key, dependency id, dependents key).
-- Reply: nil stored; the holder's document when a pending or running job
-- other than the expired holder named holds the key (nothing written);
-- {"refused", id} for a dependency that is missing, dead, cancelled or of
-- another namespace (nothing written).
-- Uses: write_checks, dependency_test, list_from, placement_readers, run_packed_commands, store_new_job
-- Uses: unique_holder
local unique_entry = KEYS[1]
local job = KEYS[2]
local pending = KEYS[3]
local by_queue = KEYS[4]
local by_task = KEYS[5]
local all = KEYS[6]
local by_ns = KEYS[7]
local id = ARGV[1]
local document = ARGV[2]
local created_at = ARGV[3]
local dep_count = tonumber(ARGV[4])
local job_prefix = ARGV[5]
local pending_word = ARGV[6]
local running_word = ARGV[7]
local debounce_slot = tonumber(ARGV[8])
local wake_channel = ARGV[9]
local wake_payload = ARGV[10]
local archived_prefix = ARGV[11]
local ns_given = ARGV[12]
local ns = ARGV[13]
local running_backlog = ARGV[14]
local now = ARGV[15]
local expires_at = ARGV[16]
local prefix = ARGV[17]
local linking_mark = ARGV[18]
local holder_doc = ARGV[19]
local holder_command_count = tonumber(ARGV[20])
local deps = list_from(ARGV, 21, 3 * dep_count)
local holder_commands = list_from(ARGV, 21 + 3 * dep_count)
local backlog = debounce_slot ~= 8 and KEYS[8] or nil
local debounce = KEYS[debounce_slot]
local holder = unique_holder(unique_entry, job_prefix, pending_word, running_word)
local ends_holder = false
if holder then
  if holder_doc == '' or holder ~= holder_doc then return holder end
  ends_holder = true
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
local unfit = (ends_holder and commands_fit(holder_commands, 1, holder_command_count)) or
              (debounce and not key_fits(debounce, 'zset') and debounce .. ' is not a zset') or
              store_new_job_unfit(new_job, keys, deps, dep_count)
if unfit then return refuse(unfit) end
if ends_holder then run_packed_commands(holder_commands, 1, holder_command_count) end
redis.call('SET', unique_entry, id)
if debounce then redis.call('ZADD', debounce, created_at, id) end
store_new_job(new_job, keys, deps, dep_count, waits)
return nil
