-- Audit records appended in one step: every key is type-checked before the
-- first write; a record whose document exists already is left alone (its
-- id is its key).
--
-- KEYS: records...
-- ARGV: records...
-- Per record the keys: its document key then its 2 to 4 index keys; the
-- arguments: the number of its keys, the document, at_ms and the id.
-- Reply: the number of records.
local records = {}
local k = 1
local a = 1
while a <= #ARGV do
  local n = tonumber(ARGV[a])
  local t = redis.call('TYPE', KEYS[k]).ok
  if t ~= 'none' and t ~= 'string' then
    return redis.error_reply('audit write refused: ' .. KEYS[k] .. ' holds a ' .. t .. ', not a record')
  end
  for i = k + 1, k + n - 1 do
    t = redis.call('TYPE', KEYS[i]).ok
    if t ~= 'none' and t ~= 'zset' then
      return redis.error_reply('audit write refused: ' .. KEYS[i] .. ' holds a ' .. t .. ', not an index')
    end
  end
  records[#records + 1] = {k, n, ARGV[a + 1], ARGV[a + 2], ARGV[a + 3]}
  k = k + n
  a = a + 4
end
for _, r in ipairs(records) do
  if redis.call('SET', KEYS[r[1]], r[3], 'NX') then
    for i = r[1] + 1, r[1] + r[2] - 1 do
      redis.call('ZADD', KEYS[i], r[4], r[5])
    end
  end
end
return #records
