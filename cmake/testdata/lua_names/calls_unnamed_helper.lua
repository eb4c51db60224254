-- A script that calls a helper's function without naming the helper.
-- KEYS: key
-- ARGV: none
local key = KEYS[1]
return redis.call('SET', key, helper_double(1))
