-- Deletes the lock records with expires_at at or before the server's clock
-- and counts them; a record without expires_at stays; a name whose record
-- the server already expired leaves the index uncounted.
--
-- KEYS: locks_all, locks...
-- ARGV: names...
-- names: the locks' names, in the order of their keys.
-- Reply: the number deleted.
local now = server_ms()
local n = 0
for i = 2, #KEYS do
  local expires_at = redis.call('HGET', KEYS[i], 'expires_at')
  if expires_at then
    if dec_cmp(expires_at, now) <= 0 then
      redis.call('DEL', KEYS[i])
      redis.call('SREM', KEYS[1], ARGV[i - 1])
      n = n + 1
    end
  elseif redis.call('EXISTS', KEYS[i]) == 0 then
    redis.call('SREM', KEYS[1], ARGV[i - 1])
  end
end
return n
