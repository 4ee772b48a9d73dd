-- End to end with the stand-in relay library and a local file catalogue:
-- start-up and mode, list, the duplications with their events and clean-up,
-- export, errors, and the machine-wide semaphore file.
local T = require "testlib"
local update = require "update"

local SPYWARE, ENGINE = 0x20000400, 0x48000132
local EMPTY_INDEX = "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n"

-- A stale file of an earlier crashed run would hide what this test checks.
os.remove(T.semaphore)
local function no_semaphore(what) T.eq(T.exists(T.semaphore), false, what .. ": semaphore file left") end

local tmp = T.tmpdir()

-- A source folder: its catalogue and package files.
local function make_source(dir, zenta_major)
  T.mkdir(dir .. "/pattern")
  T.mkdir(dir .. "/engine")
  T.mkdir(dir .. "/qoru")
  local zenta_file = string.format("zenta_english_%d.zip", math.floor(zenta_major / 1000))
  T.write(dir .. "/pattern/" .. zenta_file, string.rep("Z", 70000))  -- more than one copy chunk
  T.write(dir .. "/pattern/zenta_spyware_1950.zip", "SPYWARE")
  T.write(dir .. "/engine/engine_9_5.zip", "ENGINE")
  T.write(dir .. "/qoru/qoru_1_5.zip", "QORU")
  T.write(dir .. "/catalogue.json", string.format([[
{ "products": [
  { "class": 1, "type": 6, "language": 1, "platform": 3, "region": 0, "oem": 0,
    "major": 2, "minor": 5000, "build": 1001,
    "components": [
      { "class": 3, "type": 4, "language": 1, "major": %d, "package": "pattern/%s" },
      { "class": 3, "type": %d, "major": 1950000, "package": "pattern/zenta_spyware_1950.zip" },
      { "class": 22, "type": 2213, "major": 1, "minor": 5000, "package": "qoru/qoru_1_5.zip" },
      { "class": 2, "type": %d, "major": 9, "minor": 5000, "build": 1040, "package": "engine/engine_9_5.zip" }
    ] },
  { "class": 1, "type": 7, "major": 1, "components": [] }
] }
]], zenta_major, zenta_file, SPYWARE, ENGINE))
  return "file://" .. dir
end

local source = make_source(tmp .. "/src", 1950000)
local ZENTA_MERGED = "c3t4v1950000.0000.0l1p-1r-1o-1_merged.zip"
local MERGED = {
  ZENTA_MERGED,
  string.format("c3t%dv1950000.0000.0l-1p-1r-1o-1_merged.zip", SPYWARE),
  "c22t2213v1.5000.0l-1p-1r-1o-1_merged.zip",
  string.format("c2t%dv9.5000.1040l-1p-1r-1o-1_merged.zip", ENGINE),
}
local LEGACY = { "zenta_english_1950.zip", "zenta_spyware_1950.zip", "qoru_1_5.zip", "engine_9_5.zip" }
local FULL_INDEX = string.format(
  "[PATTERN]\nc3t4l1p-1r-1o-1=1950000.0000.0,zenta_english_1950.zip\n" ..
  "c3t%dl-1p-1r-1o-1=1950000.0000.0,zenta_spyware_1950.zip\n" ..
  "c22t2213l-1p-1r-1o-1=1.5000.0,qoru_1_5.zip\n\n" ..
  "[ENGINE]\nc2t%dl-1p-1r-1o-1=9.5000.1040,engine_9_5.zip\n\n" ..
  "[All_Product]\nc1t6l1p3r0o0=2.5000.1001\n\n", SPYWARE, ENGINE)

local function sorted(list)
  local copy = {}
  for i, v in ipairs(list) do copy[i] = v end
  table.sort(copy)
  return table.concat(copy, " ")
end

local function names_of(info)
  local names = {}
  for i, e in ipairs(info) do names[i] = e.name end
  return table.concat(names, " ")
end

-- Before start-up every repository call fails cleanly.
do
  local info, code, message = update.list(tmp .. "/repo", "c1t6", source)
  T.eq(info, nil, "list before startup")
  T.eq(code, -2, "list before startup code")
  T.eq(message, "library not started", "list before startup message")
  no_semaphore("before startup")
end

