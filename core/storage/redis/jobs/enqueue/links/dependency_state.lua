-- Shared: the dependency test of the scripts that store a job or link its
-- dependencies. dependency_state(job_prefix, archived_prefix, dep, want_ns)
-- answers 'waits' for a live job of the namespace `want_ns` (nil: none)
-- that is neither dead, cancelled nor complete, 'done' for a complete one,
-- live or archived, of that namespace, and nil for anything else (the
-- dependency is refused). The namespace of a document counts as absent
-- when missing or null. The documents are read without their payload
-- (job_read of job_text.lua, joined before this file).
-- Uses: job_text
local function doc_ns(doc)
  local n = doc['namespace']
  if n == nil or n == cjson.null then return nil end
  return n
end
local function dependency_state(job_prefix, archived_prefix, dep, want_ns)
  local read = job_read(job_prefix .. dep, false)
  if read then
    local d = job_fields(read.text)
    if d['status'] == 'Dead' or d['status'] == 'Cancelled' or doc_ns(d) ~= want_ns then return nil end
    if d['status'] == 'Complete' then return 'done' end
    return 'waits'
  end
  read = job_read(archived_prefix .. dep, false)
  if not read then return nil end
  local d = job_fields(read.text)
  if d['status'] == 'Complete' and doc_ns(d) == want_ns then return 'done' end
  return nil
end
