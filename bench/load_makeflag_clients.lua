-- wrk script for POST /MakeFlag with one client per wrk thread: load_makeflag.lua (distinct
-- flags, answers other than 200 counted), except that thread N sends the Authorization header
-- on line N of a file. Run wrk with as many threads as connections, so that every writer has
-- credentials of its own: the PostgreSQL ledger serialises the inserts of one client on
-- purpose, so writers that shared credentials would measure that lock, not the database.
--
-- Arguments after "--": the file of Authorization header values (one a line, at least as many
-- as threads), a run tag unique to this run.

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "load_makeflag.lua")

local shared_init = init

function init(args)
  local auths = {}
  for line in io.lines(args[1]) do
    if line ~= "" then table.insert(auths, line) end
  end
  local auth = auths[id]
  if auth == nil then
    error(string.format("%s has %d credentials, thread %d needs its own", args[1], #auths, id))
  end
  shared_init({auth, args[2]})
end
