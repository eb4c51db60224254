-- The claim of (name, version) and the write of a definition are one step,
-- as a unique index makes them on the SQL stores: of two racing submissions
-- of one version, the second finds the first's entry and writes nothing.
--
-- KEYS: definition, by_name
-- ARGV: id, name, version, dag_data, step_metadata, created_at
-- Reply: 1 written; 0 the (name, version) has a definition; -1 the id has
-- one. Nothing written unless 1.
if #redis.call('ZRANGEBYSCORE', KEYS[2], ARGV[3], ARGV[3], 'LIMIT', 0, 1) > 0 then return 0 end
if redis.call('EXISTS', KEYS[1]) == 1 then return -1 end
redis.call('HSET', KEYS[1], 'id', ARGV[1])
redis.call('HSET', KEYS[1], 'name', ARGV[2])
redis.call('HSET', KEYS[1], 'version', ARGV[3])
redis.call('HSET', KEYS[1], 'dag_data', ARGV[4])
redis.call('HSET', KEYS[1], 'step_metadata', ARGV[5])
redis.call('HSET', KEYS[1], 'created_at', ARGV[6])
redis.call('ZADD', KEYS[2], ARGV[3], ARGV[1])
return 1