-- Start-up, mode and version.
do
  T.eq(select("#", update.get_mode()), 6, "get_mode result count")
  local ok, code, message = update.startup()
  T.eq(ok, true, "startup ok")
  T.eq(code, 1, "startup code")
  T.eq(message, "success", "startup message")
  local started, mode, count, last_ok, last_code = update.get_mode()
  T.eq(started, true, "started flag")
  T.eq(mode, 0, "initial mode")
  T.eq(count, 1, "start count")
  T.eq(last_ok, true, "last start ok")
  T.eq(last_code, 1, "last start code")

  ok, code, message = update.set_mode(1)
  T.eq(code, 2, "set_mode starts again")
  T.eq(message, "already started", "set_mode message")
  for _, bad in ipairs({ 2, -1, 0.5, "1" }) do update.set_mode(bad) end
  started, mode, count = update.get_mode()
  T.eq(mode, 1, "mode after bad values")
  T.eq(count, 2, "bad modes start nothing")

  local v, vcode, vmessage = update.version()
  T.eq(v and v.string, "3.2.1045", "version string")
  T.eq(v and v.major, 3, "version major")
  T.eq(v and v.revision, 0, "version revision")
  T.eq(vcode, 1, "version code")
  T.eq(vmessage, "success", "version message")
end

