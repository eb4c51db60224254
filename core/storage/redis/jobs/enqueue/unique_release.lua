-- Deletes each unique entry only while it names its job (delete_held):
-- the number deleted.
--
-- KEYS: entries...
-- ARGV: ids...
-- ids: the job each entry is released for, one per entry, in their order.
-- Uses: write_checks, list_from
local entries = list_from(KEYS, 1)
local ids = list_from(ARGV, 1)
local held = sized_list(3 * #entries)
for i = 1, #entries do
  held[3 * i - 2], held[3 * i - 1], held[3 * i] = entries[i], 'IFEQ', ids[i]
end
return delete_held(held, 1, #held)
