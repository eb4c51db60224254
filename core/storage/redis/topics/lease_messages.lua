-- A lease of a log subscription's messages on the server's clock: the
-- entries of the stream in order, each passed over while leased (until its
-- lease ends) or acknowledged, the first `limit` available ones leased
-- until now + visibility_ms, read a page at a time.
--
-- KEYS: stream, deliveries
-- ARGV: limit, visibility_ms, page_size
-- Reply: the leased entries, in stream order.
-- Uses: decimal
local stream = KEYS[1]
local deliveries = KEYS[2]
local limit = tonumber(ARGV[1])
local visibility_ms = ARGV[2]
local page_size = tonumber(ARGV[3])
local function in_i64(s)
  if not dec_valid(s) then return false end
  local v = dec_norm(s)
  local digits = string.gsub(v, '^-', '')
  if #digits < 19 then return true end
  if #digits > 19 then return false end
  if string.sub(v, 1, 1) == '-' then return digits <= '9223372036854775808' end
  return digits <= '9223372036854775807'
end
local function available(v, now)
  if not v then return true end
  if v == 'acked' then return false end
  if not in_i64(v) then return true end
  return dec_cmp(v, now) <= 0
end
local now = server_ms()
local lease_end = ms_after(now, visibility_ms)
local out = {}
local start = '-'
while #out < limit do
  local page = redis.call('XRANGE', stream, start, '+', 'COUNT', page_size)
  if #page == 0 then break end
  local ids = {}
  for i, e in ipairs(page) do ids[i] = e[1] end
  local states = redis.call('HMGET', deliveries, unpack(ids))
  for i, e in ipairs(page) do
    if #out >= limit then break end
    if available(states[i], now) then
      redis.call('HSET', deliveries, e[1], lease_end)
      out[#out + 1] = e
    end
  end
  if #page < page_size then break end
  start = '(' .. page[#page][1]
end
return out
