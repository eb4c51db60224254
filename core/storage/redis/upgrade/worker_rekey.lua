-- One worker of layout version 3 ("worker:<id>", listed by its id in
-- workers:all) moved to its name of version 4: the hash
-- "worker:<namespace segment>:<id>", listed in the registry as
-- "<namespace segment>:<id>". Its namespace is the segment its
-- `namespace` field holds ('-' when missing). A worker already registered
-- under the new name (a registration of this version) keeps its entry;
-- the old one goes either way. Runs again without harm.
--
-- KEYS: old_worker, workers_all, registry
-- ARGV: worker_prefix, id
-- worker_prefix: the key of a worker hash before its segment ("<prefix>worker:").
-- Reply: 1 moved, 0 nothing moved.
-- Uses: write_checks
local old_worker = KEYS[1]
local workers_all = KEYS[2]
local registry = KEYS[3]
local worker_prefix = ARGV[1]
local id = ARGV[2]
-- The reads first: a key of another type fails them before any write.
local listed = redis.call('SISMEMBER', workers_all, id)
local segment = nil
if redis.call('EXISTS', old_worker) == 1 then segment = redis.call('HGET', old_worker, 'namespace') or '' end
if segment ~= nil and not key_fits(registry, 'set') then
  return refuse(registry .. ' is not a set')
end
if listed == 1 then redis.call('SREM', workers_all, id) end
if segment == nil then return 0 end
if segment == '' then segment = '-' end
local member = segment .. ':' .. id
local worker = worker_prefix .. member
if redis.call('EXISTS', worker) == 1 then
  redis.call('DEL', old_worker)
  return 0
end
redis.call('RENAME', old_worker, worker)
redis.call('SADD', registry, member)
return 1
