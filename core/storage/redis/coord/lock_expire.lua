-- Deletes the lock records with expires_at at or before the server's clock
-- and counts them; a record without expires_at stays; a name whose record
-- the server already expired leaves the index uncounted.
--
-- KEYS: locks_all, locks...
-- ARGV: names...
-- names: the locks' names, in the order of their keys.
-- Reply: the number deleted.
local locks_all = KEYS[1]
local locks = list_from(KEYS, 2)
local names = list_from(ARGV, 1)
local now = server_ms()
local n = 0
for i, lock in ipairs(locks) do
  local expires_at = redis.call('HGET', lock, 'expires_at')
  if expires_at then
    if dec_cmp(expires_at, now) <= 0 then
      redis.call('DEL', lock)
      redis.call('SREM', locks_all, names[i])
      n = n + 1
    end
  elseif redis.call('EXISTS', lock) == 0 then
    redis.call('SREM', locks_all, names[i])
  end
end
return n
