-- Deletes the unique entry only while it names the job: 1 deleted, 0 not.
--
-- KEYS: unique_entry
-- ARGV: id
local unique_entry = KEYS[1]
local id = ARGV[1]
if redis.call('GET', unique_entry) == id then
  redis.call('DEL', unique_entry)
  return 1
end
return 0
