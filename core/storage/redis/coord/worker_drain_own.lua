-- A worker's status set to 'draining' only while its entry is the given
-- run's own: its token and identity as the hash stores them. Another run
-- under the same id that wrote the entry over keeps its status.
--
-- KEYS: worker
-- ARGV: token, identity
-- token, identity: as the hash stores them ('' for none; no token owns no
--   entry).
-- Reply: 1 written, 0 kept (or nothing was there).
-- Uses: run_owns
local worker = KEYS[1]
local token = ARGV[1]
local identity = ARGV[2]
local stored = redis.call('HMGET', worker, 'status', 'run_token', 'process_identity')
if not stored[1] or not run_owns(token, identity, stored[2], stored[3]) then return 0 end
redis.call('HSET', worker, 'status', 'draining')
return 1
