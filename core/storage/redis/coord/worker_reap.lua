-- A worker judged dead deleted, unless its heartbeat is at or after the
-- bound (or no longer reads as a number: it is left for a reader to
-- report).
--
-- KEYS: worker, workers_all
-- ARGV: id, bound
-- Reply: 1 deleted, 0 kept (or nothing was there).
local beat = redis.call('HGET', KEYS[1], 'last_heartbeat')
if beat then
  if not dec_valid(beat) then return 0 end
  if dec_cmp(beat, ARGV[2]) >= 0 then return 0 end
end
local had = redis.call('DEL', KEYS[1])
local member = redis.call('SREM', KEYS[2], ARGV[1])
if had + member > 0 then return 1 end
return 0
