-- The purge of one job's error history: drops the entries failed before
-- the cutoff and those that do not read as an error entry, in one step; the
-- list is rewritten only when something was dropped. The job's entry in the
-- index then carries the failed_at of its oldest entry kept, or leaves it
-- with the last entry.
--
-- KEYS: job_errors, jobs_with_errors
-- ARGV: cutoff, id
-- Reply: the number of old entries dropped.
-- Uses: write_checks
local job_errors = KEYS[1]
local jobs_with_errors = KEYS[2]
local cutoff = tonumber(ARGV[1])
local id = ARGV[2]
local entries = redis.call('LRANGE', job_errors, 0, -1)
local keep, old, dropped, oldest = {}, 0, false, nil
for _, text in ipairs(entries) do
  local ok, e = pcall(cjson.decode, text)
  if ok and type(e) == 'table' and type(e['failed_at']) == 'number' and type(e['attempt']) == 'number'
     and type(e['id']) == 'string' and type(e['job_id']) == 'string' and type(e['error']) == 'string' then
    if e['failed_at'] < cutoff then
      old = old + 1
      dropped = true
    else
      keep[#keep + 1] = text
      if oldest == nil or e['failed_at'] < oldest then oldest = e['failed_at'] end
    end
  else
    dropped = true
  end
end
if not key_fits(jobs_with_errors, 'zset') then return refuse(jobs_with_errors .. ' is not a zset') end
if dropped then
  redis.call('DEL', job_errors)
  call_windows('RPUSH', job_errors, keep, 1, #keep)
end
if oldest == nil then
  redis.call('ZREM', jobs_with_errors, id)
else
  redis.call('ZADD', jobs_with_errors, string.format('%.17g', oldest), id)
end
return old
