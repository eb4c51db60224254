-- The return to pending: the guarded move, then the job's place
-- (place_pending) after the commands ran.
--
-- KEYS: job, guard
-- ARGV: id, read_document, run, run_state, prefix, now, ns_given, ns, queue,
--   task, priority, scheduled_at, command_count, commands...
-- ns_given to scheduled_at are the job's place (placement_of_args);
-- read_document "" skips that check. run: a workflow run's hash (a step's
-- retry), the move made only while its state is still run_state
-- (run_state_moved); "" skips that check.
-- Reply: 1 done, 0 not.
-- Uses: claim_index, write_checks, list_from, queue_placement, run_packed_commands, run_state_guard
local job = KEYS[1]
local guard = KEYS[2]
local id = ARGV[1]
local read_document = ARGV[2]
local run = ARGV[3]
local run_state = ARGV[4]
local prefix = ARGV[5]
local now = tonumber(ARGV[6])
local ns_given = ARGV[7]
local ns = ARGV[8]
local queue = ARGV[9]
local task = ARGV[10]
local priority = ARGV[11]
local scheduled_at = ARGV[12]
local command_count = tonumber(ARGV[13])
local commands = list_from(ARGV, 14)
if redis.call('SISMEMBER', guard, id) == 0 then return 0 end
if read_document ~= '' and redis.call('GET', job) ~= read_document then return 0 end
local moved = run_state_moved(run, run_state, 0)
if moved then return moved end
local at = placement_of_args(ns_given, ns, queue, task, priority, scheduled_at)
local unfit = commands_fit(commands, 1, command_count) or place_unfit(prefix, id, at)
if unfit then return refuse(unfit) end
run_packed_commands(commands, 1, command_count)
place_pending(prefix, id, at, now)
return 1
