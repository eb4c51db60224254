-- A run's own heartbeat, stamped by the server's clock, with its resource
-- health: written only while the worker's entry records the run's process
-- (the host, process id and identity as the hash stores them).
--
-- KEYS: worker
-- ARGV: hostname, pid, identity, resource_health
-- hostname, pid, identity: the run's process ('' for none);
-- resource_health: '' for none.
-- Reply: {'own', status} beaten; {'missing'} no registered entry;
-- {'other', hostname, pid, identity} the process the entry records instead.
-- Uses: decimal
local worker = KEYS[1]
local hostname = ARGV[1]
local pid = ARGV[2]
local identity = ARGV[3]
local resource_health = ARGV[4]
local stored = redis.call('HMGET', worker, 'status', 'hostname', 'pid', 'process_identity')
if not stored[1] then return {'missing'} end
local held = {stored[2] or '', stored[3] or '', stored[4] or ''}
if held[1] ~= hostname or held[2] ~= pid or held[3] ~= identity then
  return {'other', held[1], held[2], held[3]}
end
redis.call('HSET', worker, 'last_heartbeat', server_ms(), 'resource_health', resource_health)
return {'own', stored[1]}
