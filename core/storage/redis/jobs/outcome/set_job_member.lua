-- Shared: set_job_member(doc, name, value) replaces the value of the member
-- `name` of a job document (job_document.h: every member present once, in
-- fixed order, compact) by the JSON text `value`; nil when the document
-- holds no such member. Only the named member's bytes change, so members
-- written by others in between (a cancel request, progress) are kept.
-- Works on the text: a member name can only appear unescaped, right after
-- "{" or ",", as the member itself.
local function set_job_member(doc, name, value)
  local key = '"' .. name .. '":'
  local i, j = string.find(doc, ',' .. key, 1, true)
  if not i then i, j = string.find(doc, '{' .. key, 1, true) end
  if not i then return nil end
  local first = j + 1
  local last
  if string.sub(doc, first, first) == '"' then
    local k = first + 1
    while true do
      local q = string.find(doc, '[\\"]', k)
      if not q then return nil end
      if string.sub(doc, q, q) == '"' then
        last = q
        break
      end
      k = q + 2
    end
  else
    local stop = string.find(doc, '[,}]', first)
    if not stop then return nil end
    last = stop - 1
  end
  return string.sub(doc, 1, first - 1) .. value .. string.sub(doc, last + 1)
end
