-- A worker's entry deleted only while it records the given process: the
-- host, process id and identity as its hash stores them. Another process
-- under the same id that wrote the entry over keeps it.
--
-- KEYS: worker, registry
-- ARGV: member, hostname, pid, identity
-- member: the worker's entry in the registry set ("<namespace segment>:<id>");
-- hostname, pid, identity: as the hash stores them ('' for none).
-- Reply: 1 deleted, 0 kept (or nothing was there).
-- Uses: write_checks
local worker = KEYS[1]
local registry = KEYS[2]
local member = ARGV[1]
local hostname = ARGV[2]
local pid = ARGV[3]
local identity = ARGV[4]
local stored = redis.call('HMGET', worker, 'hostname', 'pid', 'process_identity')
if (stored[1] or '') ~= hostname or (stored[2] or '') ~= pid or (stored[3] or '') ~= identity then return 0 end
if not key_fits(registry, 'set') then return refuse(registry .. ' is not a set') end
local had = redis.call('DEL', worker)
local listed = redis.call('SREM', registry, member)
if had + listed > 0 then return 1 end
return 0
