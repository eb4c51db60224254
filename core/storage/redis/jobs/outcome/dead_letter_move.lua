-- The move of a job into the dead-letter queue and the cancellation of its
-- pending dependents in one script, so that either both happen or neither
-- (a dependent never waits for good behind a parent that died while it was
-- pending).
--
-- When the job is gone: {0} and nothing written. Otherwise every pending
-- dependent of the job, directly or through other jobs (breadth first over
-- the dependents sets, through jobs of any status, archived or missing,
-- each once, the job itself never), is found before the first write; then
-- the move commands run (the entry, its indexes, the archive move), and
-- each dependent found that is pending and of the namespace (any, when none
-- is given) is cancelled with completed_at now and that error and moved
-- into the archive as the store's archive move does. Phase one reads (the
-- walk and the dependents' documents) and checks every write to come
-- (write_checks.lua), phase two writes: a script is not rolled back, so
-- nothing may fail between writes.
--
-- KEYS: job
-- ARGV: id, prefix, now, reason, ns_given, ns, pending_word,
--   cancelled_word, pending_set, archived_cancelled_set, command_count,
--   commands...
-- now: the dependents' completed_at and archive score; reason: their error
-- as a JSON string ("dependency failed: <id>").
-- Reply: {1, the dependents' archived documents in walk order}.
-- Uses: claim_index, write_checks, job_text, list_from, run_packed_commands
local job = KEYS[1]
local id = ARGV[1]
local prefix = ARGV[2]
local now = ARGV[3]
local reason = ARGV[4]
local ns_given = ARGV[5]
local ns = ARGV[6]
local pending_word = ARGV[7]
local cancelled_word = ARGV[8]
local pending_set = ARGV[9]
local archived_cancelled_set = ARGV[10]
local command_count = tonumber(ARGV[11])
local commands = list_from(ARGV, 12)
if redis.call('EXISTS', job) == 0 then return {0} end
local want_ns = nil
if ns_given == '1' then want_ns = ns end

local function segment(ns)
  if ns == nil then return '-' end
  return #ns .. ':' .. ns
end
local function text_or_nil(v)
  if type(v) == 'string' then return v end
  return nil
end

local walk = {id}
local seen = {[id] = true}
local at = 1
while at <= #walk do
  for _, d in ipairs(redis.call('SMEMBERS', prefix .. 'job:' .. walk[at] .. ':dependents')) do
    if not seen[d] then
      seen[d] = true
      walk[#walk + 1] = d
    end
  end
  at = at + 1
end

local ended = {}
for n = 2, #walk do
  local id = walk[n]
  local raw = redis.call('GET', prefix .. 'job:' .. id)
  if raw then
    local doc = job_fields(raw)
    local dep_ns = text_or_nil(doc['namespace'])
    if doc['status'] == pending_word and (ns_given ~= '1' or dep_ns == want_ns) then
      local patched = job_patch(raw, {{'status', '"' .. cancelled_word .. '"'}, {'completed_at', now},
                                      {'error', reason}})
      if not patched then return redis.error_reply('job document of ' .. id .. ' does not have the store layout') end
      local origin = nil
      local notes = text_or_nil(doc['notes'])
      if notes then
        local ok, parsed = pcall(cjson.decode, notes)
        if ok and type(parsed) == 'table' and type(parsed['topic']) == 'string'
            and type(parsed['subscription']) == 'string' then
          origin = parsed['topic'] .. ':' .. parsed['subscription']
        end
      end
      ended[#ended + 1] = {id = id, doc = patched, queue = doc['queue'], task = doc['task_name'], ns = dep_ns,
                           debounce = text_or_nil(doc['debounce_key']), unique = text_or_nil(doc['unique_key']),
                           flagged = doc['cancel_requested'] == true,
                           ttl = string.match(job_member(raw, 'result_ttl_ms') or '', '^%-?%d+$'), origin = origin}
    end
  end
end

-- Each dependent's archive move as packed commands (the archive first, as
-- the store's archive move orders it), so that every write of the run is
-- checked before the first.
local moves = {}
local move_count = 0
local function add(...)
  local c = {...}
  moves[#moves + 1] = tostring(#c)
  for _, v in ipairs(c) do moves[#moves + 1] = v end
  move_count = move_count + 1
end
local docs = {}
for n, e in ipairs(ended) do
  local id = e.id
  local seg = segment(e.ns)
  local scope = claim_scope(prefix, e.ns, e.queue)
  add('SET', prefix .. 'archived:' .. id, e.doc)
  add('SADD', archived_cancelled_set, id)
  add('SADD', prefix .. 'archived:by_queue:' .. e.queue, id)
  add('ZADD', prefix .. 'archived:all', now, id)
  add('ZADD', prefix .. 'archived:by_ns:' .. seg, now, id)
  if e.ttl then
    local expiry = tonumber(now) + tonumber(e.ttl)
    if expiry < 9223372036854775807 then
      add('ZADD', prefix .. 'archived:expiry', string.format('%.0f', expiry), id)
    end
  end
  add('DEL', prefix .. 'job:' .. id)
  add('SREM', pending_set, id)
  add('SREM', prefix .. 'jobs:by_queue:' .. e.queue, id)
  add('SREM', prefix .. 'jobs:by_task:' .. e.task, id)
  add('SREM', prefix .. 'jobs:by_ns:' .. seg, id)
  add('ZREM', prefix .. 'jobs:all', id)
  add('ZREM', scope .. 'ready:' .. e.task, id)
  add('ZREM', scope .. 'scheduled', id)
  add('DEL', prefix .. 'job:' .. id .. ':blocked_by')
  add('ZREM', prefix .. 'jobs:expiring', id)
  if e.debounce then add('ZREM', prefix .. 'jobs:debounce:' .. seg .. ':' .. e.debounce, id) end
  add('DEL', prefix .. 'job_steps:' .. id)
  add('DEL', prefix .. 'exec_claim:' .. id)
  add('ZREM', prefix .. 'exec_claims:by_time', id)
  -- A pending job's unique entry leaves with it while it names the job; a
  -- flag it carried leaves with it.
  if e.unique then add('DELEX', prefix .. 'jobs:unique:' .. seg .. ':' .. e.unique, 'IFEQ', id) end
  if e.flagged then add('SREM', prefix .. 'jobs:cancel_requested', id) end
  if e.origin then
    add('ZREM', prefix .. 'sub:' .. e.origin .. ':pending', id)
    add('SREM', prefix .. 'sub:' .. e.origin .. ':running', id)
  end
  docs[n] = e.doc
end
local unfit = commands_fit(commands, 1, command_count) or commands_fit(moves, 1, move_count)
if unfit then return refuse(unfit) end

-- The unique entries of the job and its dependents, released together
-- (delete_held).
local held = {}
run_packed_commands(commands, 1, command_count, held)
run_packed_commands(moves, 1, move_count, held)
delete_held(held, 1, #held)
return {1, docs}
