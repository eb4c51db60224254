-- The claim of one job the claim script could not patch in place: its new
-- document written, the job moved from pending to running and out of its
-- ready index (and its debounce index), and its execution claim taken when
-- it has an owner and none is held.
--
-- KEYS: job, pending, running, ready, debounce?
-- ARGV: id, new_document, owner, exec_claim, claims_by_time, now, epoch
-- owner is "" for none.
-- Reply: {1|0, epoch or ""}.
-- Uses: write_checks
local job = KEYS[1]
local pending = KEYS[2]
local running = KEYS[3]
local ready = KEYS[4]
local debounce = KEYS[5]
local id = ARGV[1]
local new_document = ARGV[2]
local owner = ARGV[3]
local exec_claim = ARGV[4]
local claims_by_time = ARGV[5]
local now = ARGV[6]
local epoch = ARGV[7]
if redis.call('SISMEMBER', pending, id) == 0 then return {0, ''} end
local wants = {{running, 'set'}, {ready, 'zset'}, {claims_by_time, 'zset'}}
if debounce then wants[#wants + 1] = {debounce, 'zset'} end
local unfit = first_unfit(wants)
if unfit then return refuse(unfit) end
redis.call('SET', job, new_document)
redis.call('SREM', pending, id)
redis.call('SADD', running, id)
redis.call('ZREM', ready, id)
if debounce then redis.call('ZREM', debounce, id) end
local e = ''
if owner ~= '' then
  if redis.call('SET', exec_claim, owner .. ':' .. now .. '.' .. epoch, 'NX') then
    redis.call('ZADD', claims_by_time, now, id)
    e = epoch
  end
end
return {1, e}
