-- Tokens taken from a bucket refilled at its rate since its last refill.
--
-- KEYS: bucket
-- ARGV: now, max_tokens, refill_rate, key, count
-- key: the caller's key text, written into the bucket's document.
-- Reply: 1 taken, 0 not enough.
local bucket = KEYS[1]
local now = ARGV[1]
local max_tokens = tonumber(ARGV[2])
local refill_rate = tonumber(ARGV[3])
local key = ARGV[4]
local count = tonumber(ARGV[5])
local now_ms = tonumber(now)
local tokens = max_tokens
local last = now_ms
local stored = redis.call('GET', bucket)
if stored then
  local state = cjson.decode(stored)
  tokens = tonumber(state.tokens)
  last = tonumber(state.last_refill)
end
local elapsed = now_ms - last
if elapsed < 0 then elapsed = 0 end
tokens = math.min(max_tokens, tokens + refill_rate * elapsed / 1000)
local acquired = 0
if tokens >= count then
  tokens = tokens - count
  acquired = 1
end
local function num(x) return string.format('%.17g', x) end
redis.call('SET', bucket, '{"key":' .. cjson.encode(key) .. ',"tokens":' .. num(tokens) ..
  ',"max_tokens":' .. num(max_tokens) .. ',"refill_rate":' .. num(refill_rate) .. ',"last_refill":' .. now .. '}')
return acquired
