-- A worker's entry taken for the process a registration records, in one
-- step that fails while another live process holds it: the registration
-- is written (its fields, the registry member, the server's stamps) when
-- no registered entry is there, when the entry is the same run's own (its
-- token and identity), or when its heartbeat is still at most the one the
-- caller saw stand still. Otherwise nothing is written.
--
-- KEYS: worker, registry
-- ARGV: member, token, identity, seen, set_count, fields...
-- member: the worker's entry in the registry set ("<namespace segment>:<id>");
-- token, identity: the registration's run as the hash stores them ('' for
--   none; no token owns no entry);
-- seen: the heartbeat the caller saw stand still ('' for none: an entry of
--   another process is never taken);
-- set_count: how many field, value pairs lead `fields`;
-- fields: those pairs, written; then the names of the fields the
--   registration does not carry, written '' unless they hold a value.
-- Reply: {1} taken; {0, hostname, pid, identity, token} the run the entry
-- records.
-- Uses: write_checks, decimal, list_from, run_owns
local worker = KEYS[1]
local registry = KEYS[2]
local member = ARGV[1]
local token = ARGV[2]
local identity = ARGV[3]
local seen = ARGV[4]
local set_count = tonumber(ARGV[5])
local fields = list_from(ARGV, 6)
local stored = redis.call('HMGET', worker, 'status', 'hostname', 'pid', 'process_identity', 'last_heartbeat',
  'run_token')
if stored[1] then
  local held = {stored[2] or '', stored[3] or '', stored[4] or '', stored[6] or ''}
  local own = run_owns(token, identity, held[4], held[3])
  local stale = seen ~= '' and stored[5] and dec_valid(stored[5]) and dec_cmp(stored[5], seen) <= 0
  if not own and not stale then return {0, held[1], held[2], held[3], held[4]} end
end
if not key_fits(registry, 'set') then return refuse(registry .. ' is not a set') end
for i = 1, 2 * set_count, 2 do
  redis.call('HSET', worker, fields[i], fields[i + 1])
end
for i = 2 * set_count + 1, #fields do
  redis.call('HSETNX', worker, fields[i], '')
end
redis.call('SADD', registry, member)
local now = server_ms()
redis.call('HSET', worker, 'last_heartbeat', now, 'started_at', now)
return {1}
