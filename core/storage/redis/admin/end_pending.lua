-- One page of a bulk end (a purged queue, a revoked task, the jobs past
-- their expiry): of its jobs, those pending when it runs (in the pending
-- set, as the claim takes them, and so marked in their documents) end as
-- cancelled with the call's one error; a job claimed, retried or ended
-- since the caller read it is left as it is. A job's document is patched
-- (job_text.lua: its status, completed_at and error; a long document's
-- payload is neither carried nor read): a short one is
-- written to its archive key, a long one patched where it is stored and
-- renamed there; its index moves follow; the ended jobs leave the held index
-- (`held`, hold_ready.lua). The caller, which read the documents to plan the
-- page, may give a short one as read and as it ends: while the document
-- stands as read, the given end is written as it is, so the script neither
-- searches nor copies it; a document changed since is patched as it stands.
-- A page's jobs share almost every key their moves change, so the call
-- names each shared key once: the status sets and whole-store indexes as
-- arguments of their own, and per group of jobs of one queue, task and
-- namespace the seven keys of that group (GROUP: by_queue, by_task,
-- by_ns, archived_by_queue, archived_by_ns, claim_ready, claim_scheduled).
-- A job is its id, its group and the moves only it makes (an expiry index,
-- a debounce index, an archive expiry, a subscription's backlog), packed
-- commands. The keys of the job's own (its document, its archive, its
-- blocked_by set, its steps, its execution claim) are the given forms with
-- its id. Each shared key is changed with one command for all the jobs
-- that change it, so the script costs a few calls per job, not a call per
-- job and key. Of a job's own keys, two are deleted only where the store
-- may hold them, each told by a sure sign, as most pending jobs have
-- neither (a deletion of a key not there still costs a search of the whole
-- key space): the blocked_by set where the document's has_deps is not
-- false (a job stored without dependencies never has one, and the claim
-- takes such a job without looking for one), the execution claim where
-- the job is in exec_claims_by_time (every claim is written with its entry
-- there and deleted with it; a claim that expired leaves its entry, which
-- only costs a deletion of nothing).
-- Every job is tested, its patch made and the keys its moves write checked
-- before the first write, so that a failure (a document without those
-- members, a key of another type) leaves them all as they were.
--
-- KEYS: none
-- ARGV: job_at, archived_at, blocked_by_after, steps_at, exec_claim_at,
--   pending, pending_word, cancelled_word, now, error_text, held, cancelled,
--   jobs_all, archived_all, exec_claims_by_time, cancel_requested,
--   group_count, job_count, groups..., jobs...
-- job_at, archived_at, steps_at, exec_claim_at: the key of a job's
-- document, archive, steps and execution claim is the form and its id;
-- blocked_by_after: its blocked_by set's is job_at, its id, then this.
-- error_text: the JSON text of the error every ended job gets. cancelled: the
-- archive's cancelled status set. groups: each group's seven keys, in the
-- order of the GROUP line.
-- Each job is its fields in the order of the ELEMENT line (EndPendingElement::pack
-- writes them so):
-- ELEMENT: id, group, expected, ended, command_count, commands...
-- group: its group's position from 1; expected: the job's document as the
-- caller read it, and ended: that document as it ends (both empty when not
-- given: the script patches the document); commands: per command its
-- argument count and arguments.
-- Reply: one flag per job, 1 ended, 0 left as it was (not pending); or
-- -(the position from 1) of a pending job whose document has no member to
-- patch, and nothing written; or an error refused before any write.
-- Uses: write_checks, job_text, list_from, gathered_moves
local job_at = ARGV[1]
local archived_at = ARGV[2]
local blocked_by_after = ARGV[3]
local steps_at = ARGV[4]
local exec_claim_at = ARGV[5]
local pending = ARGV[6]
local pending_word = ARGV[7]
local cancelled_word = ARGV[8]
local now = ARGV[9]
local error_text = ARGV[10]
local held = ARGV[11]
local cancelled = ARGV[12]
local jobs_all = ARGV[13]
local archived_all = ARGV[14]
local exec_claims_by_time = ARGV[15]
local cancel_requested = ARGV[16]
local group_count = tonumber(ARGV[17])
local job_count = tonumber(ARGV[18])
local groups = list_from(ARGV, 19, 7 * group_count)
local jobs = list_from(ARGV, 19 + 7 * group_count)
local pending_text = '"' .. pending_word .. '"'
-- has_deps false, the sign that a job has no blocked_by set; a member
-- name appears in the text only as that member (job_text.lua).
local NO_DEPS = ',"has_deps":false'
local cancelled_text = '"' .. cancelled_word .. '"'
local changes = {{'status', cancelled_text}, {'completed_at', now}, {'error', error_text}}
-- The fields of an element, and where each stands from its start.
local ELEMENT = {'id', 'group', 'expected', 'ended', 'command_count'}
local FIELD = {}
for at, name in ipairs(ELEMENT) do FIELD[name] = at - 1 end
local GROUP = {by_queue = 0, by_task = 1, by_ns = 2, archived_by_queue = 3, archived_by_ns = 4, claim_ready = 5,
               claim_scheduled = 6}
