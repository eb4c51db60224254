-- Shared: the exact readings the coordination scripts share with their
-- callers. dec_norm(s) is the canonical text of a signed decimal integer
-- ("0" for any other text), dec_valid(s) whether s is one, dec_cmp(a, b)
-- -1, 0 or 1 as a is below, equal to or above b (Lua numbers lose 64-bit
-- instants); server_ms() the server's clock in milliseconds as text;
-- ms_after(now, delta) the text of now (a reading of server_ms) plus the
-- signed 64-bit decimal delta, exact and saturating at the 64-bit limits,
-- the way sat_add is in C++.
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
local function ms_after(now, delta)
  delta = dec_norm(delta)
  local n = tonumber(now)
  local negative = string.sub(delta, 1, 1) == '-'
  local digits = delta
  if negative then digits = string.sub(delta, 2) end
  -- Below 1e15 either way the sum of a clock reading (under 1e13 until
  -- the year 2286) and delta stays far inside a double's exact integers.
  if #digits <= 15 then return string.format('%.0f', n + tonumber(delta)) end
  -- Larger: nine digits at a time, each part exact.
  local d_hi = tonumber(string.sub(digits, 1, #digits - 9))
  local d_lo = tonumber(string.sub(digits, #digits - 8))
  local n_hi = math.floor(n / 1e9)
  local n_lo = n - n_hi * 1e9
  if negative then
    -- |delta| >= 1e15 > now: the sum is -(|delta| - now), never below the limit.
    local lo = d_lo - n_lo
    local hi = d_hi - n_hi
    if lo < 0 then
      lo = lo + 1e9
      hi = hi - 1
    end
    return string.format('-%.0f%09.0f', hi, lo)
  end
  local lo = d_lo + n_lo
  local hi = d_hi + n_hi
  if lo >= 1e9 then
    lo = lo - 1e9
    hi = hi + 1
  end
  local sum = string.format('%.0f%09.0f', hi, lo)
  if dec_cmp(sum, '9223372036854775807') > 0 then return '9223372036854775807' end
  return sum
end
