-- Shared: unique_holder(entry, job_prefix, pending, running) reads the
-- unique entry at `entry` and the job it names: the job's document when it still
-- holds the key (its status is `pending` or `running`), whether an
-- entry is there at all, and the id it names. The status is read without
-- the payload (job_read of job_text.lua, joined before this file). An entry
-- of another type than a string (no entry the store writes) counts as none.
-- Uses: write_checks, job_text
local function unique_holder(entry, job_prefix, pending, running)
  local held = read_string(entry)
  if not held then return nil, false end
  local read = job_read(job_prefix .. held, false)
  if read then
    local st = job_fields(read.text)['status']
    if st == pending or st == running then return read.raw or redis.call('GET', job_prefix .. held), true, held end
  end
  return nil, true, held
end
