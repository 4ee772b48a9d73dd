// A Lua state with the standard libraries, package paths and a chunk runner.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include <wx/string.h>

struct lua_State;

namespace QoaCore {

class CLuaInterpreter {
public:
    // bare: only the base and package libraries (false: every standard
    // library); name: label for messages; traceback: add a stack traceback
    // to error texts.
    CLuaInterpreter(bool bare, const wxString& name, bool traceback);
    virtual ~CLuaInterpreter();

    CLuaInterpreter(const CLuaInterpreter&) = delete;
    CLuaInterpreter& operator=(const CLuaInterpreter&) = delete;

    lua_State* L() const { return m_L; }
    const wxString& Name() const { return m_name; }

    // package.path = [luaPath;]bin/?.lua;bin/?/init.lua;bin/lua/?.lua;<default>
    // package.cpath = [luaCPath;]bin/?.so;bin/lib/?.so;<default>
    void SetPackagePaths(const wxString& binDir, const wxString& luaPath, const wxString& luaCPath);

    // Loads the chunk read from `in` and calls it with the `nargs` values on
    // top of the stack as its arguments. On success returns 0 and leaves
    // `nresults` results on the stack; otherwise returns the Lua status and
    // keeps the error text for GetErrorInfo. While the chunk runs, Lua's
    // print writes to `out` (to standard output when null).
    int RunScript(std::istream& in, int nargs, int nresults, const wxString& chunkName, std::ostream* out);

    wxString GetErrorInfo() const { return m_error; }

private:
    lua_State* m_L;
    wxString m_name;
    bool m_traceback;
    wxString m_error;
};

} // namespace QoaCore
