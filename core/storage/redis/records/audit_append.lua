-- Audit records appended in one step: every key is type-checked before the
-- first write; a record whose document exists already is left alone (its
-- id is its key).
--
-- KEYS: record_keys...
-- ARGV: record_args...
-- Per record the keys: its document key then its 2 to 4 index keys; the
-- arguments: the number of its keys, the document, at_ms and the id.
-- Reply: the number of records.
-- Uses: write_checks, list_from
local record_keys = list_from(KEYS, 1)
local record_args = list_from(ARGV, 1)
local records = {}
local k = 1
local a = 1
while a <= #record_args do
  local n = tonumber(record_args[a])
  local why = unfit_type(record_keys[k], 'string')
  for i = k + 1, k + n - 1 do
    why = why or unfit_type(record_keys[i], 'zset')
  end
  if why then return refuse('audit write refused: ' .. why) end
  records[#records + 1] = {k, n, record_args[a + 1], record_args[a + 2], record_args[a + 3]}
  k = k + n
  a = a + 4
end
for _, r in ipairs(records) do
  if redis.call('SET', record_keys[r[1]], r[3], 'NX') then
    for i = r[1] + 1, r[1] + r[2] - 1 do
      redis.call('ZADD', record_keys[i], r[4], r[5])
    end
  end
end
return #records
