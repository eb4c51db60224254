-- Shared by the step commits: a stored row's JSON (step_row_json), its kind,
-- key and wake_at as texts ('' when the row does not read; step_row_facts),
-- and step_place_refusal(hash, n, key, cap): why a new row cannot take
-- position n (its key taken, a gap before it, the count cap), or nil.
local function step_row_json(stored)
  local nl = string.find(stored, '\n', 1, true)
  if nl then return string.sub(stored, nl + 1) end
  return stored
end
local function step_row_facts(json)
  local ok, doc = pcall(cjson.decode, json)
  if not ok or type(doc) ~= 'table' then return '', '', nil end
  local kind, key = doc['kind'], doc['step_key']
  if type(kind) ~= 'string' then kind = '' end
  if type(key) ~= 'string' then key = '' end
  return kind, key, string.match(json, '"wake_at":(%-?%d+)')
end
local function step_place_refusal(hash, n, key, cap)
  local taken = redis.call('HGET', hash, 'k:' .. key)
  if taken then return {'key_taken', taken} end
  local pos = tonumber(n)
  if pos > 0 and redis.call('HEXISTS', hash, tostring(pos - 1)) == 0 then return {'gap', n} end
  if pos + 1 > tonumber(cap) then return {'too_many', tostring(pos + 1)} end
  return nil
end
