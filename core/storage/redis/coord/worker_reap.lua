-- A worker judged dead deleted, unless its heartbeat is at or after the
-- bound (or no longer reads as a number: it is left for a reader to
-- report).
--
-- KEYS: worker, registry
-- ARGV: member, bound
-- member: the worker's entry in the registry set ("<namespace segment>:<id>").
-- Reply: 1 deleted, 0 kept (or nothing was there).
-- Uses: write_checks, decimal
local worker = KEYS[1]
local registry = KEYS[2]
local member = ARGV[1]
local bound = ARGV[2]
local beat = redis.call('HGET', worker, 'last_heartbeat')
if beat then
  if not dec_valid(beat) then return 0 end
  if dec_cmp(beat, bound) >= 0 then return 0 end
end
if not key_fits(registry, 'set') then return refuse(registry .. ' is not a set') end
local had = redis.call('DEL', worker)
local listed = redis.call('SREM', registry, member)
if had + listed > 0 then return 1 end
return 0
