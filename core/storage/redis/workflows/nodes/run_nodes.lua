-- A run's nodes read in one step: per name in the set, the node's hash as
-- HGETALL answers it (empty for a name without one), in the set's order
-- (the client puts them in insertion order by their position fields).
-- The names and the hashes in one step: a run's nodes are read after every
-- node report, and a second exchange for the hashes doubled what such a
-- read waits for behind the job scripts on a busy server. A larger run is
-- left to the client's paged reads, so that no read holds the server long.
-- Reads only.
--
-- KEYS: run_nodes
-- ARGV: node_prefix, most
-- Reply: the hashes; nil, reading nothing more, when the set holds more
-- than `most` names.
local run_nodes = KEYS[1]
local node_prefix = ARGV[1]
local most = tonumber(ARGV[2])
if redis.call('SCARD', run_nodes) > most then return false end
local out = {}
for i, name in ipairs(redis.call('SMEMBERS', run_nodes)) do out[i] = redis.call('HGETALL', node_prefix .. name) end
return out
