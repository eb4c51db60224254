-- One slice of a batch of new jobs, run inside the batch enqueue's
-- transaction (the WATCH of the dependencies it judged guards what it
-- read; this script guards the rest, the unique-key entries included). A batch is cut into
-- slices of a bounded number of jobs, commands and bytes, so that no one
-- script holds the server past its busy threshold (other clients would get
-- BUSY; a transaction of short scripts only makes them wait). The
-- transaction runs every slice's checks first (mode "check"), then every
-- slice's writes (mode "write"): nothing runs between them, and the writes
-- meet the store exactly as the checks saw it, so a refusal in any slice
-- leaves the store as it was, whatever the batch's size. A batch of one
-- slice (a single enqueue, a short batch) runs one call that checks and
-- then writes (mode "both"): no slice after it reads a verdict, so it
-- neither reads nor writes one.
--
-- A check slice refuses when a job named in `fresh` (the ids the caller
-- chose) is stored, live or archived ({"stored", id}); when a unique-key
-- entry is not as the caller judged it (`uniques`, unique_holder.lua):
-- one a job of the slice takes is held by a pending or running job
-- ({"held", entry, the holder's document}), or the holder the caller read
-- (one it answers with, or an expired one this step ends) no longer holds
-- it as read ({"changed", entry}); when a staged
-- document (the client wrote a long document ahead under a key of its own,
-- with a time to live) is gone ({"gone", key}); or when a packed command or
-- a job's place does not fit the key it names (write_checks.lua's
-- commands_fit and queue_placement.lua's place_unfit, each key's type read
-- once per slice, and the keys of one place once unless a job's own
-- blocked_by set exists). A refusal is also written to `verdict`, a key of this
-- transaction alone, which the slices after it read: a check slice then
-- answers 0 at once, a write slice writes nothing and answers 0. The
-- transaction deletes `verdict` as its last command. A check slice's
-- commands are only what commands_fit reads (each command's name and key).
-- A write slice renames each staged document to its job key and makes it
-- lasting, runs the packed commands (documents, indexes, links, an expired
-- holder's archive), and places each job, last, so that a job's place sees
-- its blocked_by set as its commands left it: a job's commands may run over
-- several slices, its place is in the last of them. Jobs are placed as
-- place_pending places them, with one add per index for a slice of jobs
-- that wait for nothing while none is held (the usual batch), else one by
-- one.
--
-- KEYS: none
-- ARGV: mode, verdict, prefix, now, job_prefix, archived_prefix,
--   pending_word, running_word, fresh_count, unique_count, staged_count,
--   form_count, id_set_count, set_arg_count, place_count, place_arg_count,
--   command_count, fresh..., uniques..., staged..., forms..., sets...,
--   places..., commands...
-- fresh: ids (none in a write slice: only the checks read them); uniques:
-- unique_count (entry, kind, value) triples, none in a write slice: kind
-- "free" for an entry a job of the slice takes (value ""), "held" for one
-- whose holder answers a job not stored (value: its id), "ends" for one
-- whose expired holder this step ends (value: its document as read); staged:
-- (staged key, job key) pairs; forms: form_count places' shared parts, five
-- arguments each: the first five of placement_of_args; places: place_count
-- jobs' places in place_arg_count arguments, as runs of jobs of one form
-- and one scheduled_at: the form's number (from 1), the scheduled_at, the
-- run's job count and wait count, its ids, and its waits (a run of jobs
-- that wait holds one job; a check slice is sent no waits: it reads none);
-- sets: in set_arg_count arguments, first the id_set_count id sets, which
-- every placed job enters (each job's id added to each, after the
-- commands), then the links: per member added to many sets (after the
-- commands, SADD set member each) the member, the count of sets and the
-- sets.
-- Reply: 1 checked or written; 0 an earlier slice refused (nothing done);
-- {"stored", id}, {"held", entry, document}, {"changed", entry},
-- {"gone", staged key} or an error reply (refused).
-- Uses: claim_index, write_checks, list_from, queue_placement, run_packed_commands, key_groups, unique_holder
local mode = ARGV[1]
local verdict = ARGV[2]
local prefix = ARGV[3]
local now = tonumber(ARGV[4])
local job_prefix = ARGV[5]
local archived_prefix = ARGV[6]
local pending_word = ARGV[7]
local running_word = ARGV[8]
local fresh_count = tonumber(ARGV[9])
local unique_count = tonumber(ARGV[10])
local staged_count = tonumber(ARGV[11])
local form_count = tonumber(ARGV[12])
local id_set_count = tonumber(ARGV[13])
local set_arg_count = tonumber(ARGV[14])
local place_count = tonumber(ARGV[15])
local place_arg_count = tonumber(ARGV[16])
local command_count = tonumber(ARGV[17])
local fresh = list_from(ARGV, 18, fresh_count)
local uniques = list_from(ARGV, 18 + fresh_count, 3 * unique_count)
local staged = list_from(ARGV, 18 + fresh_count + 3 * unique_count, 2 * staged_count)
local forms = list_from(ARGV, 18 + fresh_count + 3 * unique_count + 2 * staged_count, 5 * form_count)
local sets = list_from(ARGV, 18 + fresh_count + 3 * unique_count + 2 * staged_count + 5 * form_count, set_arg_count)
local places = list_from(ARGV, 18 + fresh_count + 3 * unique_count + 2 * staged_count + 5 * form_count + set_arg_count, place_arg_count)
local commands = list_from(ARGV, 18 + fresh_count + 3 * unique_count + 2 * staged_count + 5 * form_count + set_arg_count + place_arg_count)
if mode ~= 'check' and mode ~= 'write' and mode ~= 'both' then
  return refuse('a batch slice of no known mode: ' .. tostring(mode))
end
local alone = mode == 'both'
if not alone and redis.call('EXISTS', verdict) == 1 then return 0 end
-- Each form's place (its scheduled_at left to each job) and, once met,
-- its scope's keys; the jobs as lists side by side (no table per job):
-- their ids, forms, scheduled_at texts and waits (only a job that waits
-- has a list).
local form_places = {}
for f = 1, form_count do
  local b = 5 * (f - 1)
  form_places[f] = placement_of_args(forms[b + 1], forms[b + 2], forms[b + 3], forms[b + 4], forms[b + 5], '0')
end
local ids, job_forms, job_times, job_waits = {}, {}, {}, {}
local any_waits = false
local at, j = 1, 0
while at <= place_arg_count do
  local form, time = form_places[tonumber(places[at])], places[at + 1]
  local jobs, waits = tonumber(places[at + 2]), tonumber(places[at + 3])
  if not form or not jobs or not waits or jobs < 1 or (waits > 0 and jobs > 1) then
    return refuse('a batch slice place run of no known form')
  end
  for k = at + 4, at + 3 + jobs do
    j = j + 1
    ids[j], job_forms[j], job_times[j] = places[k], form, time
  end
  if waits > 0 then
    job_waits[j] = list_from(places, at + 4 + jobs, waits)
    any_waits = true
  end
  at = at + 4 + jobs + waits
end
if j ~= place_count then return refuse('a batch slice of ' .. j .. ' places, not ' .. place_count) end
-- Each scope's keys, made once per form.
local function scope_of(form)
  local sc = form.scope
  if not sc then
    local scope = claim_scope(prefix, form.ns, form.queue)
    sc = {scheduled = scope .. 'scheduled', heads = scope .. 'heads',
          ready = scope .. 'ready:' .. form.task}
    form.scope = sc
  end
  return sc
end
-- Whether any of the jobs' blocked_by sets exists (one EXISTS per window).
-- Before the first write, a window of none settles those sets' type for
-- place_unfit. In windows as call_windows sends them, the loop written
-- out: a Lua call costs the server more than the loop, and every enqueue
-- runs this twice.
local function any_blocked(before_writes)
  local keys = {}
  for j = 1, place_count do keys[j] = prefix .. 'job:' .. ids[j] .. ':blocked_by' end
  for i = 1, #keys, WINDOW do
    local last = math.min(i + WINDOW - 1, #keys)
    if redis.call('EXISTS', unpack(keys, i, last)) > 0 then return true end
    if before_writes then
      for k = i, last do checked_types[keys[k]] = 'none' end
    end
  end
  return false
end
if mode ~= 'write' then
  local function refused(reply, why)
    if not alone then redis.call('SET', verdict, why) end
    return reply
  end
  -- No id stored is the usual answer: one EXISTS over them all says so;
  -- only when one is stored are they read one by one for the first.
  local stored_keys = {}
  for _, id in ipairs(fresh) do
    stored_keys[#stored_keys + 1] = job_prefix .. id
    stored_keys[#stored_keys + 1] = archived_prefix .. id
  end
  local stored = 0
  if #stored_keys > 0 then stored = call_windows('EXISTS', false, stored_keys, 1, #stored_keys) end
  for _, id in ipairs(stored > 0 and fresh or {}) do
    if redis.call('EXISTS', job_prefix .. id, archived_prefix .. id) > 0 then
      return refused({'stored', id}, 'stored ' .. id)
    end
  end
  for i = 1, #staged, 2 do
    if not key_is(staged[i], 'string') then return refused({'gone', staged[i]}, 'gone ' .. staged[i]) end
  end
  -- Each entry as the caller judged it: one a job takes is held by no
  -- pending or running job; a holder read stands as read.
  for u = 1, 3 * unique_count, 3 do
    local entry, kind, value = uniques[u], uniques[u + 1], uniques[u + 2]
    local holder, _, id = unique_holder(entry, job_prefix, pending_word, running_word)
    if kind == 'free' then
      if holder then return refused({'held', entry, holder}, 'held ' .. entry) end
    elseif (kind == 'held' and (not holder or id ~= value)) or (kind == 'ends' and holder ~= value) then
      return refused({'changed', entry}, 'changed ' .. entry)
    elseif kind ~= 'held' and kind ~= 'ends' then
      return refused(refuse('a unique-key entry of no known kind: ' .. tostring(kind)), 'uniques')
    end
  end
  -- Every job of a slice names the same index keys: each type is read once
  -- (the call's types, write_checks.lua), and the keys of a place once per
  -- place; a job's own blocked_by set is looked at one by one only when one
  -- of them exists. The sets of new jobs (their links) mostly do not exist
  -- yet: commands_fit settles them with one EXISTS per 1,000.
  local unfit = commands_fit(commands, 1, command_count, true)
  if unfit then return refused(refuse(unfit), unfit) end
  -- The id sets and a job's links name sets that mostly do not exist yet
  -- (a new job's own): settled as commands_fit settles its keys.
  local link_sets, unread, named = {}, {}, {}
  local function named_set(key)
    if not named[key] then
      named[key] = true
      link_sets[#link_sets + 1] = key
      if not checked_types[key] then unread[#unread + 1] = key end
    end
  end
  for k = 1, id_set_count do named_set(sets[k]) end
  local l = id_set_count + 1
  while l <= set_arg_count do
    local n = tonumber(sets[l + 1])
    if n == nil or n < 1 then return refused(refuse('a link list without its count'), 'links') end
    for k = l + 2, l + 1 + n do
      local key = sets[k]
      if key == nil then return refused(refuse('a link list shorter than its count'), 'links') end
      named_set(key)
    end
    l = l + 2 + n
  end
  if #unread >= SETTLE_ABSENT_FROM then settle_absent(unread) end
  for _, key in ipairs(link_sets) do
    unfit = unfit_type(key, 'set')
    if unfit then return refused(refuse(unfit), unfit) end
  end
  local each = any_blocked(true)
  for j = 1, place_count do
    local form = job_forms[j]
    if each or not form.checked then
      form.checked = true
      unfit = place_unfit(prefix, ids[j], form)
      if unfit then return refused(refuse(unfit), unfit) end
    end
  end
  if not alone then return 1 end
end
for i = 1, #staged, 2 do
  redis.call('RENAME', staged[i], staged[i + 1])
  redis.call('PERSIST', staged[i + 1])
end
run_packed_commands(commands, 1, command_count)
-- In windows as call_windows sends them, the loop written out: every
-- enqueue adds its ids to several sets, and a Lua call a set costs the
-- server more than the loop.
for k = 1, id_set_count do
  for i = 1, place_count, WINDOW do
    redis.call('SADD', sets[k], unpack(ids, i, math.min(i + WINDOW - 1, place_count)))
  end
end
local l = id_set_count + 1
while l <= set_arg_count do
  local member, n = sets[l], tonumber(sets[l + 1])
  for k = l + 2, l + 1 + n do redis.call('SADD', sets[k], member) end
  l = l + 2 + n
end
-- The places, last. A slice whose jobs wait for nothing, none of them with
-- a blocked_by set, while no job is held (the usual batch) is placed with
-- one add per index, as place_pending would place each job; any other
-- slice job by job.
local plain = place_count > 0 and not any_waits and redis.call('EXISTS', prefix .. 'jobs:held') == 0
if plain and any_blocked() then plain = false end
if not plain then
  for j = 1, place_count do
    local form = job_forms[j]
    local place = {ns = form.ns, queue = form.queue, task = form.task, priority = form.priority,
                   scheduled_at = tonumber(job_times[j])}
    place_pending(prefix, ids[j], place, now, job_waits[j])
  end
  return 1
end
-- A score is made once per form and time (its text and its number): a
-- slice's jobs mostly share both.
local adds, removes, heads = key_groups(), key_groups(), {}
local head_order = {}
local present = {}
-- A removal from an index that is not there is no change: it is left out.
local function there(key)
  local t = present[key]
  if t == nil then
    t = redis.call('EXISTS', key) == 1
    present[key] = t
  end
  return t
end
-- The jobs are added last first: a slice's ids mostly rise, and an index
-- that is new or small (a list, until it holds 128 members) takes a member
-- below all it holds at its head, one above them after reading them all.
for j = place_count, 1, -1 do
  local form = job_forms[j]
  local sc = scope_of(form)
  local time = job_times[j]
  local scores = form.scores
  if not scores then
    scores = {}
    form.scores = scores
  end
  local s = scores[time]
  if not s then
    local scheduled_at = tonumber(time)
    if scheduled_at <= now then
      local score = queue_score(form.priority, scheduled_at)
      s = {due = true, score = score, text = string.format('%.17g', score)}
    else
      s = {due = false, text = string.format('%.17g', scheduled_at)}
    end
    scores[time] = s
  end
  if s.due then
    group_add(adds, sc.ready, s.text, ids[j])
    if there(sc.scheduled) then group_add(removes, sc.scheduled, ids[j]) end
    local h = heads[sc.heads]
    if not h then
      h = {}
      heads[sc.heads] = h
      head_order[#head_order + 1] = sc.heads
    end
    local best = h[form.task]
    if not best or s.score < best.score then h[form.task] = s end
  else
    group_add(adds, sc.scheduled, s.text, ids[j])
    if there(sc.ready) then group_add(removes, sc.ready, ids[j]) end
  end
end
group_send(adds, 'ZADD')
for _, key in ipairs(head_order) do
  for task, best in pairs(heads[key]) do redis.call('ZADD', key, 'LT', best.text, task) end
end
group_send(removes, 'ZREM')
return 1
