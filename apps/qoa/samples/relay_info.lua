-- A small agent application. `qo_agent -a relay_info` loads this module with
-- require "relay_info" and calls its init, main and shutdown in turn; a
-- non-zero result of init or main ends the run with that status.
-- The words after "--" on the command line arrive in the global table `arg`
-- (arg[1], arg[2], ...; arg[0] is the application name).
local update = require "update"

local app = {}

function app.init()
  local ok, code, message = update.startup()
  if not ok then
    print("update.startup failed: " .. tostring(code) .. " " .. tostring(message))
    return 1
  end
  return 0
end

function app.main()
  local v = update.version()
  print("update-relay library " .. v.string)
  for i = 1, #arg do
    print("arg[" .. i .. "] = " .. arg[i])
  end
  return 0
end

function app.shutdown()
  update.shutdown()
  return 0
end

return app
