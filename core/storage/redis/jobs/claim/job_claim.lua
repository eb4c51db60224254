-- The claim of one job the claim script could not patch in place: its new
-- document written, the job moved from pending to running and out of its
-- ready index (and its debounce index), and its execution claim taken when
-- it has an owner and none is held.
--
-- KEYS: job, pending, running, ready, debounce?
-- ARGV: id, new_document, owner, exec_claim, claims_by_time, now, epoch
-- owner is "" for none.
-- Reply: {1|0, epoch or ""}.
if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return {0, ''} end
redis.call('SET', KEYS[1], ARGV[2])
redis.call('SREM', KEYS[2], ARGV[1])
redis.call('SADD', KEYS[3], ARGV[1])
redis.call('ZREM', KEYS[4], ARGV[1])
if KEYS[5] then redis.call('ZREM', KEYS[5], ARGV[1]) end
local e = ''
if ARGV[3] ~= '' then
  if redis.call('SET', ARGV[4], ARGV[3] .. ':' .. ARGV[6] .. '.' .. ARGV[7], 'NX') then
    redis.call('ZADD', ARGV[5], ARGV[6], ARGV[1])
    e = ARGV[7]
  end
end
return {1, e}
