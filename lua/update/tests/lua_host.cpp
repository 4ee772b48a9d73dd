// Runs one Lua test script: lua_host SCRIPT [ARGS...]. Exit status 0 when the
// script ran to its end, 1 when it raised an error (printed with a traceback).
//
// The relay library's semaphore and the file the module unlinks after each
// call have one name for the whole machine, which test runs of other builds
// on the same machine use too: one of them could create the file just as a
// script checks that it is gone. This host gives its own process a name of its
// own for both, by wrapping sem_open and unlink, and tells the scripts the
// file's name in UPDATE_TEST_SEMAPHORE. Only the exact names are changed, so a
// module that unlinked some other file would still leave the semaphore behind.
#include <lua.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kSemaphoreName = "/ekwrelay";
constexpr const char* kSemaphoreFile = "/dev/shm/sem.ekwrelay";

const std::string& own_suffix() {
    static const std::string suffix = "-host" + std::to_string(getpid());
    return suffix;
}

const std::string& own_name() {
    static const std::string name = kSemaphoreName + own_suffix();
    return name;
}

const std::string& own_file() {
    static const std::string file = kSemaphoreFile + own_suffix();
    return file;
}

template <typename F>
F next_symbol(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    if (!symbol) {
        std::fprintf(stderr, "lua_host: no %s to wrap\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(symbol);
}

int real_unlink(const char* path) {
    static const auto next = next_symbol<int (*)(const char*)>("unlink");
    return next(path);
}

}  // namespace

extern "C" sem_t* sem_open(const char* name, int oflag, ...) noexcept {
    static const auto next = next_symbol<sem_t* (*)(const char*, int, ...)>("sem_open");
    if (std::strcmp(name, kSemaphoreName) == 0) name = own_name().c_str();
    if (!(oflag & O_CREAT)) return next(name, oflag);
    va_list ap;
    va_start(ap, oflag);
    const mode_t mode = va_arg(ap, mode_t);
    const unsigned value = va_arg(ap, unsigned);
    va_end(ap);
    return next(name, oflag, mode, value);
}

extern "C" int unlink(const char* path) noexcept {
    if (std::strcmp(path, kSemaphoreFile) == 0) path = own_file().c_str();
    return real_unlink(path);
}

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
    setenv("UPDATE_TEST_SEMAPHORE", own_file().c_str(), 1);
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
    // A failed script may have left its semaphore; the name is never used again.
    real_unlink(own_file().c_str());
    return rc == LUA_OK ? 0 : 1;
}
