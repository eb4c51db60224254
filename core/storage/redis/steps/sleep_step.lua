-- The commit of a sleep step: the claim guard (claim_guard.lua; a claim that
-- expired is restored for the attempt), the step checks, the row, and the
-- job's return to pending in the same step. The job goes to the schedule at
-- its deadline, or to the ready index when the deadline has passed (a
-- replayed sleep). The stored job document itself is patched
-- (job_patch of job_text.lua), so a cancel request or progress written in between
-- is kept.
--
-- KEYS: job, exec_claim, claims_by_time, steps, running, pending,
--   schedule, due_index, debounce?, pending_backlog?, running_backlog?
-- ARGV: id, owner, attempt, now, running_word, ns, seq, step_key,
--   step_doc, count_cap, created_at, reapply, pending_word, due_score,
--   deadline, job_created_at, debounce_slot, pending_backlog_slot,
--   running_backlog_slot, epoch, ns_given
-- reapply: "1" when re-applying a recorded sleep; the slots: the KEYS
-- slots of the optional keys, 0 when absent.
-- Reply: {'ok'}, {'retry'} (the recorded row changed: read again),
-- {'claim_lost'}, or a refusal as run_step.lua's.
-- Uses: write_checks, claim_guard, decimal, job_text, step_rows
local job = KEYS[1]
local exec_claim = KEYS[2]
local claims_by_time = KEYS[3]
local steps = KEYS[4]
local running = KEYS[5]
local pending = KEYS[6]
local schedule = KEYS[7]
local due_index = KEYS[8]
local id = ARGV[1]
local owner = ARGV[2]
local attempt = ARGV[3]
local now = ARGV[4]
local running_word = ARGV[5]
local ns = ARGV[6]
local seq = ARGV[7]
local step_key = ARGV[8]
local step_doc = ARGV[9]
local count_cap = ARGV[10]
local created_at = ARGV[11]
local reapply = ARGV[12]
local pending_word = ARGV[13]
local due_score = ARGV[14]
local deadline = ARGV[15]
local job_created_at = ARGV[16]
local debounce_slot = tonumber(ARGV[17])
local pending_backlog_slot = tonumber(ARGV[18])
local running_backlog_slot = tonumber(ARGV[19])
local epoch = ARGV[20]
local ns_given = ARGV[21]
local debounce = KEYS[debounce_slot]
local pending_backlog = KEYS[pending_backlog_slot]
local running_backlog = KEYS[running_backlog_slot]
local guard_ok, job_ns, job_claim, job_raw =
  claim_guard_check(job, exec_claim, owner, attempt, running_word, ns_given, ns, epoch)
if not guard_ok then return {'claim_lost'} end
-- Everything the writes below need, checked before the first of them.
local doc = job_patch(job_raw or redis.call('GET', job), {{'status', '"' .. pending_word .. '"'},
                     {'scheduled_at', deadline}, {'started_at', 'null'}, {'completed_at', 'null'}, {'error', 'null'}})
if not doc then return redis.error_reply('job document of ' .. id .. ' does not have the store layout') end
local want = {{steps, 'hash'}, {claims_by_time, 'zset'}, {running, 'set'}, {pending, 'set'}, {schedule, 'zset'},
              {due_index, 'zset'}}
if debounce then want[#want + 1] = {debounce, 'zset'} end
if pending_backlog then want[#want + 1] = {pending_backlog, 'zset'} end
if running_backlog then want[#want + 1] = {running_backlog, 'set'} end
local unfit = first_unfit(want)
if unfit then return refuse(unfit) end
claim_restore(job_claim, exec_claim, claims_by_time, id, owner, now, epoch)
local stored = redis.call('HGET', steps, seq)
local fresh = reapply ~= '1'
if not fresh then
  if not stored then return {'retry'} end
  local kind, key, wake = step_row_facts(step_row_json(stored))
  if key ~= step_key or kind ~= 'sleep' then return {'diverged', kind, key} end
  if wake == nil or dec_cmp(wake, deadline) ~= 0 then return {'retry'} end
else
  if stored then return {'retry'} end
  local refused = step_place_refusal(steps, seq, step_key, count_cap)
  if refused then return refused end
end
if fresh then
  redis.call('HSET', steps, seq, created_at .. '\n' .. step_doc, 'k:' .. step_key, seq)
  redis.call('HSETNX', steps, '__ns', job_ns)
  local wake = redis.call('HGET', steps, '__wake')
  if not wake or dec_cmp(deadline, wake) > 0 then redis.call('HSET', steps, '__wake', deadline) end
end
redis.call('SET', job, doc)
redis.call('SREM', running, id)
redis.call('SADD', pending, id)
if tonumber(deadline) <= tonumber(now) then
  redis.call('ZADD', due_index, due_score, id)
else
  redis.call('ZADD', schedule, deadline, id)
end
redis.call('DEL', exec_claim)
redis.call('ZREM', claims_by_time, id)
if debounce then redis.call('ZADD', debounce, job_created_at, id) end
if pending_backlog then redis.call('ZADD', pending_backlog, job_created_at, id) end
if running_backlog then redis.call('SREM', running_backlog, id) end
return {'ok'}
