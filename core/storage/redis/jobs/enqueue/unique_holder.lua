-- Shared: unique_holder(entry, job_prefix, pending, running) reads the
-- unique entry at `entry` and the job it names: the job's document when it still
-- holds the key (its status is `pending` or `running`), and whether an
-- entry is there at all.
local function unique_holder(entry, job_prefix, pending, running)
  local held = redis.call('GET', entry)
  if not held then return nil, false end
  local doc = redis.call('GET', job_prefix .. held)
  if doc then
    local st = cjson.decode(doc)['status']
    if st == pending or st == running then return doc, true end
  end
  return nil, true
end
