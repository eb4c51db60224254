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
local guard_ok, job_doc, job_ns, job_claim, job_raw =
  claim_guard_check(KEYS[1], KEYS[2], ARGV[2], ARGV[3], ARGV[5], ARGV[16], ARGV[6], ARGV[15])
if not guard_ok then return {'claim_lost'} end
claim_restore(job_claim, KEYS[2], KEYS[3], ARGV[1], ARGV[2], ARGV[4], ARGV[15])
local hash, n = KEYS[4], ARGV[7]
local stored = redis.call('HGET', hash, n)
if stored then
  local json = step_row_json(stored)
  if json == ARGV[9] then return {'already'} end
  local kind, key = step_row_facts(json)
  if key ~= ARGV[8] or kind ~= ARGV[13] then return {'diverged', kind, key} end
  return {'diverged_result', kind, key}
end
local refused = step_place_refusal(hash, n, ARGV[8], ARGV[11])
if refused then return refused end
local grown = (tonumber(redis.call('HGET', hash, '__total')) or 0) + tonumber(ARGV[10])
if grown > tonumber(ARGV[12]) then return {'too_big', string.format('%.0f', grown)} end
redis.call('HSET', hash, n, ARGV[14] .. '\n' .. ARGV[9], 'k:' .. ARGV[8], n, '__total', string.format('%.0f', grown))
redis.call('HSETNX', hash, '__ns', job_ns)
return {'ok'}
