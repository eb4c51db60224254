-- Releases, in the purge's step, the pending dependents that waited for a
-- purged job alone: a dependency the store no longer knows counts as
-- complete. (Those of a job archived complete were released when it
-- completed; this finds the others, whose cascade left them waiting.)
--
-- KEYS: none
-- ARGV: prefix, id, now, pending_word, dependents...
-- Reply: the released dependents' ids; an error, nothing written, when a
-- key the release meets is of another type.
-- Uses: write_checks, list_from, placement_readers
local prefix = ARGV[1]
local id = ARGV[2]
local now = tonumber(ARGV[3])
local pending_word = ARGV[4]
local dependents = list_from(ARGV, 5)
local unfit = dependents_unfit(prefix, id, dependents)
if unfit then return refuse(unfit) end
return release_dependents(prefix, id, dependents, now, pending_word)
