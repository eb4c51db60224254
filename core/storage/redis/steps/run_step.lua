-- The commit of a run step: the claim guard (claim_guard.lua; a claim that
-- expired is restored for the attempt), then the step checks, then the
-- row. Every test precedes the first write.
--
-- KEYS: job, exec_claim, claims_by_time, steps
-- ARGV: id, owner, attempt, now, running_word, ns, seq, step_key,
--   step_doc, result_bytes, count_cap, byte_cap, kind, created_at, epoch,
--   ns_given
-- epoch: '' for none; created_at: the row's.
-- Reply: {'ok'} written, {'already'} the same row was there, {'claim_lost'},
-- or a refusal: {'diverged', kind, key}, {'diverged_result', kind, key},
-- {'key_taken', position}, {'gap', seq}, {'too_many', count},
-- {'too_big', bytes}.
-- Uses: write_checks, claim_guard, step_rows
local job = KEYS[1]
local exec_claim = KEYS[2]
local claims_by_time = KEYS[3]
local steps = KEYS[4]
local id = ARGV[1]
local owner = ARGV[2]
local attempt = ARGV[3]
local now = ARGV[4]
local running_word = ARGV[5]
local ns = ARGV[6]
local seq = ARGV[7]
local step_key = ARGV[8]
local step_doc = ARGV[9]
local result_bytes = tonumber(ARGV[10])
local count_cap = ARGV[11]
local byte_cap = tonumber(ARGV[12])
local kind = ARGV[13]
local created_at = ARGV[14]
local epoch = ARGV[15]
local ns_given = ARGV[16]
local guard_ok, job_ns, job_claim, job_raw =
  claim_guard_check(job, exec_claim, owner, attempt, running_word, ns_given, ns, epoch)
if not guard_ok then return {'claim_lost'} end
local unfit = first_unfit({{steps, 'hash'}, {claims_by_time, 'zset'}})
if unfit then return refuse(unfit) end
claim_restore(job_claim, exec_claim, claims_by_time, id, owner, now, epoch)
local stored = redis.call('HGET', steps, seq)
if stored then
  local json = step_row_json(stored)
  if json == step_doc then return {'already'} end
  local stored_kind, key = step_row_facts(json)
  if key ~= step_key or stored_kind ~= kind then return {'diverged', stored_kind, key} end
  return {'diverged_result', stored_kind, key}
end
local refused = step_place_refusal(steps, seq, step_key, count_cap)
if refused then return refused end
local grown = (tonumber(redis.call('HGET', steps, '__total')) or 0) + result_bytes
if grown > byte_cap then return {'too_big', string.format('%.0f', grown)} end
redis.call('HSET', steps, seq, created_at .. '\n' .. step_doc, 'k:' .. step_key, seq, '__total',
           string.format('%.0f', grown))
redis.call('HSETNX', steps, '__ns', job_ns)
return {'ok'}
