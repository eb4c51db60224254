-- The upgrade's entry of one error history in jobs:with_errors, at the
-- failed_at of its oldest readable entry.
--
-- KEYS: job_errors, jobs_with_errors
-- ARGV: id
-- Reply: 0.
local oldest = nil
for _, text in ipairs(redis.call('LRANGE', KEYS[1], 0, -1)) do
  local ok, e = pcall(cjson.decode, text)
  if ok and type(e) == 'table' and type(e['failed_at']) == 'number' then
    if oldest == nil or e['failed_at'] < oldest then oldest = e['failed_at'] end
  end
end
if oldest ~= nil then redis.call('ZADD', KEYS[2], 'LT', string.format('%.17g', oldest), ARGV[1]) end
return 0
