-- Shared: unique_holder(entry, job_prefix, pending, running) reads the
-- unique entry at `entry` and the job it names: the job's document when it still
-- holds the key (its status is `pending` or `running`), and whether an
-- entry is there at all. The status is read without the payload (job_read
-- of job_text.lua, joined before this file).
-- Uses: job_text
local function unique_holder(entry, job_prefix, pending, running)
  local held = redis.call('GET', entry)
  if not held then return nil, false end
  local read = job_read(job_prefix .. held, false)
  if read then
    local st = job_fields(read.text)['status']
    if st == pending or st == running then return read.raw or redis.call('GET', job_prefix .. held), true end
  end
  return nil, true
end
