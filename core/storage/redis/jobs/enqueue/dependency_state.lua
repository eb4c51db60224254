-- Shared: the dependency test of the scripts that store a job or link its
-- dependencies. dependency_state(job_prefix, archived_prefix, dep, want_ns)
-- answers 'waits' for a live job of the namespace `want_ns` (nil: none)
-- that is neither dead, cancelled nor complete, 'done' for a complete one,
-- live or archived, of that namespace, and nil for anything else (the
-- dependency is refused). The namespace of a document counts as absent
-- when missing or null.
local function doc_ns(doc)
  local n = doc['namespace']
  if n == nil or n == cjson.null then return nil end
  return n
end
local function dependency_state(job_prefix, archived_prefix, dep, want_ns)
  local raw = redis.call('GET', job_prefix .. dep)
  if raw then
    local d = cjson.decode(raw)
    if d['status'] == 'Dead' or d['status'] == 'Cancelled' or doc_ns(d) ~= want_ns then return nil end
    if d['status'] == 'Complete' then return 'done' end
    return 'waits'
  end
  raw = redis.call('GET', archived_prefix .. dep)
  if not raw then return nil end
  local d = cjson.decode(raw)
  if d['status'] == 'Complete' and doc_ns(d) == want_ns then return 'done' end
  return nil
end
