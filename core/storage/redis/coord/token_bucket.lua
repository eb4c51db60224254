-- Tokens taken from a bucket refilled at its rate since its last refill.
--
-- KEYS: bucket
-- ARGV: now, max_tokens, refill_rate, key, count
-- key: the caller's key text, written into the bucket's document.
-- Reply: 1 taken, 0 not enough.
local now = tonumber(ARGV[1])
local max_tokens = tonumber(ARGV[2])
local rate = tonumber(ARGV[3])
local count = tonumber(ARGV[5])
local tokens = max_tokens
local last = now
local stored = redis.call('GET', KEYS[1])
if stored then
  local bucket = cjson.decode(stored)
  tokens = tonumber(bucket.tokens)
  last = tonumber(bucket.last_refill)
end
local elapsed = now - last
if elapsed < 0 then elapsed = 0 end
tokens = math.min(max_tokens, tokens + rate * elapsed / 1000)
local acquired = 0
if tokens >= count then
  tokens = tokens - count
  acquired = 1
end
local function num(x) return string.format('%.17g', x) end
redis.call('SET', KEYS[1], '{"key":' .. cjson.encode(ARGV[4]) .. ',"tokens":' .. num(tokens) ..
  ',"max_tokens":' .. num(max_tokens) .. ',"refill_rate":' .. num(rate) .. ',"last_refill":' .. ARGV[1] .. '}')
return acquired
