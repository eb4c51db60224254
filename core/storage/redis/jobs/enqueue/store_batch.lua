-- One slice of a batch of new jobs, run inside the batch enqueue's
-- transaction (the WATCH of the dependencies and unique entries it judged
-- guards what it read; this script guards the rest). A batch is cut into
-- slices of a bounded number of jobs, commands and bytes, so that no one
-- script holds the server past its busy threshold (other clients would get
-- BUSY; a transaction of short scripts only makes them wait). The
-- transaction runs every slice's checks first (mode "check"), then every
-- slice's writes (mode "write"): nothing runs between them, and the writes
-- meet the store exactly as the checks saw it, so a refusal in any slice
-- leaves the store as it was, whatever the batch's size.
--
-- A check slice refuses when a job named in `fresh` (the ids the caller
-- chose) is stored, live or archived ({"stored", id}); when a staged
-- document (the client wrote a long document ahead under a key of its own,
-- with a time to live) is gone ({"gone", key}); or when a packed command or
-- a job's place does not fit the key it names (write_checks.lua's
-- commands_fit and queue_placement.lua's place_unfit, each key's type read
-- once per slice). A refusal is also written to `verdict`, a key of this
-- transaction alone, which the slices after it read: a check slice then
-- answers 0 at once, a write slice writes nothing and answers 0. The
-- transaction deletes `verdict` as its last command. A check slice's
-- commands are only what commands_fit reads (each command's name and key).
-- A write slice renames each staged document to its job key and makes it
-- lasting, runs the packed commands (documents, indexes, links, an expired
-- holder's archive), and places each job (place_pending), last, so that a
-- job's place sees its blocked_by set as its commands left it: a job's
-- commands may run over several slices, its place is in the last of them.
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
if mode ~= 'check' and mode ~= 'write' then return refuse('a batch slice of no known mode: ' .. tostring(mode)) end
if redis.call('EXISTS', verdict) == 1 then return 0 end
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
if mode == 'check' then
  local function refused(reply, why)
    redis.call('SET', verdict, why)
    return reply
  end
  for _, id in ipairs(fresh) do
    if redis.call('EXISTS', job_prefix .. id, archived_prefix .. id) > 0 then
      return refused({'stored', id}, 'stored ' .. id)
    end
  end
  for i = 1, #staged, 2 do
    if not key_is(staged[i], 'string') then return refused({'gone', staged[i]}, 'gone ' .. staged[i]) end
  end
  -- Every job of a slice names the same index keys: each type is read once.
  local types = {}
  local function type_of(key) return key_type_in(types, key) end
  local unfit = commands_fit(commands, 1, command_count, types)
  if unfit then return refused(refuse(unfit), unfit) end
  for _, p in ipairs(jobs) do
    unfit = place_unfit(prefix, p.id, p.at, type_of)
    if unfit then return refused(refuse(unfit), unfit) end
  end
  return 1
end
for i = 1, #staged, 2 do
  redis.call('RENAME', staged[i], staged[i + 1])
  redis.call('PERSIST', staged[i + 1])
end
run_packed_commands(commands, 1, command_count)
for _, p in ipairs(jobs) do place_pending(prefix, p.id, p.at, now, p.waits) end
return 1
