-- Shared: what the fixtures' scripts may call from a helper they name.
local HELPER_TIMES = 3
local function helper_double(x)
  return 2 * x
end
