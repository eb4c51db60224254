-- A dashboard setting written only while it holds the expected value (or
-- is unset). A stored empty text is present.
--
-- KEYS: settings
-- ARGV: key, has_expected, expected, value
-- has_expected: "1" with an expected value, "0" for "must be unset".
-- Reply: 1 written, 0 not.
local current = redis.call('HGET', KEYS[1], ARGV[1])
if ARGV[2] == '1' then
  if current ~= ARGV[3] then return 0 end
elseif current then
  return 0
end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[4])
return 1
