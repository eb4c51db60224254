-- A message's delivery value set while it is leased and unacknowledged.
--
-- KEYS: deliveries
-- ARGV: message_id, state
-- Reply: 1 written, 0 not.
local v = redis.call('HGET', KEYS[1], ARGV[1])
if not v or v == 'acked' then return 0 end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
return 1
