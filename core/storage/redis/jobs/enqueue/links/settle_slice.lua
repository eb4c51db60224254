-- After the store step of a job linked ahead: whether a dependency of the
-- slice ended while it was linked. Reads only.
--
-- KEYS: none
-- ARGV: prefix, id, ns_given, ns, deps...
-- Reply: {'free'} when the job no longer waits for anything (nothing left
-- to look for), {'gone', dep, status} for the first dependency still in
-- its blocked_by set that the dependency test refuses now (status: its
-- document's, live or archived, or ''), else {'waits'}.
-- Uses: dependency_state, job_text, list_from
local prefix = ARGV[1]
local id = ARGV[2]
local ns_given = ARGV[3]
local ns = ARGV[4]
local deps = list_from(ARGV, 5)
local job_prefix, archived_prefix = prefix .. 'job:', prefix .. 'archived:'
local blocked = job_prefix .. id .. ':blocked_by'
if redis.call('EXISTS', blocked) == 0 then return {'free'} end
local want_ns = nil
if ns_given == '1' then want_ns = ns end
for _, dep in ipairs(deps) do
  if redis.call('SISMEMBER', blocked, dep) == 1
      and not dependency_state(job_prefix, archived_prefix, dep, want_ns) then
    local read = job_read(job_prefix .. dep, false) or job_read(archived_prefix .. dep, false)
    local status = ''
    if read then
      local ok, doc = pcall(job_fields, read.text)
      if ok and type(doc) == 'table' and type(doc['status']) == 'string' then status = doc['status'] end
    end
    return {'gone', dep, status}
  end
end
return {'waits'}
