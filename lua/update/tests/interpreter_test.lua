-- Run by the lua5.2 interpreter itself: require finds update.so on the C path
-- and the module reaches libekwrelay.so through its own run path.
local update = require "update"
-- This run's own name for the relay's semaphore file (see testlib.lua).
local semaphore = require("testlib").semaphore

local function fail(what) error(what, 0) end

local ok, code, message = update.startup()
if not ok then fail("startup: " .. tostring(code) .. " " .. tostring(message)) end
local v = update.version()
if not v or v.string ~= "3.2.1045" then fail("version: " .. tostring(v and v.string)) end

-- A failed context (the repository would sit under a regular file).
local p = assert(io.popen("mktemp /tmp/update-test.XXXXXX"))
local file = p:read("*l")
p:close()
local info
info, code, message = update.list(file .. "/repo", "c1t6", "file:///nonexistent")
os.remove(file)
if info ~= nil or code ~= -5 or message ~= "repository unavailable" then
  fail("failed context: " .. tostring(code) .. " " .. tostring(message))
end
local f = io.open(semaphore, "rb")
if f then f:close() fail("semaphore file left behind") end

if update.shutdown() ~= true then fail("shutdown") end
print("interpreter checks passed")
