-- A script that calls a global Redis does not give a script.
-- KEYS: none
-- ARGV: path
local path = ARGV[1]

return dofile(path)
