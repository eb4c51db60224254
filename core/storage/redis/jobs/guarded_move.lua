-- The guarded move: the packed commands run only while the job is in the
-- status set and, when a document is given, its document is still exactly
-- that text.
--
-- KEYS: job, guard
-- ARGV: id, read_document, command_count, commands...
-- read_document "" skips that check.
-- Reply: 1 done, 0 not.
if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return 0 end
if ARGV[2] ~= '' and redis.call('GET', KEYS[1]) ~= ARGV[2] then return 0 end
run_packed_commands(4, tonumber(ARGV[3]))
return 1
