-- A worker's status set to 'draining' only while its entry records the
-- given process: the host, process id and identity as its hash stores
-- them. Another process under the same id that wrote the entry over keeps
-- its status.
--
-- KEYS: worker
-- ARGV: hostname, pid, identity
-- hostname, pid, identity: as the hash stores them ('' for none).
-- Reply: 1 written, 0 kept (or nothing was there).
local worker = KEYS[1]
local hostname = ARGV[1]
local pid = ARGV[2]
local identity = ARGV[3]
local stored = redis.call('HMGET', worker, 'status', 'hostname', 'pid', 'process_identity')
if not stored[1] then return 0 end
if (stored[2] or '') ~= hostname or (stored[3] or '') ~= pid or (stored[4] or '') ~= identity then return 0 end
redis.call('HSET', worker, 'status', 'draining')
return 1