-- Where each job starts, and its id.
local starts, ids = {}, {}
local i = 1
for e = 1, job_count do
  starts[e] = i
  ids[e] = jobs[i + FIELD.id]
  local count = tonumber(jobs[i + FIELD.command_count])
  i = i + FIELD.command_count + 1
  for c = 1, count do i = i + tonumber(jobs[i]) + 1 end
end
-- `doc` (a document, or its text from the payload's end) as ended: nil
-- when its status is not pending, false when it has no completed_at or
-- error member to patch. The three members are found first and the text
-- copied once around them (job_patch copies it per member).
local function ended_text(doc)
  local _, close = job_payload_span(doc)
  local from = close or 1
  local s1, s2 = job_member_span_from(doc, 'status', from)
  if not s1 or string.sub(doc, s1, s2) ~= pending_text then return nil end
  local c1, c2 = job_member_span_from(doc, 'completed_at', from)
  local e1, e2 = job_member_span_from(doc, 'error', from)
  if not c1 or not e1 then return false end
  if s2 < c1 and c2 < e1 then
    return string.sub(doc, 1, s1 - 1) .. cancelled_text .. string.sub(doc, s2 + 1, c1 - 1) .. now ..
        string.sub(doc, c2 + 1, e1 - 1) .. error_text .. string.sub(doc, e2 + 1)
  end
  return job_patch(doc, changes) or false
end
-- The jobs that end, in order: their positions, live keys, ended texts and
-- groups; a long document's read (and its whole text where the patch does
-- not fit in place) by its place; the moves of those that have their own.
local reply = {}
local ended = 0
local end_e, end_job, end_text, end_group, end_long, end_run = {}, {}, {}, {}, {}, {}
-- Per ended job, whether its document (as it stands) may have a blocked_by
-- set: has_deps not false.
local end_deps = {}
-- Whether `text` (a document, or its text from the payload's end) says
-- has_deps false.
local function no_deps(text)
  local _, last = string.find(text, NO_DEPS, 1, true)
  if not last then return false end
  local after = string.sub(text, last + 1, last + 1)
  return after == ',' or after == '}'
end
local runs, run_count = {}, 0
local used_groups = {}
local is_pending = {}
if job_count > 0 then is_pending = redis.call('SMISMEMBER', pending, unpack(ids)) end
for e = 1, job_count do
  reply[e] = 0
  if is_pending[e] == 1 then
    local at = starts[e]
    local job = job_at .. ids[e]
    local expected = jobs[at + FIELD.expected]
    -- raw: the whole document where it is short; read: job_read's answer
    -- where the script reads it so.
    local raw, read, patched
    if expected ~= '' then
      raw = redis.call('GET', job)
      if raw == expected then
        patched = jobs[at + FIELD.ended]
      elseif raw and #raw >= JOB_WHOLE_BYTES then
        -- Grown long since it was read: read as a long one is (whole where
        -- its payload's end is not within its last bytes).
        read = job_read(job, false)
        raw = read and read.raw
      end
    else
      read = job_read(job, false)
      raw = read and read.raw
    end
    if not patched then
      local text = raw or (read and read.tail)
      if text then patched = ended_text(text) end
    end
    if patched == false then return -e end
    if patched then
      local long = nil
      if not raw then
        long = {read = read}
        if not job_tail_fits(read, patched) then
          -- A shorter text after the payload (a shorter error) cannot be
          -- written over the old in place: the document is rewritten whole.
          long.whole = job_patch(redis.call('GET', job), changes)
          if not long.whole then return -e end
        end
      end
      local group = tonumber(jobs[at + FIELD.group])
      if not group or group < 1 or group > group_count then return refuse('a job of no group given') end
      ended = ended + 1
      end_e[ended], end_job[ended], end_text[ended], end_group[ended], end_long[ended] = e, job, patched, group, long
      end_deps[ended] = not no_deps(raw or read.tail)
      local count = tonumber(jobs[at + FIELD.command_count])
      if count > 0 then
        run_count = run_count + 1
        runs[run_count] = {first = at + FIELD.command_count + 1, count = count}
        end_run[ended] = runs[run_count]
      end
      used_groups[group] = true
      reply[e] = 1
    end
  end
end
if ended == 0 then return reply end
-- What the moves write must fit the keys as they stand (write_checks.lua);
-- each shared key is looked at once.
local wants = {{pending, 'set'}, {cancelled, 'set'}, {jobs_all, 'zset'}, {archived_all, 'zset'},
               {exec_claims_by_time, 'zset'}, {cancel_requested, 'set'}, {held, 'zset'}}
local GROUP_TYPES = {'set', 'set', 'set', 'set', 'zset', 'zset', 'zset'}
for g in pairs(used_groups) do
  for k = 1, 7 do wants[#wants + 1] = {groups[7 * (g - 1) + k], GROUP_TYPES[k]} end
end
local unfit = first_unfit(wants)
if unfit then return refuse(unfit) end
for r = 1, run_count do
  local why = commands_fit(jobs, runs[r].first, runs[r].count)
  if why then return refuse(why) end
end
-- A job's own moves are gathered by key where they can be (gathered_moves.lua).
local plan = gather_plan(jobs, runs)
local gathered = new_gathered()
local ended_ids, scored, own_keys, owned = {}, {}, {}, 0
local group_ids, group_scored, group_size = {}, {}, {}
for x = 1, ended do
  local id = ids[end_e[x]]
  local job = end_job[x]
  local long = end_long[x]
  if not long then
    -- A short document is written to its archive key whole, and its live
    -- key goes with the job's other keys below.
    redis.call('SET', archived_at .. id, end_text[x])
    owned = owned + 1
    own_keys[owned] = job
  else
    if long.whole then
      redis.call('SET', job, long.whole)
    else
      job_set_tail(job, long.read, end_text[x])
    end
    redis.call('RENAME', job, archived_at .. id)
  end
  local run = end_run[x]
  if run then run_or_gather(jobs, run.first, run.count, plan, gathered) end
  ended_ids[x] = id
  scored[2 * x - 1] = now
  scored[2 * x] = id
  local g = end_group[x]
  local m = group_size[g]
  if not m then
    m = 0
    group_ids[g] = {}
    group_scored[g] = {}
  end
  m = m + 1
  group_size[g] = m
  group_ids[g][m] = id
  local mine_scored = group_scored[g]
  mine_scored[2 * m - 1] = now
  mine_scored[2 * m] = id
  owned = owned + 1
  own_keys[owned] = steps_at .. id
  if end_deps[x] then
    owned = owned + 1
    own_keys[owned] = job .. blocked_by_after
  end
end
run_gathered(plan, gathered)
-- The ended jobs that hold an execution claim, by their entries in
-- exec_claims_by_time: their claims go, and the entries with them.
if not key_is(exec_claims_by_time, 'none') then
  local claimed = {}
  call_windows('ZMSCORE', exec_claims_by_time, ended_ids, 1, ended, function(scores, c)
    for at = 1, #scores do
      if scores[at] then
        local id = ended_ids[c + at - 1]
        claimed[#claimed + 1] = id
        owned = owned + 1
        own_keys[owned] = exec_claim_at .. id
      end
    end
  end)
  call_windows('ZREM', exec_claims_by_time, claimed, 1, #claimed)
end
-- The shared keys: the archive's gain the ended jobs, the live ones lose
-- them (a key that is not there has nothing to lose).
local function take_from(command, key, list)
  if not key_is(key, 'none') then call_windows(command, key, list, 1, #list) end
end
call_windows('SADD', cancelled, ended_ids, 1, ended)
call_windows('ZADD', archived_all, scored, 1, #scored)
take_from('SREM', pending, ended_ids)
take_from('ZREM', jobs_all, ended_ids)
take_from('SREM', cancel_requested, ended_ids)
take_from('ZREM', held, ended_ids)
for g, mine in pairs(group_ids) do
  local at = 7 * (g - 1)
  call_windows('SADD', groups[at + GROUP.archived_by_queue + 1], mine, 1, #mine)
  call_windows('ZADD', groups[at + GROUP.archived_by_ns + 1], group_scored[g], 1, #group_scored[g])
  take_from('SREM', groups[at + GROUP.by_queue + 1], mine)
  take_from('SREM', groups[at + GROUP.by_task + 1], mine)
  take_from('SREM', groups[at + GROUP.by_ns + 1], mine)
  take_from('ZREM', groups[at + GROUP.claim_ready + 1], mine)
  take_from('ZREM', groups[at + GROUP.claim_scheduled + 1], mine)
end
call_windows('DEL', false, own_keys, 1, owned)
return reply
