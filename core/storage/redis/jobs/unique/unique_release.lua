-- Deletes each unique entry only while it names its job
-- (delete_each_held): the number deleted.
--
-- KEYS: entries...
-- ARGV: ids...
-- ids: the job each entry is released for, one per entry, in their order.
-- Uses: write_checks, list_from
local entries = list_from(KEYS, 1)
local ids = list_from(ARGV, 1)
return delete_each_held(entries, ids, #entries)
