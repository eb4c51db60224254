-- Shared: patch_member(doc, name, value) replaces the value of member
-- `name` (a number, null, true or false) in the job document: inside the
-- document's texts every quotation mark is escaped, so ',"<name>":' can
-- only be the member itself. nil when there is no such member.
local function patch_member(doc, name, value)
  local key = ',"' .. name .. '":'
  local s, e = string.find(doc, key, 1, true)
  if not s then return nil end
  local old = string.match(doc, '^%-?%d+', e + 1) or string.match(doc, '^null', e + 1)
    or string.match(doc, '^true', e + 1) or string.match(doc, '^false', e + 1)
  if not old then return nil end
  return string.sub(doc, 1, e) .. value .. string.sub(doc, e + 1 + #old)
end
