-- The claim of (name, version) and the write of a definition are one step,
-- as a unique index makes them on the SQL stores: of two racing submissions
-- of one version, the second finds the first's entry and writes nothing.
--
-- KEYS: definition, by_name_index
-- ARGV: id, name, version, dag_data, step_metadata, created_at
-- Reply: 1 written; 0 the (name, version) has a definition; -1 the id has
-- one. Nothing written unless 1.
local definition = KEYS[1]
local by_name_index = KEYS[2]
local id = ARGV[1]
local name = ARGV[2]
local version = ARGV[3]
local dag_data = ARGV[4]
local step_metadata = ARGV[5]
local created_at = ARGV[6]
if #redis.call('ZRANGEBYSCORE', by_name_index, version, version, 'LIMIT', 0, 1) > 0 then return 0 end
if redis.call('EXISTS', definition) == 1 then return -1 end
redis.call('HSET', definition, 'id', id)
redis.call('HSET', definition, 'name', name)
redis.call('HSET', definition, 'version', version)
redis.call('HSET', definition, 'dag_data', dag_data)
redis.call('HSET', definition, 'step_metadata', step_metadata)
redis.call('HSET', definition, 'created_at', created_at)
redis.call('ZADD', by_name_index, version, id)
return 1
