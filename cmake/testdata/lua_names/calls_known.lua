-- A script that calls only what it may: globals, its own locals,
-- functions, parameters and loop variables, a named helper's functions,
-- and functions through tables.
-- KEYS: key
-- ARGV: n
-- Uses: helper_defs
local key = KEYS[1]
local n = tonumber(ARGV[1])
local function twice(f, v) return f(f(v)) end
local pick = n > 0 and helper_double or tostring
for i, each in ipairs({helper_double, tostring}) do
  redis.call('SET', key .. i, tostring(twice(helper_double, i)))
  each(i)
end
local text = ('x'):rep(HELPER_TIMES) .. 'gone_in_a_string(1)'
return pick(#text) -- gone_in_a_comment(1)
