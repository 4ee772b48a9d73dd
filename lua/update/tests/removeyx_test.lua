-- Repository clean-up: the rewritten "server.ini", which packages go, the
-- keep predicate, and folders that are not repositories.
local T = require "testlib"
local update = require "update"

local EMPTY_INDEX = "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n"
local tmp = T.tmpdir()

local PACKAGES = {
  "zenta_english_1950.zip",   -- legacy package: removed
  "abcdefg.zip",              -- 11 characters: removed
  "abcdef.zip",               -- 10 characters: kept
  "a.zip",                    -- short: kept
  "x_merged.zip",             -- merged package: kept
  "c3t4v1950000.0000.0l1p-1r-1o-1_merged.zip",
  "readme_long.txt",          -- not a package: kept
  "engine_9_5.ZIP",           -- suffix differs in case: kept
}
local REMOVED = { ["zenta_english_1950.zip"] = true, ["abcdefg.zip"] = true }

local function make_repository(dir, with_index)
  T.mkdir(dir .. "/packages")
  if with_index then T.write(dir .. "/server.ini", "[PATTERN]\nc3t4l1p-1r-1o-1=1.0,zenta_english_1950.zip\n") end
  for _, name in ipairs(PACKAGES) do T.write(dir .. "/packages/" .. name, name) end
end

local function expect_packages(dir, removed, what)
  local want = {}
  for _, name in ipairs(PACKAGES) do
    if not removed[name] then table.insert(want, name) end
  end
  table.sort(want)
  T.eq(table.concat(T.list(dir .. "/packages"), " "), table.concat(want, " "), what)
end

-- With and without a trailing "/": same files, one separator.
for _, suffix in ipairs({ "", "/" }) do
  local repo = tmp .. "/repo" .. (suffix == "" and "plain" or "slash")
  make_repository(repo, true)
  local seen = {}
  local result = update.removeyx(repo .. suffix, function(path) table.insert(seen, path) return false end)
  T.eq(result, true, "removeyx result " .. suffix)
  T.eq(T.read(repo .. "/server.ini"), EMPTY_INDEX, "server.ini bytes " .. suffix)
  expect_packages(repo, REMOVED, "packages left " .. suffix)
  table.sort(seen)
  T.eq(table.concat(seen, " "),
    repo .. "/packages/abcdefg.zip " .. repo .. "/packages/zenta_english_1950.zip",
    "predicate sees full paths of candidates only " .. suffix)
end

-- Without a predicate every candidate goes; a predicate answering true keeps it.
do
  local repo = tmp .. "/nopredicate"
  make_repository(repo, true)
  T.eq(update.removeyx(repo), true, "no predicate")
  expect_packages(repo, REMOVED, "no predicate packages")

  repo = tmp .. "/keep"
  make_repository(repo, true)
  T.eq(update.removeyx(repo, function(path) return path:find("zenta", 1, true) ~= nil end), true, "keep")
  expect_packages(repo, { ["abcdefg.zip"] = true }, "predicate keeps zenta")

  repo = tmp .. "/nil"
  make_repository(repo, true)
  T.eq(update.removeyx(repo, nil), true, "explicit nil predicate")
  expect_packages(repo, REMOVED, "explicit nil predicate packages")
end

-- A repository without a packages folder still gets its index rewritten.
do
  local repo = tmp .. "/nopackages"
  T.mkdir(repo)
  T.write(repo .. "/server.ini", "[PATTERN]\nx=y\n")
  T.eq(update.removeyx(repo), true, "no packages folder")
  T.eq(T.read(repo .. "/server.ini"), EMPTY_INDEX, "no packages folder index")
end

-- Not a repository: nothing touched.
do
  local repo = tmp .. "/notrepo"
  make_repository(repo, false)
  local result, message = update.removeyx(repo)
  T.eq(result, nil, "not a repository result")
  T.eq(message, repo .. " is not a repository", "not a repository message")
  expect_packages(repo, {}, "not a repository keeps packages")
  T.eq(T.exists(repo .. "/server.ini"), false, "no index created")
  result, message = update.removeyx(tmp .. "/missing/")
  T.eq(message, tmp .. "/missing/ is not a repository", "missing folder")
  result, message = update.removeyx("")
  T.eq(message, " is not a repository", "empty path")
end

-- Argument errors.
T.raises("expected repository path", "numeric repository", update.removeyx, 5)
T.raises("expected repository path", "no repository", update.removeyx)
T.raises("expected repository path", "embedded zero", update.removeyx, tmp .. "\0/x")
T.raises("expected function", "predicate not a function", update.removeyx, tmp, "keep")

-- A predicate's error reaches the caller; files not yet visited stay.
do
  local repo = tmp .. "/failing"
  make_repository(repo, true)
  T.raises("predicate broke", "predicate error", update.removeyx, repo, function() error("predicate broke") end)
end

T.rmtree(tmp)
T.finish()
