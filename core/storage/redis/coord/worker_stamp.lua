-- Run inside the registration's MULTI/EXEC: the heartbeat and start stamps
-- of the server's clock.
--
-- KEYS: worker
-- ARGV: none
-- Reply: 1.
local worker = KEYS[1]
local now = server_ms()
redis.call('HSET', worker, 'last_heartbeat', now, 'started_at', now)
return 1
