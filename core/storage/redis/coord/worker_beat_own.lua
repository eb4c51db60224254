-- A run's own heartbeat, stamped by the server's clock, with its resource
-- health: written only while the worker's entry records the run's process
-- (the host and process id as the hash stores them).
--
-- KEYS: worker
-- ARGV: hostname, pid, resource_health
-- hostname, pid: the run's process ('' for none);
-- resource_health: '' for none.
-- Reply: {'own', status} beaten; {'missing'} no registered entry;
-- {'other', hostname, pid} the process the entry records instead.
local worker = KEYS[1]
local hostname = ARGV[1]
local pid = ARGV[2]
local resource_health = ARGV[3]
local stored = redis.call('HMGET', worker, 'status', 'hostname', 'pid')
if not stored[1] then return {'missing'} end
if (stored[2] or '') ~= hostname or (stored[3] or '') ~= pid then
  return {'other', stored[2] or '', stored[3] or ''}
end
redis.call('HSET', worker, 'last_heartbeat', server_ms(), 'resource_health', resource_health)
return {'own', stored[1]}
