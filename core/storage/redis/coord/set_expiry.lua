-- Shared: set_expiry(key, expires_at, now) gives the lock's key the server
-- expiry at expires_at while that instant is still ahead of the server's
-- clock reading `now`; otherwise none.
-- Uses: decimal
local function set_expiry(key, expires_at, now)
  if dec_cmp(expires_at, now) > 0 then
    redis.call('PEXPIREAT', key, dec_norm(expires_at))
  else
    redis.call('PERSIST', key)
  end
end
