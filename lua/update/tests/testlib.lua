-- Small helpers for the update module's test scripts. Checks record their
-- failures; finish() raises one error listing them all.
local T = { failures = {} }

local function show(v)
  if type(v) == "string" then return string.format("%q", v) end
  return tostring(v)
end

function T.check(cond, what)
  if not cond then table.insert(T.failures, what) end
  return cond
end

function T.eq(actual, expected, what)
  return T.check(actual == expected,
    string.format("%s: expected %s, got %s", what, show(expected), show(actual)))
end

-- Calls fn(...) and checks that it raises an error whose text contains text.
function T.raises(text, what, fn, ...)
  local ok, err = pcall(fn, ...)
  if ok then return T.check(false, what .. ": no error raised, expected " .. show(text)) end
  return T.check(string.find(tostring(err), text, 1, true) ~= nil,
    string.format("%s: error %s does not contain %s", what, show(err), show(text)))
end

function T.finish()
  if #T.failures > 0 then
    error(#T.failures .. " check(s) failed:\n  " .. table.concat(T.failures, "\n  "), 0)
  end
  print("all checks passed")
end

local function quote(path) return "'" .. path:gsub("'", "'\\''") .. "'" end
T.quote = quote

function T.tmpdir()
  local p = assert(io.popen("mktemp -d /tmp/update-test.XXXXXX"))
  local dir = p:read("*l")
  p:close()
  assert(dir and #dir > 0, "mktemp failed")
  return dir
end

function T.rmtree(dir)
  assert(dir:match("^/tmp/update%-test%."), "refusing to remove " .. dir)
  os.execute("rm -rf " .. quote(dir))
end

function T.mkdir(dir) assert(os.execute("mkdir -p " .. quote(dir))) end

function T.write(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

function T.read(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local text = f:read("*a")
  f:close()
  return text
end

function T.exists(path)
  local f = io.open(path, "rb")
  if f then f:close() return true end
  return false
end

-- Sorted names in a folder.
function T.list(dir)
  local names = {}
  local p = assert(io.popen("ls -A " .. quote(dir) .. " 2>/dev/null"))
  for line in p:lines() do table.insert(names, line) end
  p:close()
  table.sort(names)
  return names
end

-- The relay's semaphore file under this run's own name (ekwrelay_test_semaphore,
-- which the host links and the interpreter test preloads, maps the machine-wide
-- one to it), so other runs on the machine cannot create it meanwhile.
local run_name = os.getenv("EKWRELAY_TEST_SEMAPHORE")
assert(run_name, "EKWRELAY_TEST_SEMAPHORE unset: ekwrelay_test_semaphore is not loaded")
T.semaphore = "/dev/shm/sem." .. run_name:sub(2)

return T
