-- A batch of new jobs written in one step, inside the batch enqueue's
-- transaction (the WATCH of the dependencies and unique entries it judged
-- guards what it read; this script guards the rest). It checks everything
-- before its first write, so a refusal leaves the store as it was:
-- no job named in `fresh` (the ids the caller chose) is stored, live or
-- archived, else it answers {"stored", id}; every staged document (the
-- client wrote a long document ahead under a key of its own, with a time to
-- live) is still there, else it answers {"gone", key}; the packed commands
-- and each job's place fit the keys they name (write_checks.lua's
-- commands_fit and queue_placement.lua's place_unfit, each key's type read
-- once).
-- Then it writes: each staged document renamed to its job key and made
-- lasting, the packed commands (documents, indexes, links, an expired
-- holder's archive), and each job's place (place_pending), last, so that a
-- job's place sees its blocked_by set as the commands left it.
--
-- KEYS: none
-- ARGV: prefix, now, job_prefix, archived_prefix, fresh_count,
--   staged_count, place_count, place_arg_count, command_count, fresh...,
--   staged..., places..., commands...
-- fresh: ids; staged: (staged key, job key) pairs; places: place_count
-- jobs' places in place_arg_count arguments, per job its id, the six
-- arguments of placement_of_args, its wait count and its waits.
-- Reply: 1 written; {"stored", id} or {"gone", staged key} (nothing written).
-- Uses: write_checks, list_from, queue_placement, run_packed_commands
local prefix = ARGV[1]
local now = tonumber(ARGV[2])
local job_prefix = ARGV[3]
local archived_prefix = ARGV[4]
local fresh_count = tonumber(ARGV[5])
local staged_count = tonumber(ARGV[6])
local place_count = tonumber(ARGV[7])
local place_arg_count = tonumber(ARGV[8])
local command_count = tonumber(ARGV[9])
local fresh = list_from(ARGV, 10, fresh_count)
local staged = list_from(ARGV, 10 + fresh_count, 2 * staged_count)
local places = list_from(ARGV, 10 + fresh_count + 2 * staged_count, place_arg_count)
local commands = list_from(ARGV, 10 + fresh_count + 2 * staged_count + place_arg_count)
local jobs = {}
local at = 1
for _ = 1, place_count do
  local waits = tonumber(places[at + 7])
  jobs[#jobs + 1] = {id = places[at],
                     at = placement_of_args(places[at + 1], places[at + 2], places[at + 3], places[at + 4],
                                            places[at + 5], places[at + 6]),
                     waits = list_from(places, at + 8, waits)}
  at = at + 8 + waits
end
for _, id in ipairs(fresh) do
  if redis.call('EXISTS', job_prefix .. id, archived_prefix .. id) > 0 then return {'stored', id} end
end
for i = 1, #staged, 2 do
  if not key_is(staged[i], 'string') then return {'gone', staged[i]} end
end
-- The checks read each key's type once: every job of a batch names the
-- same index keys.
local types = {}
local function type_of(key) return key_type_in(types, key) end
local unfit = commands_fit(commands, 1, command_count, types)
if unfit then return refuse(unfit) end
for _, p in ipairs(jobs) do
  unfit = place_unfit(prefix, p.id, p.at, type_of)
  if unfit then return refuse(unfit) end
end
for i = 1, #staged, 2 do
  redis.call('RENAME', staged[i], staged[i + 1])
  redis.call('PERSIST', staged[i + 1])
end
run_packed_commands(commands, 1, command_count)
for _, p in ipairs(jobs) do place_pending(prefix, p.id, p.at, now, p.waits) end
return 1
