-- Shared: the exact readings the coordination scripts share with their
-- callers. dec_norm(s) is the canonical text of a signed decimal integer
-- ("0" for any other text), dec_valid(s) whether s is one, dec_cmp(a, b)
-- -1, 0 or 1 as a is below, equal to or above b (Lua numbers lose 64-bit
-- instants); server_ms() the server's clock in milliseconds as text.
local function dec_valid(s)
  return type(s) == 'string' and string.match(s, '^[+-]?%d+$') ~= nil
end
local function dec_norm(s)
  if not dec_valid(s) then return '0' end
  local sign = ''
  if string.sub(s, 1, 1) == '-' then sign = '-' end
  local digits = string.gsub(string.match(s, '%d+'), '^0+', '')
  if digits == '' then return '0' end
  return sign .. digits
end
local function dec_cmp(a, b)
  a = dec_norm(a)
  b = dec_norm(b)
  local na = string.sub(a, 1, 1) == '-'
  local nb = string.sub(b, 1, 1) == '-'
  if na ~= nb then
    if na then return -1 end
    return 1
  end
  if na then
    a = string.sub(a, 2)
    b = string.sub(b, 2)
  end
  local r = 0
  if #a ~= #b then
    if #a < #b then r = -1 else r = 1 end
  elseif a ~= b then
    if a < b then r = -1 else r = 1 end
  end
  if na then r = -r end
  return r
end
local function server_ms()
  local t = redis.call('TIME')
  return string.format('%.0f', tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000))
end
