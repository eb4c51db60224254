-- One slice of a long dependency list linked ahead of the step that stores
-- its job (redis_dependency_links.h). Every dependency is tested before the
-- first write.
--
-- KEYS: none
-- ARGV: prefix, id, ns_given, ns, linking_mark, lifetime, deps...
-- lifetime: in seconds, of the keys made for the job; deps: the slice.
-- Reply: {'stored'} when the id names a live or archived job, {'refused',
-- dep} for the first refused dependency (nothing written), else
-- {'linked'}: the edges are written, the blocked_by set holds the mark and
-- the dependencies not complete yet, and the job's own edge sets expire
-- after the lifetime unless the store step keeps them.
local prefix, id, mark, ttl = ARGV[1], ARGV[2], ARGV[5], ARGV[6]
local job_prefix, archived_prefix = prefix .. 'job:', prefix .. 'archived:'
if redis.call('EXISTS', job_prefix .. id) == 1 or redis.call('EXISTS', archived_prefix .. id) == 1 then
  return {'stored'}
end
local want_ns = nil
if ARGV[3] == '1' then want_ns = ARGV[4] end
local waits = {mark}
for i = 7, #ARGV do
  local state = dependency_state(job_prefix, archived_prefix, ARGV[i], want_ns)
  if not state then return {'refused', ARGV[i]} end
  if state == 'waits' then waits[#waits + 1] = ARGV[i] end
end
local blocked, depends = job_prefix .. id .. ':blocked_by', job_prefix .. id .. ':depends_on'
redis.call('SADD', blocked, unpack(waits))
redis.call('EXPIRE', blocked, ttl)
if #ARGV < 7 then return {'linked'} end
redis.call('SADD', depends, unpack(ARGV, 7))
redis.call('EXPIRE', depends, ttl)
for i = 7, #ARGV do redis.call('SADD', job_prefix .. ARGV[i] .. ':dependents', id) end
return {'linked'}
