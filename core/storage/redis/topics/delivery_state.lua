-- A message's delivery value set while it is leased and unacknowledged.
--
-- KEYS: deliveries
-- ARGV: message_id, state
-- Reply: 1 written, 0 not.
local deliveries = KEYS[1]
local message_id = ARGV[1]
local state = ARGV[2]
local v = redis.call('HGET', deliveries, message_id)
if not v or v == 'acked' then return 0 end
redis.call('HSET', deliveries, message_id, state)
return 1
