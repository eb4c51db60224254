-- The upgrade's entry of one error history in jobs:with_errors, at the
-- failed_at of its oldest readable entry.
--
-- KEYS: job_errors, jobs_with_errors
-- ARGV: id
-- Reply: 0.
local job_errors = KEYS[1]
local jobs_with_errors = KEYS[2]
local id = ARGV[1]
local oldest = nil
for _, text in ipairs(redis.call('LRANGE', job_errors, 0, -1)) do
  local ok, e = pcall(cjson.decode, text)
  if ok and type(e) == 'table' and type(e['failed_at']) == 'number' then
    if oldest == nil or e['failed_at'] < oldest then oldest = e['failed_at'] end
  end
end
if oldest ~= nil then redis.call('ZADD', jobs_with_errors, 'LT', string.format('%.17g', oldest), id) end
return 0
