/*
 * Owns one Lua state and runs chunks in it. The constructor opens either all standard libraries
 * or, for a bare state, only the base and package libraries. SetPackagePaths puts extra search
 * paths in front of the current ones. RunScript loads a chunk from a stream, calls it with
 * arguments the caller already pushed, sends print output to a chosen stream during the call and
 * stores any error text in m_error.
 */
#include "QoaCore/LuaInterpreter.h"

#include <iostream>
#include <iterator>
#include <stdexcept>

#include <lua.hpp>

namespace QoaCore {

namespace {

int PrintTo(lua_State* L)
{
    // The stream is the light userdata bound by RunScript; tostring stays on the stack top and a
    // copy of it is called for each argument.
    auto* out = static_cast<std::ostream*>(lua_touserdata(L, lua_upvalueindex(1)));
    const int n = lua_gettop(L);
    lua_getglobal(L, "tostring");
    for (int i = 1; i <= n; ++i) {
        lua_pushvalue(L, -1);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        if (!s)
            return luaL_error(L, "'tostring' must return a string to 'print'");
        if (i > 1)
            out->put('\t');
        out->write(s, static_cast<std::streamsize>(len));
        lua_pop(L, 1);
    }
    out->put('\n');
    return 0;
}

// Lua texts are bytes: a byte that is not UTF-8 must not empty the whole
// message, so such bytes are kept as private-use characters.
wxString ErrorText(const char* s)
{
    static const wxMBConvUTF8 conv(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);
    return wxString(s, conv);
}

// Message handler for lua_pcall: a string gets a traceback appended, a value with __tostring is
// converted, anything else becomes a fixed text.
int Traceback(lua_State* L)
{
    const char* msg = lua_tostring(L, 1);
    if (msg)
        luaL_traceback(L, L, msg, 1);
    else if (!lua_isnoneornil(L, 1) && luaL_callmeta(L, 1, "__tostring"))
        ; // the converted value is the message
    else
        lua_pushliteral(L, "(error object is not a string)");
    return 1;
}

} // namespace

CLuaInterpreter::CLuaInterpreter(bool bare, const wxString& name, bool traceback)
    : m_L(luaL_newstate()), m_name(name), m_traceback(traceback)
{
    if (!m_L)
        throw std::bad_alloc();
    if (!bare) {
        luaL_openlibs(m_L);
        return;
    }
    // The last argument 1 also stores each library as a global.
    luaL_requiref(m_L, "_G", luaopen_base, 1);
    lua_pop(m_L, 1);
    // require needs `package` even in a bare state.
    luaL_requiref(m_L, "package", luaopen_package, 1);
    lua_pop(m_L, 1);
}

CLuaInterpreter::~CLuaInterpreter()
{
    if (m_L)
        lua_close(m_L);
}

void CLuaInterpreter::SetPackagePaths(const wxString& binDir, const wxString& luaPath, const wxString& luaCPath)
{
    lua_getglobal(m_L, "package");
    if (!lua_istable(m_L, -1)) {
        lua_pop(m_L, 1);
        return;
    }
    wxString bin = binDir;
    if (!bin.empty() && !bin.EndsWith("/"))
        bin += "/";
    // The new value is front, then own, then the old value, joined by semicolons; binDir "/opt/x"
    // with an empty luaPath gives "/opt/x/?.lua;/opt/x/?/init.lua;/opt/x/lua/?.lua;" followed by
    // the old path.
    auto set = [&](const char* field, const wxString& front, const wxString& own) {
        lua_getfield(m_L, -1, field);
        wxString current = lua_isstring(m_L, -1) ? wxString::FromUTF8(lua_tostring(m_L, -1)) : wxString();
        lua_pop(m_L, 1);
        wxString value;
        if (!front.empty())
            value = front + ";";
        value += own;
        if (!current.empty())
            value += ";" + current;
        lua_pushstring(m_L, value.utf8_str());
        lua_setfield(m_L, -2, field);
    };
    if (!bin.empty()) {
        set("path", luaPath, bin + "?.lua;" + bin + "?/init.lua;" + bin + "lua/?.lua");
        set("cpath", luaCPath, bin + "?.so;" + bin + "lib/?.so");
    } else {
        if (!luaPath.empty())
            set("path", wxString(), luaPath);
        if (!luaCPath.empty())
            set("cpath", wxString(), luaCPath);
    }
    lua_pop(m_L, 1);
}

int CLuaInterpreter::RunScript(std::istream& in, int nargs, int nresults, const wxString& chunkName,
                               std::ostream* out)
{
    m_error.clear();
    const std::string code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A leading "=" makes Lua show the rest of the name in messages as it is.
    std::string name = "=";
    name += static_cast<const char*>(chunkName.utf8_str());

    int status = luaL_loadbuffer(m_L, code.data(), code.size(), name.c_str());
    if (status != LUA_OK) {
        m_error = ErrorText(lua_tostring(m_L, -1));
        // The caller's arguments are discarded along with the error message.
        lua_pop(m_L, 1 + nargs);
        return status;
    }
    lua_insert(m_L, -(nargs + 1));

    // print writes to the caller's stream while this chunk runs.
    lua_getglobal(m_L, "print");
    const int savedPrint = luaL_ref(m_L, LUA_REGISTRYINDEX);
    lua_pushlightuserdata(m_L, out ? out : &std::cout);
    lua_pushcclosure(m_L, PrintTo, 1);
    lua_setglobal(m_L, "print");

    int handler = 0;
    if (m_traceback) {
        lua_pushcfunction(m_L, Traceback);
        lua_insert(m_L, -(nargs + 2));
        // With an empty stack and nargs 2 the stack is handler, chunk and two arguments; the top
        // is 4, so the handler sits at 4 - 2 - 1 = 1.
        handler = lua_gettop(m_L) - nargs - 1;
    }
    status = lua_pcall(m_L, nargs, nresults, handler);
    if (handler)
        lua_remove(m_L, handler);
    if (status != LUA_OK) {
        const char* msg = lua_tostring(m_L, -1);
        m_error = msg ? ErrorText(msg) : wxString("(error object is not a string)");
        lua_pop(m_L, 1);
    }

    // The saved print is restored and its registry reference released on success and on error
    // alike.
    lua_rawgeti(m_L, LUA_REGISTRYINDEX, savedPrint);
    lua_setglobal(m_L, "print");
    luaL_unref(m_L, LUA_REGISTRYINDEX, savedPrint);
    if (out)
        out->flush();
    return status;
}

} // namespace QoaCore
