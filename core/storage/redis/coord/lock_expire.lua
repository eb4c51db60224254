-- Deletes the lock records with expires_at at or before the server's clock
-- and counts them; a record without expires_at stays; a name whose record
-- the server already expired leaves the index uncounted.
--
-- KEYS: locks_all, locks...
-- ARGV: names...
-- names: the locks' names, in the order of their keys.
-- Reply: the number deleted.
-- Uses: write_checks, decimal, list_from
local locks_all = KEYS[1]
local locks = list_from(KEYS, 2)
local names = list_from(ARGV, 1)
local now = server_ms()
-- Every lock read before the first write.
if not key_fits(locks_all, 'set') then return refuse(locks_all .. ' is not a set') end
local expired, forgotten = {}, {}
for i, lock in ipairs(locks) do
  local expires_at = redis.call('HGET', lock, 'expires_at')
  if expires_at then
    if dec_cmp(expires_at, now) <= 0 then expired[#expired + 1] = i end
  elseif redis.call('EXISTS', lock) == 0 then
    forgotten[#forgotten + 1] = i
  end
end
for _, i in ipairs(expired) do
  redis.call('DEL', locks[i])
  redis.call('SREM', locks_all, names[i])
end
for _, i in ipairs(forgotten) do redis.call('SREM', locks_all, names[i]) end
return #expired
