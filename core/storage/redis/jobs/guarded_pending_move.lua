-- The return to pending: the guarded move, then the job's place
-- (place_pending) after the commands ran.
--
-- KEYS: job, guard
-- ARGV: id, read_document, prefix, now, ns_given, ns, queue, task,
--   priority, scheduled_at, command_count, commands...
-- ns_given to scheduled_at are the job's place (placement_of_args);
-- read_document "" skips that check.
-- Reply: 1 done, 0 not.
if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return 0 end
if ARGV[2] ~= '' and redis.call('GET', KEYS[1]) ~= ARGV[2] then return 0 end
run_packed_commands(12, tonumber(ARGV[11]))
place_pending(ARGV[3], ARGV[1], placement_of_args(5), tonumber(ARGV[4]))
return 1
