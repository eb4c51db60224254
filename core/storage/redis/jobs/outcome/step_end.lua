-- The end of a workflow step whose run has ended, where its retry would
-- have been made: the guarded move that archives the job cancelled (the
-- packed commands), made only while the job is in its status set, its
-- document is still the text read and its run is still in the state read
-- (run_state_moved);
-- then, in the same step, its node settled as the job's verdict says
-- (node_end): 'failed' with node_error while it is open, or 'skipped'
-- while it is pending (skip_pending_node), and the run's counts moved (the
-- run keeps its state).
--
-- KEYS: job, guard, run, node
-- ARGV: id, read_document, run_state, node_end, node_error, command_count,
--   commands...
-- Reply: 1 done, 0 not (the job or its run changed: read again).
-- Uses: write_checks, list_from, run_packed_commands, node_counts, run_state_guard
local job = KEYS[1]
local guard = KEYS[2]
local run = KEYS[3]
local node = KEYS[4]
local id = ARGV[1]
local read_document = ARGV[2]
local run_state = ARGV[3]
local node_end = ARGV[4]
local node_error = ARGV[5]
local command_count = tonumber(ARGV[6])
local commands = list_from(ARGV, 7)
if redis.call('SISMEMBER', guard, id) == 0 then return 0 end
if redis.call('GET', job) ~= read_document then return 0 end
local unfit = first_unfit({{run, 'hash'}, {node, 'hash'}})
if unfit then return refuse(unfit) end
local moved = run_state_moved(run, run_state, 0)
if moved then return moved end
unfit = commands_fit(commands, 1, command_count)
if unfit then return refuse(unfit) end
local status = redis.call('HGET', node, 'status')
run_packed_commands(commands, 1, command_count)
if node_end == 'skipped' then
  skip_pending_node(run, node, status)
elseif status == 'pending' or status == 'running' or status == 'waiting_approval' then
  redis.call('HSET', node, 'status', 'failed', 'error', node_error)
  count_move(run, status, 'failed')
end
return 1
