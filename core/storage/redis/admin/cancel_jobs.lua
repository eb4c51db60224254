-- One script of a list cancellation: of its jobs, those pending when it
-- runs (in the pending set, as the claim takes them, and so marked in
-- their documents) end as cancelled; a job claimed, retried or ended since
-- the caller read it is left as it is, and the others end all the same.
-- A job is left as well while a job waiting on it that the same
-- cancellation ends first (its move names them) is still pending and not
-- ended here: the caller sends its scripts dependents first without
-- waiting for each reply, and this check keeps such a job from ever being
-- left pending behind a cancelled one, whatever became of the script
-- before. A job's document is patched where it is stored
-- (job_text.lua: its status, completed_at and, when one is given, its
-- error; the payload's bytes are neither read nor carried) and renamed to
-- its archive key, and its index moves (the packed commands) follow; the
-- ended jobs leave the held index (`held`, hold_ready.lua).
-- Every job is tested, its patch made and its moves checked against the
-- keys they write before the first write, so that a failure (a document
-- without those members, a key of another type) leaves them all as they
-- were. The ended jobs' moves name the same index keys job after job (the
-- status sets, the queue's and task's sets, the archive's indexes): a
-- one-member SADD, SREM or ZREM, or a one-pair ZADD, on a key that every
-- move of the script changes only with that same command is gathered and
-- run once with the members of every job (members of one such command
-- commute, and a ZADD keeps their order), so that a script costs a call
-- per job for what is the job's own and a call per shared key, not a call
-- per job and key.
--
-- KEYS: none
-- ARGV: pending, pending_word, cancelled_word, now, held, move_count, moves...
-- Each move is its fields in the order of the ELEMENT line
-- (CancelMoveElement::pack writes them so):
-- ELEMENT: id, job, archived, error, waiting_count, waiting...,
--   command_count, commands...
-- job, archived: its key and its archive key; error: its JSON text ("" keeps
-- the job's own); waiting: the ids of the jobs waiting on it that the
-- cancellation ends first; commands: per command its argument count and
-- arguments.
-- Reply: one flag per move, 1 ended, 0 left as it was (not pending, or
-- one of those jobs still pending); or -(the position from 1) of a pending job
-- whose document has no member to patch, and nothing written; or an error
-- refused before any write.
-- Uses: write_checks, job_text, list_from, gathered_moves
local pending = ARGV[1]
local pending_word = ARGV[2]
local cancelled_word = ARGV[3]
local now = ARGV[4]
local held = ARGV[5]
local move_count = tonumber(ARGV[6])
local moves = list_from(ARGV, 7)
local pending_text = '"' .. pending_word .. '"'
local cancelled_text = '"' .. cancelled_word .. '"'
-- A field named x... is the list of x_count values after its count: the
-- element keeps where it starts (x_at).
local ELEMENT = {'id', 'job', 'archived', 'error', 'waiting_count', 'waiting...', 'command_count'}
local function read_element(at)
  local m = {}
  for _, name in ipairs(ELEMENT) do
    local list = string.match(name, '^(.*)%.%.%.$')
    if list then
      m[list .. '_at'] = at
      at = at + tonumber(m[list .. '_count'])
    else
      m[name] = moves[at]
      at = at + 1
    end
  end
  return m, at
end
local ends = {}
local ending = {}
local reply = {}
-- Whether one of the `n` jobs listed in `moves` from `at` is pending and
-- not ended here.
local function waited_on(at, n)
  for k = at, at + n - 1 do
    if not ending[moves[k]] and redis.call('SISMEMBER', pending, moves[k]) == 1 then return true end
  end
  return false
end
local i = 1
for e = 1, move_count do
  local m, first = read_element(i)
  local id, job, archived, err = m.id, m.job, m.archived, m.error
  local waiting_at, waiting = m.waiting_at, tonumber(m.waiting_count)
  local count = tonumber(m.command_count)
  i = first
  for c = 1, count do i = i + tonumber(moves[i]) + 1 end
  reply[e] = 0
  local read = nil
  if redis.call('SISMEMBER', pending, id) == 1 and not waited_on(waiting_at, waiting) then
    read = job_read(job, false)
  end
  if read and job_member(read.text, 'status') == pending_text then
    local changes = {{'status', cancelled_text}, {'completed_at', now}}
    if err ~= '' then changes[3] = {'error', err} end
    local patched = job_patch(read.raw or read.tail, changes)
    if not patched then return -e end
    local whole = nil
    if not read.raw and not job_tail_fits(read, patched) then
      -- A shorter text after the payload (a shorter error) cannot be
      -- written over the old in place: the document is rewritten whole.
      whole = job_patch(redis.call('GET', job), changes)
      if not whole then return -e end
    end
    ends[#ends + 1] = {id = id, job = job, archived = archived, read = read, patched = patched, whole = whole,
                       first = first, count = count}
    ending[id] = true
    reply[e] = 1
  end
end
-- What the moves write must fit the keys as they stand (write_checks.lua);
-- the jobs share most of their index keys, each looked at once.
for _, x in ipairs(ends) do
  local unfit = commands_fit(moves, x.first, x.count)
  if unfit then return refuse(unfit) end
end
local held_unfit = unfit_type(held, 'zset')
if #ends > 0 and held_unfit then return refuse(held_unfit) end
local plan = gather_plan(moves, ends)
local gathered = new_gathered()
for _, x in ipairs(ends) do
  if x.whole then
    redis.call('SET', x.job, x.whole)
  elseif x.read.raw then
    redis.call('SET', x.job, x.patched)
  else
    job_set_tail(x.job, x.read, x.patched)
  end
  redis.call('RENAME', x.job, x.archived)
  run_or_gather(moves, x.first, x.count, plan, gathered)
end
run_gathered(plan, gathered)
if key_is(held, 'zset') then
  local ended = {}
  for _, x in ipairs(ends) do ended[#ended + 1] = x.id end
  call_windows('ZREM', held, ended, 1, #ended)
end
return reply
