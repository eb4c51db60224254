-- One slice of a long dependency list linked ahead of the step that stores
-- its job (redis_dependency_links.h). Every dependency, and every set it writes,
-- is tested before the first write (a set of another type: an error).
--
-- KEYS: none
-- ARGV: prefix, id, ns_given, ns, linking_mark, lifetime, deps...
-- lifetime: in seconds, of the keys made for the job; deps: the slice.
-- Reply: {'stored'} when the id names a live or archived job, {'refused',
-- dep} for the first refused dependency (nothing written), else
-- {'linked'}: the edges are written, the blocked_by set holds the mark and
-- the dependencies not complete yet, and the job's own edge sets expire
-- after the lifetime unless the store step keeps them.
-- Uses: write_checks, dependency_state, list_from
local prefix = ARGV[1]
local id = ARGV[2]
local ns_given = ARGV[3]
local ns = ARGV[4]
local linking_mark = ARGV[5]
local lifetime = ARGV[6]
local deps = list_from(ARGV, 7)
local job_prefix, archived_prefix = prefix .. 'job:', prefix .. 'archived:'
if redis.call('EXISTS', job_prefix .. id) == 1 or redis.call('EXISTS', archived_prefix .. id) == 1 then
  return {'stored'}
end
local want_ns = nil
if ns_given == '1' then want_ns = ns end
local waits = {linking_mark}
for _, dep in ipairs(deps) do
  local state = dependency_state(job_prefix, archived_prefix, dep, want_ns)
  if not state then return {'refused', dep} end
  if state == 'waits' then waits[#waits + 1] = dep end
end
local blocked, depends = job_prefix .. id .. ':blocked_by', job_prefix .. id .. ':depends_on'
local sets = {blocked, depends}
for _, dep in ipairs(deps) do sets[#sets + 1] = job_prefix .. dep .. ':dependents' end
for _, set in ipairs(sets) do
  if not key_fits(set, 'set') then return refuse(set .. ' is not a set') end
end
redis.call('SADD', blocked, unpack(waits))
redis.call('EXPIRE', blocked, lifetime)
if #deps == 0 then return {'linked'} end
redis.call('SADD', depends, unpack(deps))
redis.call('EXPIRE', depends, lifetime)
for _, dep in ipairs(deps) do redis.call('SADD', job_prefix .. dep .. ':dependents', id) end
return {'linked'}
