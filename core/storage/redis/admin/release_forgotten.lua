-- Releases, in the purge's step, the pending dependents that waited for a
-- purged job alone: a dependency the store no longer knows counts as
-- complete. (Those of a job archived complete were released when it
-- completed; this finds the others, whose cascade left them waiting.)
--
-- KEYS: none
-- ARGV: prefix, id, now, pending_word, dependents...
-- Reply: the released dependents' ids.
return release_dependents(ARGV[1], ARGV[2], {unpack(ARGV, 5)}, tonumber(ARGV[3]), ARGV[4])
