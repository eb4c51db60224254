-- A registered worker's heartbeat, stamped by the server's clock, with its
-- resource health.
--
-- KEYS: worker
-- ARGV: resource_health
-- resource_health: '' for none.
-- Reply: the stored status; nil for a worker that is not registered.
local status = redis.call('HGET', KEYS[1], 'status')
if not status then return false end
redis.call('HSET', KEYS[1], 'last_heartbeat', server_ms(), 'resource_health', ARGV[1])
return status
