-- Small unit-test runner for the agent's -u option: runs every test function
-- (a global or a field of the returned table whose name starts with "test")
-- of each script that matches the given file name or wildcard, prints one line
-- per test and returns the number of failures.

local function shellQuote(s)
  return "'" .. s:gsub("'", "'\\''") .. "'"
end

local function expand(spec)
  if not spec:find("[%*%?]") then
    return { spec }
  end
  local dir, pattern = spec:match("^(.*)/([^/]*)$")
  if not dir then dir, pattern = ".", spec end
  if dir == "" then dir = "/" end
  local files = {}
  local p = io.popen("find " .. shellQuote(dir) .. " -maxdepth 1 -type f -name " .. shellQuote(pattern) .. " | LC_ALL=C sort")
  if p then
    for line in p:lines() do files[#files + 1] = line end
    p:close()
  end
  return files
end

local function fmt(v)
  if type(v) == "string" then return string.format("%q", v) end
  return tostring(v)
end

local asserts = {}
function asserts.assertEquals(actual, expected, msg)
  if actual ~= expected then
    error((msg and msg .. ": " or "") .. "expected " .. fmt(expected) .. ", got " .. fmt(actual), 2)
  end
end
function asserts.assertNotEquals(actual, unexpected, msg)
  if actual == unexpected then
    error((msg and msg .. ": " or "") .. "did not expect " .. fmt(actual), 2)
  end
end
function asserts.assertTrue(v, msg) if not v then error(msg or "expected a true value", 2) end end
function asserts.assertFalse(v, msg) if v then error(msg or "expected a false value", 2) end end
function asserts.assertNil(v, msg) if v ~= nil then error(msg or ("expected nil, got " .. fmt(v)), 2) end end
function asserts.assertNotNil(v, msg) if v == nil then error(msg or "expected a value", 2) end end
function asserts.assertError(f, ...)
  if pcall(f, ...) then error("expected an error", 2) end
end

local function runFile(path, report)
  local env = setmetatable({}, { __index = function(_, k)
    local a = asserts[k]
    if a ~= nil then return a end
    return _G[k]
  end })
  local chunk, err = loadfile(path, "t", env)
  if not chunk then
    report(false, path, err)
    return
  end
  local ok, returned = pcall(chunk)
  if not ok then
    report(false, path, returned)
    return
  end
  local tests = {}
  local function collect(t)
    for name, f in pairs(t) do
      if type(name) == "string" and name:sub(1, 4):lower() == "test" and type(f) == "function" then
        tests[#tests + 1] = { name = name, f = f }
      end
    end
  end
  collect(env)
  if type(returned) == "table" then collect(returned) end
  table.sort(tests, function(a, b) return a.name < b.name end)
  for _, t in ipairs(tests) do
    local passed, msg = pcall(t.f)
    report(passed, path .. ":" .. t.name, msg)
  end
end

return function(spec)
  local ran, failed = 0, 0
  local files = expand(spec)
  if #files == 0 then
    print("qoaunit: no test scripts match " .. spec)
    return 1
  end
  for _, path in ipairs(files) do
    runFile(path, function(passed, name, msg)
      ran = ran + 1
      if passed then
        print("OK   " .. name)
      else
        failed = failed + 1
        print("FAIL " .. name .. ": " .. tostring(msg))
      end
    end)
  end
  print(string.format("Ran %d tests, %d failures", ran, failed))
  return failed
end
