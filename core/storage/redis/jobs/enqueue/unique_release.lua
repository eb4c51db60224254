-- Deletes the unique entry only while it names the job: 1 deleted, 0 not.
--
-- KEYS: unique_entry
-- ARGV: id
-- Uses: write_checks
local unique_entry = KEYS[1]
local id = ARGV[1]
return delete_if_holds(unique_entry, id)
