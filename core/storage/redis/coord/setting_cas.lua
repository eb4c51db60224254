-- A dashboard setting written only while it holds the expected value (or
-- is unset). A stored empty text is present.
--
-- KEYS: settings
-- ARGV: key, has_expected, expected, value
-- has_expected: "1" with an expected value, "0" for "must be unset".
-- Reply: 1 written, 0 not.
local settings = KEYS[1]
local key = ARGV[1]
local has_expected = ARGV[2]
local expected = ARGV[3]
local value = ARGV[4]
local current = redis.call('HGET', settings, key)
if has_expected == '1' then
  if current ~= expected then return 0 end
elseif current then
  return 0
end
redis.call('HSET', settings, key, value)
return 1
