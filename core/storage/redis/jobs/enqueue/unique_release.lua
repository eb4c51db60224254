-- Deletes the unique entry only while it names the job: 1 deleted, 0 not.
--
-- KEYS: unique_entry
-- ARGV: id
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('DEL', KEYS[1])
  return 1
end
return 0