-- list answers from the catalogue; friendly names are extra keys.
do
  local repo = tmp .. "/repo-list"
  local info, code, message = update.list(repo, "c1t6", source)
  no_semaphore("list")
  T.eq(code, 1, "list code")
  T.eq(message, "success", "list message")
  if T.check(type(info) == "table", "list info: " .. tostring(message)) then
    T.eq(#info, 5, "list entries")
    T.eq(names_of(info), string.format(
      "c1t6v2.5.1001l1p3r0o0 c3t4l1p-1r-1o-1 c3t%dl-1p-1r-1o-1 c22t2213l-1p-1r-1o-1 c2t%dl-1p-1r-1o-1",
      SPYWARE, ENGINE), "list names in order")
    T.eq(info.zenta_english, info[2], "friendly key zenta_english")
    T.eq(info.zenta_spyware, info[3], "friendly key zenta_spyware")
    T.eq(info.qoru, info[4], "friendly key qoru")
    T.eq(info[2].version, "19.500.00", "zenta version text")
    T.eq(info[5].version, "9.500.1040", "engine version text")
    T.eq(info[2].extract, "c3t4v1950000.0000.0l1p-1r-1o-1", "zenta extract form")
  end
  T.eq(#T.list(repo .. "/packages"), 0, "list copies nothing")

  -- Several products, and sources as tables with a proxy.
  info, code = update.list(repo, { "c1t6", "c1t7" }, { { url = source, proxy = {
    type = 1, host = "proxy.example", port = 8080, user = "u", password = "p" } } })
  T.eq(code, 1, "list with proxy code")
  T.eq(info and #info, 6, "two products listed")

  -- Library refusals come back as nil, code, message.
  local cases = {
    { { "c9t9", source }, -10, "product not found" },
    { { "c1t6", "http://updates.example/" }, -8, "unsupported download source" },
    { { "c1t6", "file://" .. tmp .. "/nowhere" }, -9, "source catalogue unreadable" },
    { { "c1t6" }, -7, "no download source" },
    { { "c1t6", source, { httpslevel = 7 } }, -3, "invalid argument" },
  }
  for _, case in ipairs(cases) do
    local a = case[1]
    local i2, c2, m2 = update.list(repo, a[1], a[2], a[3])
    T.eq(i2, nil, m2 .. " info")
    T.eq(c2, case[2], case[3] .. " code")
    T.eq(m2, case[3], case[3] .. " message")
    no_semaphore(case[3])
  end
end

-- Argument and option errors are Lua errors, raised before the repository is
-- locked.
do
  local repo = tmp .. "/repo-errors"
  local f = function() end
  local cases = {
    { "expected repository path", 5, "c1t6", source },
    { "expected repository path", repo .. "\0x", "c1t6", source },
    { "expected products", repo, 5, source },
    { "expected products", repo, nil, source },
    { "expected product id string", repo, { "c1t6", 7 }, source },
    { "invalid product type", repo, "c1x6", source },
    { "expected sources", repo, "c1t6", 5 },
    { "expected sources", repo, "c1t6", { source } },
    { "expected sources", repo, "c1t6", { { url = 5 } } },
    { "expected sources", repo, "c1t6", { { url = source, proxy = "p" } } },
    { "not a table of options", repo, "c1t6", source, 5 },
    { "options must be named", repo, "c1t6", source, { f } },
    { "download must be a function", repo, "c1t6", source, { download = 5 } },
    { "progress must be a function", repo, "c1t6", source, { progress = true } },
    { "keepcount must be a integer", repo, "c1t6", source, { keepcount = "2" } },
    { "maxbandwidth must be a integer", repo, "c1t6", source, { maxbandwidth = 1.5 } },
    { "buildpatch must be a boolean", repo, "c1t6", source, { buildpatch = 1 } },
    { "dupdigisign must be a boolean", repo, "c1t6", source, { dupdigisign = "yes" } },
    { "yx must be boolean", repo, "c1t6", source, { yx = 1 } },
    { "removeyx must be a function", repo, "c1t6", source, { removeyx = true } },
    { "unknown must be a function", repo, "c1t6", source, { unknown = 1 } },
    { "bogus is not a valid option", repo, "c1t6", source, { bogus = 1 } },
    -- A key is the whole string: its part before a zero byte names nothing.
    { "keepcount is not a valid option", repo, "c1t6", source, { ["keepcount\0x"] = 2 } },
    { "download is not a valid option", repo, "c1t6", source, { ["download\0"] = f } },
    { "yx is not a valid option", repo, "c1t6", source, { ["yx\0"] = false } },
  }
  for _, fname in ipairs({ "list", "everything", "patterns", "patternsExceptZenta", "components" }) do
    for _, case in ipairs(cases) do
      T.raises(case[1], fname .. ": " .. case[1], update[fname], table.unpack(case, 2, 5))
    end
    -- Many trailing arguments are copied for the body: the stack must grow.
    T.raises("invalid product type", fname .. ": many arguments", update[fname], repo, "c1x6", source,
      nil, nil, table.unpack({}, 1, 300))
    no_semaphore(fname .. " errors")
  end
  T.raises("invalid field", "extract many arguments", update.extract, repo, "c3t4x", tmp, table.unpack({}, 1, 300))
  T.raises("expected components", "components argument 5", update.components, repo, "c1t6", source, nil, 5)
  T.raises("invalid field", "components argument 5 id", update.components, repo, "c1t6", source, nil, { "c2t1x" })
  -- A class or type that is no 32-bit integer names no component: it must
  -- not be cut to one that does (3.5 to 3, 2^40 to 0).
  for _, wanted in ipairs({ { klass = 3.5, type = 4 }, { klass = 3, type = 2 ^ 40 }, { klass = 0 / 0, type = 4 },
                            { klass = 3, type = math.huge } }) do
    T.raises("expected components", "components argument 5 " .. tostring(wanted.klass) .. "/" .. tostring(wanted.type),
      update.components, repo, "c1t6", source, nil, { wanted })
  end
  T.raises("expected repository path", "extract repository", update.extract, 5, "c3t4v1.0.0", tmp)
  T.raises("invalid field", "extract id", update.extract, repo, "c3t4x", tmp)
  T.raises("expected product id string", "extract table", update.extract, repo, {}, tmp)
  T.raises("expected destination directory", "extract destination", update.extract, repo, "c3t4v1.0.0")
  no_semaphore("extract errors")
  T.eq(T.exists(repo), false, "no repository created by failed calls")
end

-- A context that cannot be made returns nil, code, message and leaves no
-- semaphore file.
do
  T.write(tmp .. "/plainfile", "x")
  for _, fname in ipairs({ "list", "everything", "patterns", "components" }) do
    local info, code, message = update[fname](tmp .. "/plainfile/repo", "c1t6", source)
    T.eq(info, nil, fname .. " failed context info")
    T.eq(code, -5, fname .. " failed context code")
    T.eq(message, "repository unavailable", fname .. " failed context message")
    no_semaphore(fname .. " failed context")
  end
  local ok, code = update.extract(tmp .. "/plainfile/repo", "c3t4v1.0.0", tmp .. "/out")
  T.eq(ok, nil, "extract failed context")
  T.eq(code, -5, "extract failed context code")
  no_semaphore("extract failed context")
end

-- everything: events in order, then the default clean-up empties the index
-- and removes the legacy packages.
local repo = tmp .. "/répo-ü"  -- a non-ASCII path reaches the library intact
do
  local events = {}
  local record = function(e) table.insert(events, e) end
  local info, code, message = update.everything(repo, "c1t6", source, {
    download = record, progress = record, downloadbegin = record, downloadend = record,
    unknown = record })
  no_semaphore("everything")
  T.eq(code, 1, "everything code " .. tostring(message))
  T.eq(info and #info, 5, "everything info")

  -- Runs of progress events collapse into one "progress".
  local kinds = {}
  for _, e in ipairs(events) do
    if not (e.type == "progress" and kinds[#kinds] == "progress") then table.insert(kinds, e.type) end
  end
  local one = "downloadbegin progress downloadend download"
  T.eq(table.concat(kinds, " "), table.concat({ one, one, one, one, "unknown" }, " "), "event order")
  local first = events[1]
  T.eq(first.type, "downloadbegin", "first event")
  T.eq(first.total, 70000, "downloadbegin total is the package size")
  T.eq(first.finished, 0, "downloadbegin finished")
  T.eq(first.information, "zenta_english_1950.zip", "downloadbegin information")
  local progress = {}
  for _, e in ipairs(events) do
    if e.type == "progress" and e.information == "zenta_english_1950.zip" then table.insert(progress, e.finished) end
  end
  T.eq(table.concat(progress, " "), "65536 70000", "progress of a two-chunk package")
  local downloads = {}
  for _, e in ipairs(events) do
    if e.type == "download" then table.insert(downloads, e.finished .. "/" .. e.total) end
  end
  T.eq(table.concat(downloads, " "), "1/4 2/4 3/4 4/4", "download events count packages")
  local last = events[#events]
  T.eq(last.index, 6, "unnamed event index")
  T.eq(last.information, "server.ini", "unnamed event information")

  T.eq(T.read(repo .. "/server.ini"), EMPTY_INDEX, "clean-up rewrote the index")
  T.eq(table.concat(T.list(repo .. "/packages"), " "), sorted(MERGED), "clean-up kept merged packages only")
  T.eq(T.read(repo .. "/packages/" .. ZENTA_MERGED), string.rep("Z", 70000), "stored package content")
end

-- {yx=true} suppresses the clean-up: the index lists what was stored.
do
  local info, code = update.everything(repo, "c1t6", source, { yx = true })
  T.eq(code, 1, "everything yx code")
  T.eq(T.read(repo .. "/server.ini"), FULL_INDEX, "index after duplication")
  local all = {}
  for _, n in ipairs(MERGED) do table.insert(all, n) end
  for _, n in ipairs(LEGACY) do table.insert(all, n) end
  T.eq(table.concat(T.list(repo .. "/packages"), " "), sorted(all), "legacy packages kept")
  no_semaphore("everything yx")
end

-- The clean-up mode follows the options in table order: removeyx as keep
-- predicate, yx=false after it keeps it.
do
  local seen = {}
  local keep_qoru = function(path) table.insert(seen, path) return path:find("qoru", 1, true) ~= nil end
  local _, code = update.everything(repo, "c1t6", source, { removeyx = keep_qoru })
  T.eq(code, 1, "everything removeyx code")
  T.eq(T.read(repo .. "/server.ini"), EMPTY_INDEX, "predicate clean-up rewrote the index")
  local left = {}
  for _, n in ipairs(MERGED) do table.insert(left, n) end
  table.insert(left, "qoru_1_5.zip")
  T.eq(table.concat(T.list(repo .. "/packages"), " "), sorted(left), "predicate kept qoru")
  T.eq(#seen, 4, "predicate asked for each legacy package")
  T.check(seen[1] and seen[1]:find(repo .. "/packages/", 1, true) == 1, "predicate path " .. tostring(seen[1]))

  -- A failing predicate is ignored after a duplication.
  _, code = update.everything(repo, "c1t6", source, { removeyx = function() error("no") end })
  T.eq(code, 1, "predicate error does not fail the duplication")
end

-- export copies one stored package, by table or by id.
do
  local out = tmp .. "/out"
  local info = update.list(repo, "c1t6", source)
  local ok, code, message = update.extract(repo, info.zenta_english, out)
  T.eq(ok, true, "extract ok " .. tostring(message))
  T.eq(T.read(out .. "/" .. ZENTA_MERGED), string.rep("Z", 70000), "extracted content")
  ok, code, message = update.extract(repo, string.format("c2t%dv9.5.1040", ENGINE), out .. "/deeper")
  T.eq(code, 1, "extract by id")
  T.eq(T.read(out .. "/deeper/" .. MERGED[4]), "ENGINE", "extracted engine")
  ok, code, message = update.extract(repo, "c3t4v1.0.0", out)
  T.eq(ok, nil, "extract of a missing version")
  T.eq(code, -11, "extract missing code")
  T.eq(message, "component not found", "extract missing message")
  no_semaphore("extract")
end

-- Filtered duplications into fresh repositories; components never cleans up.
do
  local function stored(dir)
    local names = {}
    for _, n in ipairs(T.list(dir .. "/packages")) do
      if n:find("_merged.zip", 1, true) then table.insert(names, (n:match("^(c%d+t%d+)v"))) end
    end
    return table.concat(names, " ")
  end
  local cases = {
    { "patterns", {}, string.format("c22t2213 c3t4 c3t%d", SPYWARE), true },
    { "patternsExceptZenta", {}, string.format("c22t2213 c3t%d", SPYWARE), true },
    { "components", { string.format("c2t%d", ENGINE) }, string.format("c2t%d", ENGINE), false },
    { "components", { update.tocomponent("c3t4l7") }, "c3t4", false },
  }
  for i, case in ipairs(cases) do
    local dir = tmp .. "/filtered" .. i
    local info, code, message = update[case[1]](dir, "c1t6", source, nil, case[2])
    T.eq(code, 1, case[1] .. " code " .. tostring(message))
    T.eq(stored(dir), case[3], case[1] .. " stored")
    T.eq(T.read(dir .. "/server.ini") == EMPTY_INDEX, case[4], case[1] .. " clean-up ran")
    T.eq(info and info[1] and info[1].name, "c1t6v2.5.1001l1p3r0o0", case[1] .. " product first")
  end
  -- Without wanted components nothing is selected: an empty success.
  local dir = tmp .. "/filtered-none"
  local info, code = update.components(dir, "c1t6", source, {})
  T.eq(code, 1, "components without a list")
  T.eq(info and #info, 0, "components without a list stores nothing")
  no_semaphore("filtered")
end

-- A handler answering true stops the duplication; a failing handler does not.
do
  local dir = tmp .. "/cancel"
  local info, code, message = update.everything(dir, "c1t6", source,
    { downloadbegin = function() return true end, yx = true })
  T.eq(info, nil, "cancelled info")
  T.eq(code, -13, "cancelled code")
  T.eq(message, "cancelled", "cancelled message")
  no_semaphore("cancel")
  info, code = update.everything(dir, "c1t6", source, { progress = function() error("handler broke") end })
  T.eq(code, 1, "failing handler is answered as false")
end

-- keepcount: a newer pattern replaces the older one, with a removebegin event.
do
  local newer = make_source(tmp .. "/src2", 1960000)
  local removed = {}
  local _, code = update.everything(repo, "c1t6", newer, { keepcount = 1, yx = true,
    removebegin = function(e) table.insert(removed, e.information) end })
  T.eq(code, 1, "keepcount code")
  T.eq(table.concat(removed, " "), ZENTA_MERGED, "removebegin names the old package")
  T.eq(T.exists(repo .. "/packages/" .. ZENTA_MERGED), false, "old package removed")
  T.eq(T.exists(repo .. "/packages/c3t4v1960000.0000.0l1p-1r-1o-1_merged.zip"), true, "new package stored")
end

-- A path that is not valid UTF-8 still names the same folder.
do
  local dir = tmp .. "/bad\255name"
  local _, code = update.patterns(dir, "c1t6", source, { yx = true })
  T.eq(code, 1, "non-UTF-8 repository")
  T.eq(T.exists(dir .. "/packages/" .. ZENTA_MERGED), true, "non-UTF-8 repository content")
end

-- Texts coming back from the library keep the narrowing rule: a character
-- of 128 and above shows as "?", while the file keeps its UTF-8 name.
do
  local dir = tmp .. "/src3"
  T.mkdir(dir .. "/qoru")
  T.write(dir .. "/qoru/qoru_é_1.zip", "Q")
  T.write(dir .. "/catalogue.json", [[{ "products": [ { "class": 1, "type": 8, "components": [
    { "class": 22, "type": 2213, "major": 1, "package": "qoru/qoru_é_1.zip" } ] } ] }]])
  local seen
  local target = tmp .. "/repo-narrow"
  local _, code = update.everything(target, "c1t8", "file://" .. dir, { yx = true,
    downloadbegin = function(e) seen = e.information end })
  T.eq(code, 1, "non-ASCII package code")
  T.eq(seen, "qoru_?_1.zip", "event text narrowed")
  T.eq(T.read(target .. "/packages/qoru_é_1.zip"), "Q", "legacy copy under its UTF-8 name")
end

T.eq(update.shutdown(), true, "shutdown")
T.eq(select(2, update.shutdown()), 1, "second shutdown balances set_mode")
T.eq(select(2, update.shutdown()), -2, "shutdown when stopped")
no_semaphore("end")
T.rmtree(tmp)
T.finish()
