-- One slice of a batch of new jobs, run inside the batch enqueue's
-- transaction (the WATCH of the dependencies and unique entries it judged
-- guards what it read; this script guards the rest). A batch is cut into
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
-- chose) is stored, live or archived ({"stored", id}); when a staged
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
--   fresh_count, staged_count, place_count, place_arg_count, command_count,
--   fresh..., staged..., places..., commands...
-- fresh: ids; staged: (staged key, job key) pairs; places: place_count
-- jobs' places in place_arg_count arguments, per job its id, the six
-- arguments of placement_of_args, its wait count and its waits.
-- Reply: 1 checked or written; 0 an earlier slice refused (nothing done);
-- {"stored", id} or {"gone", staged key} or an error reply (refused).
-- Uses: write_checks, list_from, queue_placement, run_packed_commands, key_groups
local mode = ARGV[1]
local verdict = ARGV[2]
local prefix = ARGV[3]
local now = tonumber(ARGV[4])
local job_prefix = ARGV[5]
local archived_prefix = ARGV[6]
local fresh_count = tonumber(ARGV[7])
local staged_count = tonumber(ARGV[8])
local place_count = tonumber(ARGV[9])
local place_arg_count = tonumber(ARGV[10])
local command_count = tonumber(ARGV[11])
local fresh = list_from(ARGV, 12, fresh_count)
local staged = list_from(ARGV, 12 + fresh_count, 2 * staged_count)
local places = list_from(ARGV, 12 + fresh_count + 2 * staged_count, place_arg_count)
local commands = list_from(ARGV, 12 + fresh_count + 2 * staged_count + place_arg_count)
if mode ~= 'check' and mode ~= 'write' and mode ~= 'both' then
  return refuse('a batch slice of no known mode: ' .. tostring(mode))
end
local alone = mode == 'both'
if not alone and redis.call('EXISTS', verdict) == 1 then return 0 end
local jobs = {}
local no_waits = {}
local at = 1
for _ = 1, place_count do
  local waits = tonumber(places[at + 7])
  jobs[#jobs + 1] = {id = places[at],
                     at = placement_of_args(places[at + 1], places[at + 2], places[at + 3], places[at + 4],
                                            places[at + 5], places[at + 6]),
                     waits = waits > 0 and list_from(places, at + 8, waits) or no_waits}
  at = at + 8 + waits
end
-- Each scope's keys, made once: by namespace (`default_ns` for none), then
-- queue.
local default_ns, named_ns = {}, {}
local function scope_of(at)
  local by_queue = default_ns
  if at.ns then
    by_queue = named_ns[at.ns]
    if not by_queue then
      by_queue = {}
      named_ns[at.ns] = by_queue
    end
  end
  local sc = by_queue[at.queue]
  if not sc then
    local scope = claim_scope(prefix, at.ns, at.queue)
    sc = {ready = {}, checked = {}, scheduled = scope .. 'scheduled', heads = scope .. 'heads', prefix = scope}
    by_queue[at.queue] = sc
  end
  return sc
end
-- Whether any of the jobs' blocked_by sets exists (one EXISTS per 1,000).
-- Before the first write, a window of none settles those sets' type for
-- place_unfit.
local function any_blocked(list, before_writes)
  local keys = {}
  for i, p in ipairs(list) do keys[i] = prefix .. 'job:' .. p.id .. ':blocked_by' end
  for i = 1, #keys, 1000 do
    local last = math.min(i + 999, #keys)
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
  for c = 1, #stored_keys, 1000 do
    stored = stored + redis.call('EXISTS', unpack(stored_keys, c, math.min(c + 999, #stored_keys)))
  end
  for _, id in ipairs(stored > 0 and fresh or {}) do
    if redis.call('EXISTS', job_prefix .. id, archived_prefix .. id) > 0 then
      return refused({'stored', id}, 'stored ' .. id)
    end
  end
  for i = 1, #staged, 2 do
    if not key_is(staged[i], 'string') then return refused({'gone', staged[i]}, 'gone ' .. staged[i]) end
  end
  -- Every job of a slice names the same index keys: each type is read once
  -- (the call's types, write_checks.lua), and the keys of a place once per
  -- place; a job's own blocked_by set is looked at one by one only when one
  -- of them exists. The sets of new jobs (their links) mostly do not exist
  -- yet: commands_fit settles them with one EXISTS per 1,000.
  local unfit = commands_fit(commands, 1, command_count, true)
  if unfit then return refused(refuse(unfit), unfit) end
  local each = any_blocked(jobs, true)
  for _, p in ipairs(jobs) do
    local checked = scope_of(p.at).checked
    if each or not checked[p.at.task] then
      checked[p.at.task] = true
      unfit = place_unfit(prefix, p.id, p.at)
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
-- The places, last. A slice whose jobs wait for nothing, none of them with
-- a blocked_by set, while no job is held (the usual batch) is placed with
-- one add per index, as place_pending would place each job; any other
-- slice job by job.
local plain = #jobs > 0 and redis.call('EXISTS', prefix .. 'jobs:held') == 0
for _, p in ipairs(jobs) do
  if #p.waits > 0 then plain = false end
end
if plain and any_blocked(jobs) then plain = false end
if not plain then
  for _, p in ipairs(jobs) do place_pending(prefix, p.id, p.at, now, p.waits) end
  return 1
end
local adds, removes, heads = key_groups(), key_groups(), {}
local head_order = {}
for _, p in ipairs(jobs) do
  local at = p.at
  local sc = scope_of(at)
  local ready = sc.ready[at.task]
  if not ready then
    ready = sc.prefix .. 'ready:' .. at.task
    sc.ready[at.task] = ready
  end
  if at.scheduled_at <= now then
    local score = queue_score(at.priority, at.scheduled_at)
    group_add(adds, ready, string.format('%.17g', score), p.id)
    group_add(removes, sc.scheduled, p.id)
    local h = heads[sc.heads]
    if not h then
      h = {}
      heads[sc.heads] = h
      head_order[#head_order + 1] = sc.heads
    end
    if not h[at.task] or score < h[at.task] then h[at.task] = score end
  else
    group_add(adds, sc.scheduled, string.format('%.17g', at.scheduled_at), p.id)
    group_add(removes, ready, p.id)
  end
end
group_send(adds, 'ZADD', 1000)
for _, key in ipairs(head_order) do
  for task, score in pairs(heads[key]) do redis.call('ZADD', key, 'LT', string.format('%.17g', score), task) end
end
group_send(removes, 'ZREM', 1000)
return 1
