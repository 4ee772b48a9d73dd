// Runs one Lua test script: lua_host SCRIPT [ARGS...]. Exit status 0 when the
// script ran to its end, 1 when it raised an error (printed with a traceback).
//
// The relay library's semaphore and the file the module unlinks after each
// call have one name for the whole machine, which test runs of other builds
// on the same machine use too. The host is linked with ekwrelay_test_semaphore,
// which gives this run a name of its own for both and tells the scripts in
// EKWRELAY_TEST_SEMAPHORE (see its header).
#include "ekwrelay_test_semaphore.h"

#include <lua.hpp>

#include <cstdio>

namespace {

int traceback(lua_State* L) {
    const char* message = lua_tostring(L, 1);
    luaL_traceback(L, L, message ? message : "(error object is not a string)", 1);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SCRIPT [ARGS...]\n", argv[0]);
        return 2;
    }
    // Also keeps the library in the program where the linker drops unused ones.
    std::fprintf(stderr, "lua_host: relay semaphore %s\n", ekwrelay_test_semaphore_name());
    lua_State* L = luaL_newstate();
    if (!L) return 1;
    luaL_openlibs(L);
    lua_createtable(L, argc, 0);
    for (int i = 1; i < argc; ++i) {
        lua_pushstring(L, argv[i]);
        lua_rawseti(L, -2, i - 1);
    }
    lua_setglobal(L, "arg");
    lua_pushcfunction(L, traceback);
    int rc = luaL_loadfile(L, argv[1]);
    if (rc == LUA_OK) rc = lua_pcall(L, 0, 0, -2);
    if (rc != LUA_OK) std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
    lua_close(L);
    return rc == LUA_OK ? 0 : 1;
}
