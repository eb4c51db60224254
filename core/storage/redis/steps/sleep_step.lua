-- The commit of a sleep step: the claim guard (claim_guard.lua; a claim that
-- expired is restored for the attempt), the step checks, the row, and the
-- job's return to pending in the same step. The job goes to the schedule at
-- its deadline, or to the ready index when the deadline has passed (a
-- replayed sleep). The stored job document itself is patched
-- (set_job_member.lua), so a cancel request or progress written in between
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
local guard_ok, job_doc, job_ns, job_claim, job_raw =
  claim_guard_check(KEYS[1], KEYS[2], ARGV[2], ARGV[3], ARGV[5], ARGV[21], ARGV[6], ARGV[20])
if not guard_ok then return {'claim_lost'} end
claim_restore(job_claim, KEYS[2], KEYS[3], ARGV[1], ARGV[2], ARGV[4], ARGV[20])
local hash, n, id = KEYS[4], ARGV[7], ARGV[1]
local stored = redis.call('HGET', hash, n)
local fresh = ARGV[12] ~= '1'
if not fresh then
  if not stored then return {'retry'} end
  local kind, key, wake = step_row_facts(step_row_json(stored))
  if key ~= ARGV[8] or kind ~= 'sleep' then return {'diverged', kind, key} end
  if wake == nil or dec_cmp(wake, ARGV[15]) ~= 0 then return {'retry'} end
else
  if stored then return {'retry'} end
  local refused = step_place_refusal(hash, n, ARGV[8], ARGV[10])
  if refused then return refused end
end
local doc = set_job_member(job_raw, 'status', '"' .. ARGV[13] .. '"')
if doc then doc = set_job_member(doc, 'scheduled_at', ARGV[15]) end
if doc then doc = set_job_member(doc, 'started_at', 'null') end
if doc then doc = set_job_member(doc, 'completed_at', 'null') end
if doc then doc = set_job_member(doc, 'error', 'null') end
if not doc then return redis.error_reply('job document of ' .. id .. ' does not have the store layout') end
if fresh then
  redis.call('HSET', hash, n, ARGV[11] .. '\n' .. ARGV[9], 'k:' .. ARGV[8], n)
  redis.call('HSETNX', hash, '__ns', job_ns)
  local wake = redis.call('HGET', hash, '__wake')
  if not wake or dec_cmp(ARGV[15], wake) > 0 then redis.call('HSET', hash, '__wake', ARGV[15]) end
end
redis.call('SET', KEYS[1], doc)
redis.call('SREM', KEYS[5], id)
redis.call('SADD', KEYS[6], id)
if tonumber(ARGV[15]) <= tonumber(ARGV[4]) then
  redis.call('ZADD', KEYS[8], ARGV[14], id)
else
  redis.call('ZADD', KEYS[7], ARGV[15], id)
end
redis.call('DEL', KEYS[2])
redis.call('ZREM', KEYS[3], id)
local deb, pend, run = tonumber(ARGV[17]), tonumber(ARGV[18]), tonumber(ARGV[19])
if deb > 0 then redis.call('ZADD', KEYS[deb], ARGV[16], id) end
if pend > 0 then redis.call('ZADD', KEYS[pend], ARGV[16], id) end
if run > 0 then redis.call('SREM', KEYS[run], id) end
return {'ok'}
