-- A run's own heartbeat, stamped by the server's clock, with its resource
-- health: written only while the worker's entry is the run's own (its
-- token and identity as the hash stores them).
--
-- KEYS: worker
-- ARGV: token, identity, resource_health
-- token, identity: the run's ('' for none; no token owns no entry);
-- resource_health: '' for none.
-- Reply: {'own', status} beaten; {'missing'} no registered entry;
-- {'other', hostname, pid, identity, token} the run the entry records instead.
-- Uses: decimal, run_owns
local worker = KEYS[1]
local token = ARGV[1]
local identity = ARGV[2]
local resource_health = ARGV[3]
local stored = redis.call('HMGET', worker, 'status', 'hostname', 'pid', 'process_identity', 'run_token')
if not stored[1] then return {'missing'} end
local held = {stored[2] or '', stored[3] or '', stored[4] or '', stored[5] or ''}
if not run_owns(token, identity, held[4], held[3]) then
  return {'other', held[1], held[2], held[3], held[4]}
end
redis.call('HSET', worker, 'last_heartbeat', server_ms(), 'resource_health', resource_health)
return {'own', stored[1]}
