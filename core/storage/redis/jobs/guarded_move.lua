-- The guarded move: the packed commands run only while the job is in the
-- status set and, when a document is given, its document is still exactly
-- that text.
--
-- KEYS: job, guard
-- ARGV: id, read_document, command_count, commands...
-- read_document "" skips that check.
-- Reply: 1 done, 0 not.
-- Uses: write_checks, list_from, run_packed_commands
local job = KEYS[1]
local guard = KEYS[2]
local id = ARGV[1]
local read_document = ARGV[2]
local command_count = tonumber(ARGV[3])
local commands = list_from(ARGV, 4)
if redis.call('SISMEMBER', guard, id) == 0 then return 0 end
if read_document ~= '' and redis.call('GET', job) ~= read_document then return 0 end
local unfit = commands_fit(commands, 1, command_count)
if unfit then return refuse(unfit) end
run_packed_commands(commands, 1, command_count)
return 1
