-- The return of a claimed job to pending, fenced on the attempt that holds
-- it (claim_guard_check), in one step: the document written and the status
-- sets moved and the execution claim released (the commands), then the
-- job's place (place_pending). A run that comes late (its answer lost, the
-- job handed back and claimed again since) writes nothing.
--
-- KEYS: job, exec_claim
-- ARGV: id, read_document, owner, attempt, epoch, scope_given, scope,
--   prefix, now, run, run_state, ns_given, ns, queue, task, priority,
--   scheduled_at, command_count, commands...
-- epoch: '' when the attempt has none; scope_given: '1' when the caller
-- named a namespace (scope); run: a workflow step's run hash, the put-back
-- made only while its state is still run_state (run_state_moved), "" skips
-- that check; ns_given to scheduled_at are the job's place
-- (placement_of_args).
-- Reply: 'done'; 'lost' when the attempt no longer holds the job; 'changed'
-- when the document or the run's state is no longer the one read (the
-- caller reads them again).
-- Uses: claim_index, write_checks, claim_guard, list_from, queue_placement, run_packed_commands, run_state_guard
local job = KEYS[1]
local exec_claim = KEYS[2]
local id = ARGV[1]
local read_document = ARGV[2]
local owner = ARGV[3]
local attempt = ARGV[4]
local epoch = ARGV[5]
local scope_given = ARGV[6]
local scope = ARGV[7]
local prefix = ARGV[8]
local now = tonumber(ARGV[9])
local run = ARGV[10]
local run_state = ARGV[11]
local ns_given = ARGV[12]
local ns = ARGV[13]
local queue = ARGV[14]
local task = ARGV[15]
local priority = ARGV[16]
local scheduled_at = ARGV[17]
local command_count = tonumber(ARGV[18])
local commands = list_from(ARGV, 19)
local holds, _, _, raw = claim_guard_check(job, exec_claim, owner, attempt, 'Running', scope_given, scope, epoch)
if not holds then return 'lost' end
-- The guard hands over no raw text for a long document (its payload is not
-- read into Lua); the whole text is compared then, as the commands that
-- follow write it whole anyway.
if (raw or redis.call('GET', job)) ~= read_document then return 'changed' end
local moved = run_state_moved(run, run_state, 'changed')
if moved then return moved end
local at = placement_of_args(ns_given, ns, queue, task, priority, scheduled_at)
local unfit = commands_fit(commands, 1, command_count) or place_unfit(prefix, id, at)
if unfit then return refuse(unfit) end
run_packed_commands(commands, 1, command_count)
place_pending(prefix, id, at, now)
return 'done'
