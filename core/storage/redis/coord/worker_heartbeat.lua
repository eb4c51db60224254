-- A registered worker's heartbeat, stamped by the server's clock, with its
-- resource health.
--
-- KEYS: worker
-- ARGV: resource_health
-- resource_health: '' for none.
-- Reply: the stored status; nil for a worker that is not registered.
-- Uses: decimal
local worker = KEYS[1]
local resource_health = ARGV[1]
local status = redis.call('HGET', worker, 'status')
if not status then return false end
redis.call('HSET', worker, 'last_heartbeat', server_ms(), 'resource_health', resource_health)
return status
