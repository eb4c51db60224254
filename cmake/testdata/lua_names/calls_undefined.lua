-- A script that calls a function its helper no longer defines.
-- KEYS: key
-- ARGV: none
-- Uses: helper_defs
local key = KEYS[1]
redis.call('SET', key, helper_double(1))
return tostring(helper_triple(1))
