-- A worker's status set to 'draining' only while its entry records the
-- given process: the host and process id as its hash stores them. Another
-- process under the same id that wrote the entry over keeps its status.
--
-- KEYS: worker
-- ARGV: hostname, pid
-- hostname, pid: as the hash stores them ('' for none).
-- Reply: 1 written, 0 kept (or nothing was there).
local worker = KEYS[1]
local hostname = ARGV[1]
local pid = ARGV[2]
local stored = redis.call('HMGET', worker, 'status', 'hostname', 'pid')
if not stored[1] then return 0 end
if (stored[2] or '') ~= hostname or (stored[3] or '') ~= pid then return 0 end
redis.call('HSET', worker, 'status', 'draining')
return 1
