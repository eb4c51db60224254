-- A worker's entry deleted only while it is the given run's own: its token
-- and identity as its hash stores them. Another run under the same id that
-- wrote the entry over keeps it.
--
-- KEYS: worker, registry
-- ARGV: member, token, identity
-- member: the worker's entry in the registry set ("<namespace segment>:<id>");
-- token, identity: as the hash stores them ('' for none; no token owns no
--   entry).
-- Reply: 1 deleted, 0 kept (or nothing was there).
-- Uses: write_checks, run_owns
local worker = KEYS[1]
local registry = KEYS[2]
local member = ARGV[1]
local token = ARGV[2]
local identity = ARGV[3]
local stored = redis.call('HMGET', worker, 'run_token', 'process_identity')
if not run_owns(token, identity, stored[1], stored[2]) then return 0 end
if not key_fits(registry, 'set') then return refuse(registry .. ' is not a set') end
local had = redis.call('DEL', worker)
local listed = redis.call('SREM', registry, member)
if had + listed > 0 then return 1 end
return 0
