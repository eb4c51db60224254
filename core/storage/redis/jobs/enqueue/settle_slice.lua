-- After the store step of a job linked ahead: whether a dependency of the
-- slice ended while it was linked. Reads only.
--
-- KEYS: none
-- ARGV: prefix, id, ns_given, ns, linking_mark, lifetime, deps...
-- (linking_mark and lifetime unused: the arguments of link_slice.lua).
-- Reply: {'free'} when the job no longer waits for anything (nothing left
-- to look for), {'gone', dep, status} for the first dependency still in
-- its blocked_by set that the dependency test refuses now (status: its
-- document's, live or archived, or ''), else {'waits'}.
local prefix, id = ARGV[1], ARGV[2]
local job_prefix, archived_prefix = prefix .. 'job:', prefix .. 'archived:'
local blocked = job_prefix .. id .. ':blocked_by'
if redis.call('EXISTS', blocked) == 0 then return {'free'} end
local want_ns = nil
if ARGV[3] == '1' then want_ns = ARGV[4] end
for i = 7, #ARGV do
  local dep = ARGV[i]
  if redis.call('SISMEMBER', blocked, dep) == 1
      and not dependency_state(job_prefix, archived_prefix, dep, want_ns) then
    local raw = redis.call('GET', job_prefix .. dep) or redis.call('GET', archived_prefix .. dep)
    local status = ''
    if raw then
      local ok, doc = pcall(cjson.decode, raw)
      if ok and type(doc) == 'table' and type(doc['status']) == 'string' then status = doc['status'] end
    end
    return {'gone', dep, status}
  end
end
return {'waits'}
