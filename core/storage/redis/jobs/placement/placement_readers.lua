-- Shared, after queue_placement.lua and job_text.lua: placement_of_doc
-- reads a job's place from a decoded document, placement_of_raw from a
-- document's text (decoding it, its payload left out, only when a text
-- member holds an escape);
-- release_dependents(prefix, dep, dependents, now, pending word) drops
-- `dep` (complete, or gone from the store) from each dependent's blocked_by
-- set and places each pending dependent that waited for nothing else,
-- answering their ids; dependents_unfit(prefix, dep, dependents), a read
-- only, answers what would make that release fail part-way (a key it reads
-- or writes of another type, named), nil when nothing would: a script
-- that releases after its first write asks it before that write, once for
-- each release it will make (a batch's releases share a dependent's count).
-- Uses: claim_index, write_checks, job_text, queue_placement
local function placement_of_doc(doc)
  if type(doc) ~= 'table' or type(doc['queue']) ~= 'string' or type(doc['task_name']) ~= 'string' then return nil end
  local ns = doc['namespace']
  if type(ns) ~= 'string' then ns = nil end
  return {ns = ns, queue = doc['queue'], task = doc['task_name'], priority = tonumber(doc['priority']) or 0,
          scheduled_at = tonumber(doc['scheduled_at']) or 0}
end
local function doc_text_member(raw, name)
  local at = string.find(raw, '"' .. name .. '":', 1, true)
  if not at then return nil, false end
  at = at + #name + 3
  if string.sub(raw, at, at + 3) == 'null' then return nil, true end
  local v = string.match(raw, '^"([^"\\]*)"', at)
  return v, v ~= nil
end
local function placement_of_raw(raw)
  local queue, q_ok = doc_text_member(raw, 'queue')
  local task, t_ok = doc_text_member(raw, 'task_name')
  local ns, n_ok = doc_text_member(raw, 'namespace')
  local p = string.match(job_member(raw, 'priority') or '', '^%-?%d+$')
  local at = string.match(job_member(raw, 'scheduled_at') or '', '^%-?%d+$')
  if queue and task and q_ok and t_ok and n_ok and p and at then
    return {ns = ns, queue = queue, task = task, priority = tonumber(p), scheduled_at = tonumber(at)}
  end
  local ok, doc = pcall(job_fields, raw)
  if not ok then return nil end
  return placement_of_doc(doc)
end
local function release_dependents(prefix, dep, dependents, now, pending_word)
  local released = {}
  for _, d in ipairs(dependents) do
    local waits = prefix .. 'job:' .. d .. ':blocked_by'
    if redis.call('SREM', waits, dep) == 1 and redis.call('SCARD', waits) == 0 then
      local raw = redis.call('GET', prefix .. 'job:' .. d)
      if raw and redis.call('SISMEMBER', prefix .. 'jobs:status:0', d) == 1 then
        local ok, doc = pcall(job_fields, raw)
        local at = ok and type(doc) == 'table' and doc['status'] == pending_word and placement_of_doc(doc)
        if at then
          place_pending(prefix, d, at, now)
          released[#released + 1] = d
        end
      end
    end
  end
  return released
end
-- The blocked_by sets this call's checks have named: each one's size as
-- read (before any write, so it holds through the checks) and how many of
-- the call's releases name it. In a batch any of several releases may take
-- a set's last member, so a dependent's placement is checked once as many
-- releases name its set as it holds members; a release of a member already
-- gone takes nothing, and only checks a placement early.
local release_waits = {}
local function dependents_unfit(prefix, dep, dependents)
  local of_type = unfit_type
  local why = of_type(prefix .. 'jobs:status:0', 'set') or of_type(prefix .. 'jobs:held', 'zset')
  if why then return why end
  for _, d in ipairs(dependents) do
    local waits = prefix .. 'job:' .. d .. ':blocked_by'
    local w = release_waits[waits]
    if not w then
      -- Its size read reads its type too: a set, or none when it is empty.
      local left = redis.pcall('SCARD', waits)
      if type(left) == 'table' then return of_type(waits, 'set') end
      checked_types[waits] = left > 0 and 'set' or 'none'
      w = {left = left, named = 0}
      release_waits[waits] = w
    end
    why = of_type(prefix .. 'job:' .. d, 'string')
    if why then return why end
    w.named = w.named + 1
    if w.left > 0 and w.named >= w.left and not w.placed_checked then
      w.placed_checked = true
      local raw = redis.call('GET', prefix .. 'job:' .. d)
      local ok, doc = false, nil
      if raw then ok, doc = pcall(job_fields, raw) end
      local at = ok and placement_of_doc(doc)
      if at then
        local scope = claim_scope(prefix, at.ns, at.queue)
        why = of_type(scope .. 'ready:' .. at.task, 'zset') or of_type(scope .. 'heads', 'zset') or
              of_type(scope .. 'scheduled', 'zset')
        if why then return why end
      end
    end
  end
  return nil
end
