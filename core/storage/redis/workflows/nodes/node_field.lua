-- Writes field, value pairs into a hash only when it exists: node
-- transitions and the run's completed_at. The code below the header is kept
-- byte for byte (the empty first line too): tools that watch the server's
-- script cache know this script by its digest
-- (657a455f54e7730c0dd26357be099b6431e89e8d).
--
-- KEYS: hash
-- ARGV: pairs...
-- Reply: 1 written, 0 no hash.

if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
for i = 1, #ARGV, 2 do
    redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1])
end
return 1
