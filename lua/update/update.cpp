// Lua module `update`: the update-relay library for the agent's scripts.
//
// Lua raises errors with longjmp, which skips C++ destructors. Every function
// that takes library resources therefore runs its body through
// run_protected(): the resources live in a Call object owned by a Lua
// userdata, the body runs under lua_pcall, and the Call is released (context
// destroyed, semaphore file unlinked, data freed) before any error is raised
// again. Bodies keep no C++ object with a destructor on their own stack.

#include <lua.hpp>

#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ekwrelay.h"
#include "entity.h"

extern "C" {
// Library start state with C linkage: how many startups have run, the mode set by set_mode,
// whether the last startup status was 1 or 2, and that status.
int g_ekw_startup_count = 0;
int g_ekw_mode = 0;
unsigned char g_ekw_startup = 0;
int g_ekw_starup_status = 0;

// C linkage lets the Lua loader find the entry point under its plain name.
int luaopen_update(lua_State* L);
}

namespace {

using update::Narrow;
using update::Widen;

// Machine-wide semaphore file, unlinked whenever a context is destroyed or fails to open.
constexpr const char* kSemaphoreFile = "/dev/shm/sem.ekwrelay";
// Registry name of the metatable that gives each Call userdata its __gc.
constexpr const char* kCallMeta = "update.call";
// Status messages are read into a wide buffer of this many characters.
constexpr int kStatusMessageSize = 64;

// Event names by library event index.
const char* g_event_names[6];

// Runs from luaopen_update before anything reads the table; a later call returns at once.
void fill_event_names() {
    if (g_event_names[0]) return;
    g_event_names[0] = "download";
    g_event_names[1] = "progress";
    g_event_names[2] = "removebegin";
    g_event_names[3] = "removefailed";
    g_event_names[4] = "downloadbegin";
    g_event_names[5] = "downloadend";
}

// An index out of range gives nullptr, which callers treat as unknown.
const char* event_name(int index) {
    return index >= 0 && index < 6 ? g_event_names[index] : nullptr;
}

// Pushes three values, true or nil, the code, and the message; only codes above 0 count as
// success.
int push_status(lua_State* L, int code) {
    if (code > 0) lua_pushboolean(L, 1);
    else lua_pushnil(L);
    lua_pushinteger(L, code);
    wchar_t buffer[kStatusMessageSize] = {};
    EKWRELAY_GetStatusMessage(code, buffer, kStatusMessageSize);
    // The last slot is zeroed, so Narrow stops inside the buffer whatever the library wrote.
    buffer[kStatusMessageSize - 1] = 0;
    const std::string message = Narrow(buffer);
    lua_pushlstring(L, message.data(), message.size());
    return 3;
}

// A string argument without embedded zeros: a zero would silently cut a path
// short at the library.
bool plain_string(lua_State* L, int index, const char** text, size_t* length) {
    // The type is checked exactly, so a number is refused instead of being converted to a string.
    if (lua_type(L, index) != LUA_TSTRING) return false;
    *text = lua_tolstring(L, index, length);
    // strlen stops at the first zero byte, so a shorter result means an embedded zero: "a\0b" has
    // length 3 but strlen 1.
    return std::strlen(*text) == *length;
}

// Every call counts as a startup even when it fails; g_ekw_startup records only whether this
// latest status was 1 or 2.
void start_library() {
    const int status = EKWRELAY_Startup(0);
    ++g_ekw_startup_count;
    g_ekw_startup = (status == 1 || status == 2) ? 1 : 0;
    g_ekw_starup_status = status;
}

void push_entity(lua_State* L, const EKWRELAY_EntityItem& e, bool product) {
    // -10 in any of the four fields marks an item that gets nil instead of a table;
    // push_information then leaves it out.
    if (e.language == -10 || e.platform == -10 || e.region == -10 || e.oem == -10) {
        lua_pushnil(L);
        return;
    }
    // The table holds the six numbers, then version, name and extract, and friendly when the item
    // has one.
    lua_createtable(L, 0, 10);
    const struct {
        const char* key;
        int32_t value;
    } numbers[] = {{"klass", e.klass},       {"type", e.type},     {"language", e.language},
                   {"platform", e.platform}, {"region", e.region}, {"oem", e.oem}};
    for (const auto& n : numbers) {
        lua_pushinteger(L, n.value);
        lua_setfield(L, -2, n.key);
    }
    // Built as plain char buffers: a std::string alive here would be skipped
    // by a Lua memory error.
    char text[256];
    // The temporary string is destroyed at the end of this statement, before lua_pushstring can
    // raise; texts longer than 255 bytes are cut.
    std::snprintf(text, sizeof text, "%s", update::VersionText(e, product).c_str());
    lua_pushstring(L, text);
    lua_setfield(L, -2, "version");
    std::snprintf(text, sizeof text, "%s",
                  (product ? update::ProductName(e) : update::ComponentName(e)).c_str());
    lua_pushstring(L, text);
    lua_setfield(L, -2, "name");
    std::snprintf(text, sizeof text, "%s", update::ExtractName(e).c_str());
    lua_pushstring(L, text);
    lua_setfield(L, -2, "extract");
    if (const char* friendly = update::FriendlyName(e)) {
        lua_pushstring(L, friendly);
        lua_setfield(L, -2, "friendly");
    }
}

// Pushes one table that lists products, each followed by its components, and also stores each
// entity under its friendly name, a later entity replacing an earlier one with the same name; a
// null info gives an empty table.
void push_information(lua_State* L, const EKWRELAY_Information* info) {
    lua_newtable(L);
    if (!info) return;
    int next = 1;
    auto add = [&](const EKWRELAY_EntityItem& e, bool product) {
        push_entity(L, e, product);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            return;
        }
        if (const char* friendly = update::FriendlyName(e)) {
            // The entity is copied so that one reference is stored under the friendly name and the
            // other appended to the list.
            lua_pushvalue(L, -1);
            lua_setfield(L, -3, friendly);
        }
        lua_rawseti(L, -2, next++);
    };
    for (uint64_t i = 0; i < info->product_count; ++i) {
        const EKWRELAY_Product& p = info->products[i];
        add(p.item, true);
        for (uint64_t k = 0; k < p.component_count; ++k) add(p.components[k], false);
    }
}

// ------------------------------------------------------------------ call state

struct Option {
    // Event options subscribe event_handler to an event index; Library options set library option
    // id to value.
    enum Kind { Event, Library } kind;
    int id;
    int64_t value;
};

struct Call {
    lua_State* L = nullptr;
    int options_index = 0;  // absolute index of the options table in the body
    EKWRELAY_Context* context = nullptr;
    // Each wide string has its own heap block, so pointers returned by keep stay valid when the
    // vector grows.
    std::vector<std::unique_ptr<std::wstring>> texts;
    EKWRELAY_Product* products = nullptr;
    size_t product_count = 0;
    void* source_block = nullptr;  // sources followed by their proxies
    size_t source_count = 0;
    std::vector<Option> options;
    // 1 runs removeyx after a duplication, 2 runs it with the script's removeyx predicate, and 0
    // or -2 skip it; convert_options sets the value.
    int cleanup_mode = 1;
    std::vector<std::pair<int32_t, int32_t>> wanted;  // class and type for `components`
    EKWRELAY_Information* information = nullptr;
    EKWRELAY_Product* selection = nullptr;  // products followed by their items
    size_t selection_count = 0;

    // Takes ownership of a wide string and returns its buffer, which stays valid until release.
    const wchar_t* keep(std::wstring text) {
        texts.push_back(std::make_unique<std::wstring>(std::move(text)));
        return texts.back()->c_str();
    }

    EKWRELAY_Source* sources() const { return static_cast<EKWRELAY_Source*>(source_block); }

    // Every pointer is cleared after it is freed, because run_protected releases the Call and __gc
    // later runs ~Call, which releases it again; the second pass then does nothing.
    void release() {
        // The data is destroyed before the context that produced it.
        if (information) EKWRELAY_DestroyData(information);
        information = nullptr;
        if (context) {
            EKWRELAY_DestroyContext(context);
            // The semaphore file is unlinked only when there was a context.
            unlink(kSemaphoreFile);
        }
        context = nullptr;
        std::free(products);
        products = nullptr;
        std::free(source_block);
        source_block = nullptr;
        std::free(selection);
        selection = nullptr;
        texts.clear();
    }

    ~Call() { release(); }
};

int call_gc(lua_State* L) {
    // Destroys the Call in place without delete, since Lua owns and frees the userdata's memory.
    static_cast<Call*>(luaL_checkudata(L, 1, kCallMeta))->~Call();
    return 0;
}

// Runs body with the caller's arguments plus the Call userdata as last
// argument, then releases the Call and re-raises any error.
int run_protected(lua_State* L, lua_CFunction body) {
    const int nargs = lua_gettop(L);
    // Room for the Call, the body and a copy of every argument: a C function
    // is only promised LUA_MINSTACK free slots, whatever the caller passed.
    luaL_checkstack(L, nargs + 3, "too many arguments");
    // placement new builds the Call in Lua-owned memory; the metatable's __gc destroys it even if
    // the call never returns normally.
    void* memory = lua_newuserdata(L, sizeof(Call));
    Call* call = new (memory) Call();
    luaL_setmetatable(L, kCallMeta);
    call->L = L;
    lua_pushcfunction(L, body);
    // Copies arguments 1 to nargs and then the userdata at nargs + 1, so the body receives the
    // Call as its last argument.
    for (int i = 1; i <= nargs + 1; ++i) lua_pushvalue(L, i);
    const int rc = lua_pcall(L, nargs + 1, LUA_MULTRET, 0);
    // Releasing here, before returning or re-raising, frees library resources at once instead of
    // at garbage collection.
    call->release();
    if (rc != LUA_OK) return lua_error(L);
    // The results are everything above the arguments and the userdata: with 2 arguments and 3
    // results the top is 6, and 6 - 3 = 3 values are returned.
    return lua_gettop(L) - (nargs + 1);
}

// Takes the Call off the top of a body's stack.
Call* take_call(lua_State* L) {
    // After the pop, the body's argument indexes match the script's own call.
    Call* call = static_cast<Call*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return call;
}

// Runs a body step that may throw std::bad_alloc; the Lua error is raised
// only after the exception is gone.
template <typename F>
void guarded(lua_State* L, const char* no_memory, F&& step) {
    // Only std::bad_alloc is caught; any other exception passes through.
    bool failed = false;
    try {
        step();
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    if (failed) luaL_error(L, "%s", no_memory);
}

// ------------------------------------------------------------------ conversions

void convert_products(lua_State* L, Call* call, int index) {
    // Argument 2 may be a single id string or a list of them; any other type raises.
    const int type = lua_type(L, index);
    size_t count = 0;
    if (type == LUA_TSTRING) count = 1;
    else if (type == LUA_TTABLE) count = lua_rawlen(L, index);
    else luaL_error(L, "expected products");
    // At least one element is allocated, so an empty list still gets a block while product_count
    // stays 0.
    call->products = static_cast<EKWRELAY_Product*>(std::calloc(count ? count : 1, sizeof(EKWRELAY_Product)));
    if (!call->products) luaL_error(L, "can't allocate product");
    call->product_count = count;
    for (size_t i = 0; i < count; ++i) {
        // Entries are read raw from index 1 to lua_rawlen, without metamethods.
        if (type == LUA_TTABLE) lua_rawgeti(L, index, static_cast<int>(i + 1));
        else lua_pushvalue(L, index);
        // Each entry must be a string, since a number is not converted; a parse failure raises
        // with the parser's text.
        if (lua_type(L, -1) != LUA_TSTRING) luaL_error(L, "expected product id string");
        size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        if (const char* error = update::ParseEntity(text, length, &call->products[i].item))
            luaL_error(L, "%s", error);
        lua_pop(L, 1);
    }
}

// Wide copy of the string field `key` of the table on top, or nullptr when
// the field is not a string.
const wchar_t* wide_field(lua_State* L, Call* call, const char* key) {
    // Expects the source or proxy table on top of the stack and leaves the stack as it was.
    lua_getfield(L, -1, key);
    const wchar_t* result = nullptr;
    const char* text = nullptr;
    size_t length = 0;
    // A string with an embedded zero is treated as no string and gives nullptr.
    if (plain_string(L, -1, &text, &length))
        guarded(L, "can't allocate source", [&] { result = call->keep(Widen(text, length)); });
    lua_pop(L, 1);
    return result;
}

void convert_sources(lua_State* L, Call* call, int index) {
    const int type = lua_type(L, index);
    size_t count = 0;
    // Sources are optional: no argument, nil or an empty table leaves source_count at 0.
    if (type == LUA_TNONE || type == LUA_TNIL) return;
    if (type == LUA_TSTRING) count = 1;
    else if (type == LUA_TTABLE) count = lua_rawlen(L, index);
    else luaL_error(L, "expected sources");
    if (count == 0) return;
    // One zero-filled block holds count sources followed by count proxies, so a source without a
    // proxy keeps its zeroed fields.
    call->source_block = std::calloc(count, sizeof(EKWRELAY_Source) + sizeof(EKWRELAY_Proxy));
    if (!call->source_block) luaL_error(L, "can't allocate source");
    call->source_count = count;
    EKWRELAY_Source* sources = call->sources();
    // Proxies begin just after the last source, and proxies[i] belongs to sources[i].
    auto* proxies = reinterpret_cast<EKWRELAY_Proxy*>(sources + count);
    // A single string is the URL of one source that has no proxy.
    if (type == LUA_TSTRING) {
        const char* text = nullptr;
        size_t length = 0;
        if (!plain_string(L, index, &text, &length)) luaL_error(L, "expected sources");
        guarded(L, "can't allocate source", [&] { sources[0].url = call->keep(Widen(text, length)); });
        return;
    }
    // In the table form each entry is a table with a required string url and an optional proxy
    // table.
    for (size_t i = 0; i < count; ++i) {
        lua_rawgeti(L, index, static_cast<int>(i + 1));
        if (!lua_istable(L, -1)) luaL_error(L, "expected sources");
        sources[i].url = wide_field(L, call, "url");
        if (!sources[i].url) luaL_error(L, "expected sources");
        lua_getfield(L, -1, "proxy");
        if (lua_istable(L, -1)) {
            EKWRELAY_Proxy& proxy = proxies[i];
            lua_getfield(L, -1, "type");
            // The proxy type is 1 for any non-zero number, and 0 otherwise.
            proxy.type = (lua_type(L, -1) == LUA_TNUMBER && lua_tonumber(L, -1) != 0) ? 1 : 0;
            lua_pop(L, 1);
            lua_getfield(L, -1, "port");
            const lua_Number port = lua_tonumber(L, -1);
            // A port that is not a number, or lies outside 0 to 65535, becomes -1; a fraction is
            // truncated, so 8080.7 gives 8080.
            proxy.port = (lua_type(L, -1) == LUA_TNUMBER && port >= 0 && port <= 65535)
                             ? static_cast<int32_t>(port)
                             : -1;
            lua_pop(L, 1);
            // Host, user and password are optional and stay nullptr when absent.
            proxy.host = wide_field(L, call, "host");
            proxy.user = wide_field(L, call, "user");
            proxy.password = wide_field(L, call, "password");
            sources[i].proxy = &proxy;
        } else if (!lua_isnil(L, -1)) {
            luaL_error(L, "expected sources");
        }
        // Pops the proxy field and the source entry.
        lua_pop(L, 2);
    }
}

struct LibraryOption {
    const char* name;
    int id;
    bool boolean;
};

// The names accepted in the options table and the library option each one sets; boolean options
// are passed as 0 or 1.
const LibraryOption kLibraryOptions[] = {
    {"maxbandwidth", EKWRELAY_OPT_MAXBANDWIDTH, false}, {"buildpatch", EKWRELAY_OPT_BUILDPATCH, true},
    {"maxmerge", EKWRELAY_OPT_MAXMERGE, false},         {"diffcount", EKWRELAY_OPT_DIFFCOUNT, false},
    {"keepcount", EKWRELAY_OPT_KEEPCOUNT, false},       {"httpslevel", EKWRELAY_OPT_HTTPSLEVEL, false},
    {"dupdigisign", EKWRELAY_OPT_DUPDIGISIGN, true},
};

void add_option(lua_State* L, Call* call, Option option) {
    guarded(L, "not enough memory", [&] { call->options.push_back(option); });
}

// Checks the options table and records what must be applied to the context,
// in the order the table yields the keys.
void convert_options(lua_State* L, Call* call, int index) {
    if (lua_isnoneornil(L, index)) return;
    if (!lua_istable(L, index)) luaL_error(L, "not a table of options");
    // Remembered so that event_handler and the removeyx cleanup can find the script's functions;
    // as a body argument, the table stays at this index.
    call->options_index = index;
    // lua_next needs the previous key on the stack, so each pass pops only the value.
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        // The type is checked before lua_tolstring, because converting a numeric key in place
        // would confuse lua_next.
        if (lua_type(L, -2) != LUA_TSTRING) luaL_error(L, "options must be named");
        size_t key_length = 0;
        const char* key = lua_tolstring(L, -2, &key_length);
        // A key with a zero byte is no option, whatever its first part names.
        if (std::strlen(key) != key_length) luaL_error(L, "%s is not a valid option", key);
        const int type = lua_type(L, -1);
        bool known = false;
        // Relies on fill_event_names having run in luaopen_update, since event_name returns its
        // entries.
        for (int e = 0; e < 6 && !known; ++e) {
            if (std::strcmp(key, event_name(e)) != 0) continue;
            known = true;
            if (type != LUA_TFUNCTION) luaL_error(L, "%s must be a function", key);
            add_option(L, call, {Option::Event, e, 0});
        }
        for (const auto& lib : kLibraryOptions) {
            if (known || std::strcmp(key, lib.name) != 0) continue;
            known = true;
            if (lib.boolean) {
                if (type != LUA_TBOOLEAN) luaL_error(L, "%s must be a boolean", key);
                add_option(L, call, {Option::Library, lib.id, lua_toboolean(L, -1) ? 1 : 0});
            } else {
                const lua_Number v = lua_tonumber(L, -1);
                // Requires a whole number within about ±9.2e18, inside the int64 range, so the
                // cast is defined; NaN fails the floor test.
                if (type != LUA_TNUMBER || v != std::floor(v) || v < -9.2e18 || v > 9.2e18)
                    luaL_error(L, "%s must be a integer", key);
                add_option(L, call, {Option::Library, lib.id, static_cast<int64_t>(v)});
            }
        }
        if (!known && std::strcmp(key, "yx") == 0) {
            known = true;
            if (type != LUA_TBOOLEAN) luaL_error(L, "yx must be boolean");
            // yx = true turns cleanup off whatever came before, while yx = false restores a mode
            // that removeyx set to -2 back to 2, so the outcome does not depend on key order.
            call->cleanup_mode = lua_toboolean(L, -1) ? 0 : std::abs(call->cleanup_mode);
        }
        if (!known && std::strcmp(key, "removeyx") == 0) {
            known = true;
            if (type != LUA_TFUNCTION) luaL_error(L, "removeyx must be a function");
            // Chooses the predicate form, 2, unless yx = true has already turned cleanup off, in
            // which case it records -2.
            call->cleanup_mode = call->cleanup_mode != 0 ? 2 : -2;
        }
        if (!known && std::strcmp(key, "unknown") == 0) {
            known = true;
            if (type != LUA_TFUNCTION) luaL_error(L, "unknown must be a function");
            // Subscribes every event index from 6 up to the library's count; at dispatch those
            // events have no name, so dispatch_event looks up the handler named unknown.
            for (int e = 6; e < EKWRELAY_EVENT_COUNT; ++e) add_option(L, call, {Option::Event, e, 0});
        }
        if (!known) luaL_error(L, "%s is not a valid option", key);
        lua_pop(L, 1);
    }
}

// A number that is a whole 32-bit value; anything else would be cut to
// another class or type.
bool int32_field(lua_State* L, int index, int32_t* out) {
    if (lua_type(L, index) != LUA_TNUMBER) return false;
    const lua_Number v = lua_tonumber(L, index);
    // The negated range test also refuses NaN, and the floor test refuses fractions.
    if (!(v >= INT32_MIN && v <= INT32_MAX) || v != std::floor(v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Argument 5 of `components`: id strings or entity tables.
void convert_wanted(lua_State* L, Call* call, int index) {
    // Only the class and type of each entry are kept; the other fields of an id string are parsed
    // but not used.
    if (lua_isnoneornil(L, index)) return;
    if (!lua_istable(L, index)) luaL_error(L, "expected components");
    const size_t count = lua_rawlen(L, index);
    for (size_t i = 1; i <= count; ++i) {
        lua_rawgeti(L, index, static_cast<int>(i));
        EKWRELAY_EntityItem e{};
        if (lua_type(L, -1) == LUA_TSTRING) {
            size_t length = 0;
            const char* text = lua_tolstring(L, -1, &length);
            if (const char* error = update::ParseEntity(text, length, &e)) luaL_error(L, "%s", error);
        } else if (lua_istable(L, -1)) {
            lua_getfield(L, -1, "klass");
            lua_getfield(L, -2, "type");
            // Both fields are fetched before either is checked, so they sit at -2 and -1.
            if (!int32_field(L, -2, &e.klass) || !int32_field(L, -1, &e.type)) luaL_error(L, "expected components");
            lua_pop(L, 2);
        } else {
            luaL_error(L, "expected components");
        }
        guarded(L, "not enough memory", [&] { call->wanted.emplace_back(e.klass, e.type); });
        lua_pop(L, 1);
    }
}

// ------------------------------------------------------------------ events

struct EventCall {
    int event;
    const EKWRELAY_Progress* progress;
};

// Protected: looks up and calls the script's handler; leaves one result.
int dispatch_event(lua_State* L) {
    // Argument 1 is the options table and argument 2 the EventCall, passed as light userdata.
    const auto* ev = static_cast<const EventCall*>(lua_touserdata(L, 2));
    const char* name = event_name(ev->event);
    lua_getfield(L, 1, name ? name : "unknown");
    // When there is no handler the result is false, which event_handler turns into 1.
    if (!lua_isfunction(L, -1)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_createtable(L, 0, 5);
    lua_pushstring(L, name ? name : "unknown");
    lua_setfield(L, -2, "type");
    if (!name) {
        lua_pushinteger(L, ev->event);
        lua_setfield(L, -2, "index");
    }
    lua_pushnumber(L, static_cast<lua_Number>(ev->progress ? ev->progress->total : 0));
    lua_setfield(L, -2, "total");
    lua_pushnumber(L, static_cast<lua_Number>(ev->progress ? ev->progress->finished : 0));
    lua_setfield(L, -2, "finished");
    if (ev->progress && ev->progress->information) {
        const wchar_t* w = ev->progress->information;
        luaL_Buffer b;
        luaL_buffinit(L, &b);
        // Narrowed as Narrow does, with characters of 128 and above becoming '?', but built in a
        // luaL_Buffer so that no C++ string is alive if Lua raises.
        for (; *w; ++w) luaL_addchar(&b, static_cast<uint32_t>(*w) < 128 ? static_cast<char>(*w) : '?');
        luaL_pushresult(&b);
        lua_setfield(L, -2, "information");
    }
    // An unprotected call is enough here, because dispatch_event itself runs under event_handler's
    // lua_pcall.
    lua_call(L, 1, 1);
    return 1;
}

// Called by the library on this thread, inside EKWRELAY_Duplicate. Answers 0
// when the script's handler returned a true value, else 1.
int event_handler(int event, const EKWRELAY_Progress* progress, void* user) {
    Call* call = static_cast<Call*>(user);
    lua_State* L = call->L;
    // With no options table there is no handler, and with fewer than 4 free stack slots nothing is
    // called; both cases answer 1.
    if (!call->options_index || !lua_checkstack(L, 4)) return 1;
    EventCall ev{event, progress};
    lua_pushcfunction(L, dispatch_event);
    lua_pushvalue(L, call->options_index);
    // ev lives in this C frame and is read only during the pcall below.
    lua_pushlightuserdata(L, &ev);
    int answer = 1;
    // An error is printed instead of raised, so no longjmp crosses the library's frames; false,
    // nil and errors all answer 1.
    if (lua_pcall(L, 2, 1, 0) == LUA_OK) {
        answer = lua_toboolean(L, -1) ? 0 : 1;
    } else {
        const char* message = lua_tostring(L, -1);
        std::fprintf(stderr, "update: %s handler failed: %s\n", event_name(event) ? event_name(event) : "unknown",
                     message ? message : "(no message)");
    }
    // Pops the result or the error message, leaving the stack as it was found.
    lua_pop(L, 1);
    return answer;
}

// ------------------------------------------------------------------ context

// Creates the context for argument 1. On failure pushes nil, code, message
// and returns false.
bool open_context(lua_State* L, Call* call) {
    size_t length = 0;
    // check_repository has already checked argument 1 as a plain string before the body runs.
    const char* path = lua_tolstring(L, 1, &length);
    const wchar_t* wide = nullptr;
    guarded(L, "not enough memory", [&] { wide = call->keep(Widen(path, length)); });
    EKWRELAY_Context* context = nullptr;
    const int rc = EKWRELAY_CreateContext(wide, &context);
    // Failure means a code of 0 or below, or a null context; with no context in the Call, release
    // would not unlink the semaphore file, so it is unlinked here.
    if (rc <= 0 || !context) {
        unlink(kSemaphoreFile);
        lua_pushnil(L);
        push_status(L, rc);
        lua_remove(L, -3);  // push_status's own ok value
        return false;
    }
    call->context = context;
    return true;
}

// Applies the recorded options; on a library refusal pushes nil, code,
// message and returns false.
bool apply_options(lua_State* L, Call* call) {
    // Applied in recorded order, and the first refusal stops the rest; each subscription passes
    // the Call as user data for event_handler.
    for (const Option& option : call->options) {
        const int rc = option.kind == Option::Event
                           ? EKWRELAY_SubscribeEvent(call->context, option.id, event_handler, call)
                           : EKWRELAY_SetOption(call->context, option.id, option.value);
        if (rc <= 0) {
            lua_pushnil(L);
            push_status(L, rc);
            lua_remove(L, -3);
            return false;
        }
    }
    return true;
}

// Data (or nil), code, message.
int push_data_status(lua_State* L, Call* call, int rc) {
    // The data table, or nil, comes first; push_status's own boolean is then removed, leaving
    // data, code and message.
    if (rc > 0) push_information(L, call->information);
    else lua_pushnil(L);
    push_status(L, rc);
    lua_remove(L, -3);
    return 3;
}

void check_repository(lua_State* L) {
    const char* text = nullptr;
    size_t length = 0;
    // luaL_argerror raises, so callers go on only with a valid path.
    if (!plain_string(L, 1, &text, &length)) luaL_argerror(L, 1, "expected repository path");
}

// ------------------------------------------------------------------ removeyx

int collect_names(lua_State* L) {
    // Runs under lua_pcall, so a Lua memory error while the table is built still lets l_removeyx
    // close the directory.
    DIR* dir = static_cast<DIR*>(lua_touserdata(L, 1));
    lua_newtable(L);
    int n = 0;
    // The listing includes . and .., which the length and suffix tests skip later.
    while (const dirent* entry = readdir(dir)) {
        lua_pushstring(L, entry->d_name);
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

bool ends_with(const char* text, size_t length, const char* tail) {
    const size_t n = std::strlen(tail);
    return length >= n && std::memcmp(text + length - n, tail, n) == 0;
}

// Resets server.ini to empty sections and deletes the package zips under packages, except
// _merged.zip files and any the predicate keeps; returns true, or nil and a message.
int l_removeyx(lua_State* L) {
    const char* path = nullptr;
    size_t length = 0;
    if (!plain_string(L, 1, &path, &length)) luaL_argerror(L, 1, "expected repository path");
    const bool has_predicate = !lua_isnoneornil(L, 2);
    if (has_predicate && !lua_isfunction(L, 2)) luaL_argerror(L, 2, "expected function");
    // Fixing the stack at two slots puts the pushed strings at indexes 3 and 4 and the name table
    // at 5.
    lua_settop(L, 2);
    // A path that ends in / gets no second separator: /repo/ gives /repo/server.ini.
    const char* separator = (length > 0 && path[length - 1] == '/') ? "" : "/";
    const char* ini = lua_pushfstring(L, "%s%sserver.ini", path, separator);  // 3
    // Opening for reading only checks that server.ini exists; an empty path is refused without
    // trying.
    std::FILE* file = length > 0 ? std::fopen(ini, "r") : nullptr;
    if (!file) {
        lua_pushnil(L);
        lua_pushfstring(L, "%s is not a repository", path);
        return 2;
    }
    std::fclose(file);
    static const char kEmptyIndex[] = "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n";
    // The index is rewritten before any package is touched, so a failure here deletes nothing.
    file = std::fopen(ini, "w");
    bool written = file && std::fputs(kEmptyIndex, file) >= 0;
    // fclose can report a failed write of buffered data, so its result counts toward written.
    if (file && std::fclose(file) != 0) written = false;
    if (!written) {
        lua_pushnil(L);
        lua_pushfstring(L, "cannot rewrite %s", ini);
        return 2;
    }
    const char* packages = lua_pushfstring(L, "%s%spackages", path, separator);  // 4
    DIR* dir = opendir(packages);
    if (dir) {
        lua_pushcfunction(L, collect_names);
        lua_pushlightuserdata(L, dir);
        const int rc = lua_pcall(L, 1, 1, 0);  // 5: names or error
        // The directory is closed before any error is raised again.
        closedir(dir);
        if (rc != LUA_OK) return lua_error(L);
        const size_t count = lua_rawlen(L, 5);
        for (size_t i = 1; i <= count; ++i) {
            lua_rawgeti(L, 5, static_cast<int>(i));
            size_t name_length = 0;
            const char* name = lua_tolstring(L, -1, &name_length);
            // Only names longer than 10 bytes that end in .zip but not in _merged.zip are
            // candidates, so a.zip is skipped for its length.
            if (name_length > 10 && ends_with(name, name_length, ".zip") &&
                !ends_with(name, name_length, "_merged.zip")) {
                const char* full = lua_pushfstring(L, "%s%s%s", packages, "/", name);
                bool keep = false;
                if (has_predicate) {
                    lua_pushvalue(L, 2);
                    lua_pushvalue(L, -2);
                    // A predicate error reaches the script; when this runs as a duplication
                    // cleanup, that call's pcall drops it.
                    lua_call(L, 1, 1);
                    keep = lua_toboolean(L, -1);
                    lua_pop(L, 1);
                }
                // Failures of unlink are ignored.
                if (!keep) unlink(full);
                lua_pop(L, 1);
            }
            lua_pop(L, 1);
        }
    }
    lua_pushboolean(L, 1);
    return 1;
}

// ------------------------------------------------------------------ duplication

enum class Filter { None, Patterns, PatternsExceptZenta, Components };

// None keeps everything; Patterns keeps class 3 and class 22 type 2213; PatternsExceptZenta also
// drops class 3 type 4; Components keeps exact class and type matches from wanted.
bool keep_component(const Call* call, Filter filter, const EKWRELAY_EntityItem& e) {
    const bool qoru = e.klass == 22 && e.type == 2213;
    switch (filter) {
        case Filter::None: return true;
        case Filter::Patterns: return e.klass == 3 || qoru;
        case Filter::PatternsExceptZenta: return (e.klass == 3 && e.type != 4) || qoru;
        case Filter::Components:
            for (const auto& w : call->wanted) {
                if (w.first == e.klass && w.second == e.type) return true;
            }
            return false;
    }
    return false;
}

// Copies the kept components of the information into call->selection.
int select_components(Call* call, Filter filter) {
    // The block is sized for every product and every component, the most the filter can keep, so
    // the copy never runs out of room.
    const EKWRELAY_Information* info = call->information;
    size_t items = 0;
    for (uint64_t i = 0; i < info->product_count; ++i) items += info->products[i].component_count;
    const size_t size = info->product_count * sizeof(EKWRELAY_Product) + items * sizeof(EKWRELAY_EntityItem);
    // At least one byte is requested, so an empty listing still gets a block.
    call->selection = static_cast<EKWRELAY_Product*>(std::calloc(1, size ? size : 1));
    if (!call->selection) return EKWRELAY_E_NO_MEMORY;
    // Items begin after product_count product slots; kept products are packed at the front, so
    // some slots may stay unused.
    auto* item = reinterpret_cast<EKWRELAY_EntityItem*>(call->selection + info->product_count);
    size_t slot = 0;
    for (uint64_t i = 0; i < info->product_count; ++i) {
        const EKWRELAY_Product& p = info->products[i];
        EKWRELAY_EntityItem* first = item;
        for (uint64_t k = 0; k < p.component_count; ++k) {
            if (keep_component(call, filter, p.components[k])) *item++ = p.components[k];
        }
        // A product with no kept components is left out entirely.
        if (item == first) continue;
        call->selection[slot].item = p.item;
        call->selection[slot].components = first;
        call->selection[slot].component_count = static_cast<uint64_t>(item - first);
        ++slot;
    }
    call->selection_count = slot;
    return EKWRELAY_OK;
}

// Common start of list and the duplications; false when the results are
// already pushed.
bool prepare(lua_State* L, Call* call, bool with_wanted) {
    // Arguments are 1 repository, 2 products, 3 sources, 4 options and 5 wanted components;
    // conversion errors raise, and only context or option failures return results already pushed.
    convert_products(L, call, 2);
    convert_sources(L, call, 3);
    convert_options(L, call, 4);
    if (with_wanted) convert_wanted(L, call, 5);
    return open_context(L, call) && apply_options(L, call);
}

template <Filter filter>
int duplicate_body(lua_State* L) {
    Call* call = take_call(L);
    // When prepare returns false it has already pushed nil, code and message.
    if (!prepare(L, call, filter == Filter::Components)) return 3;
    int rc;
    if (filter == Filter::None) {
        rc = EKWRELAY_Duplicate(call->context, call->products, call->product_count, call->sources(),
                                call->source_count, &call->information);
    } else {
        // The filtered forms list first, copy the kept components into selection, free the
        // listing, and duplicate only the selection.
        rc = EKWRELAY_GetInformation(call->context, call->products, call->product_count, call->sources(),
                                     call->source_count, &call->information);
        if (rc > 0) {
            // A success code with no data counts as a failure.
            rc = call->information ? select_components(call, filter) : static_cast<int>(EKWRELAY_E_FAILED);
            // The listing is freed first, so information can receive the duplication's result.
            if (call->information) EKWRELAY_DestroyData(call->information);
            call->information = nullptr;
        }
        if (rc > 0) {
            rc = EKWRELAY_Duplicate(call->context, call->selection, call->selection_count, call->sources(),
                                    call->source_count, &call->information);
        }
    }
    push_data_status(L, call, rc);
    // Cleanup runs after the results are pushed, whatever the status, and never for components;
    // its errors are dropped, so the three results stay on top.
    if (filter != Filter::Components && (call->cleanup_mode == 1 || call->cleanup_mode == 2)) {
        lua_pushcfunction(L, l_removeyx);
        lua_pushvalue(L, 1);
        int nargs = 1;
        if (call->cleanup_mode == 2) {
            // options_index is set here, because mode 2 can only come from an options table.
            lua_getfield(L, call->options_index, "removeyx");
            ++nargs;
        }
        if (lua_pcall(L, nargs, 0, 0) != LUA_OK) lua_pop(L, 1);
    }
    return 3;
}

// Lists the repository's information without duplicating it and returns data, code and message.
int list_body(lua_State* L) {
    Call* call = take_call(L);
    if (!prepare(L, call, false)) return 3;
    const int rc = EKWRELAY_GetInformation(call->context, call->products, call->product_count, call->sources(),
                                           call->source_count, &call->information);
    return push_data_status(L, call, rc);
}

template <Filter filter>
int l_duplicate(lua_State* L) {
    // The check runs before run_protected, so a bad path raises before any Call exists.
    check_repository(L);
    return run_protected(L, duplicate_body<filter>);
}

int l_list(lua_State* L) {
    check_repository(L);
    return run_protected(L, list_body);
}

// ------------------------------------------------------------------ extract

// The component id of argument 2: a string, or a table whose "extract" field holds it.
void parse_extract_argument(lua_State* L, EKWRELAY_EntityItem* item) {
    // A table from tocomponent or list also works, through its extract field.
    if (lua_istable(L, 2)) lua_getfield(L, 2, "extract");
    else lua_pushvalue(L, 2);
    if (lua_type(L, -1) != LUA_TSTRING) luaL_argerror(L, 2, "expected product id string");
    size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    if (const char* error = update::ParseEntity(text, length, item)) luaL_argerror(L, 2, error);
    lua_pop(L, 1);
}

int extract_body(lua_State* L) {
    Call* call = take_call(L);
    EKWRELAY_EntityItem item{};
    parse_extract_argument(L, &item);
    // The id is parsed again here, because only the arguments and the Call reach the body.
    if (!open_context(L, call)) return 3;
    size_t length = 0;
    const char* destination = lua_tolstring(L, 3, &length);
    const wchar_t* wide = nullptr;
    guarded(L, "not enough memory", [&] { wide = call->keep(Widen(destination, length)); });
    // Returns true or nil, the code and the message.
    return push_status(L, EKWRELAY_ExportComponent(call->context, &item, wide));
}

int l_extract(lua_State* L) {
    check_repository(L);
    EKWRELAY_EntityItem item{};
    // Arguments 2 and 3 are checked before run_protected, so bad input raises before any Call or
    // context exists.
    parse_extract_argument(L, &item);
    const char* text = nullptr;
    size_t length = 0;
    if (!plain_string(L, 3, &text, &length)) luaL_argerror(L, 3, "expected destination directory");
    return run_protected(L, extract_body);
}

// ------------------------------------------------------------------ plain functions

int l_startup(lua_State* L) {
    start_library();
    // Reports the status of the startup that was just attempted.
    return push_status(L, g_ekw_starup_status);
}

int l_shutdown(lua_State* L) { return push_status(L, EKWRELAY_Shutdown()); }

int l_version(lua_State* L) {
    EKWRELAY_LibraryVersion v{};
    const int rc = EKWRELAY_GetVersion(&v);
    if (rc < 1) {
        lua_pushnil(L);
    } else {
        lua_createtable(L, 0, 5);
        lua_pushinteger(L, v.major);
        lua_setfield(L, -2, "major");
        lua_pushinteger(L, v.minor);
        lua_setfield(L, -2, "minor");
        lua_pushinteger(L, v.build);
        lua_setfield(L, -2, "build");
        lua_pushinteger(L, v.revision);
        lua_setfield(L, -2, "revision");
        // The string leaves out the revision.
        lua_pushfstring(L, "%d.%d.%d", v.major, v.minor, v.build);
        lua_setfield(L, -2, "string");
    }
    push_status(L, rc);
    // Removes push_status's boolean, leaving the version table or nil, the code and the message.
    lua_remove(L, -3);
    return 3;
}

void parse_id_argument(lua_State* L, EKWRELAY_EntityItem* item) {
    if (lua_type(L, 1) != LUA_TSTRING) luaL_argerror(L, 1, "expected product id string");
    size_t length = 0;
    const char* text = lua_tolstring(L, 1, &length);
    if (const char* error = update::ParseEntity(text, length, item)) luaL_argerror(L, 1, error);
}

int l_tocomponent(lua_State* L) {
    EKWRELAY_EntityItem item{};
    parse_id_argument(L, &item);
    push_entity(L, item, false);
    return 1;
}

int l_toproduct(lua_State* L) {
    EKWRELAY_EntityItem item{};
    parse_id_argument(L, &item);
    char name[256];
    // Copied into a char buffer so that no std::string is alive when lua_pushstring may raise;
    // names over 255 bytes are cut.
    std::snprintf(name, sizeof name, "%s", update::ProductName(item).c_str());
    lua_pushstring(L, name);
    return 1;
}

int l_ok(lua_State* L) {
    bool ok = false;
    if (lua_type(L, 1) == LUA_TNUMBER) {
        const lua_Number v = lua_tonumber(L, 1);
        // Success codes are positive whole numbers: 1 and 2.0 count as ok, while 0, 1.5, infinity
        // and NaN do not.
        ok = std::isfinite(v) && v == std::floor(v) && v > 0;
    }
    lua_pushboolean(L, ok);
    return 1;
}

int l_get_mode(lua_State* L) {
    lua_pushboolean(L, g_ekw_startup);
    lua_pushinteger(L, g_ekw_mode);
    lua_pushinteger(L, g_ekw_startup_count);
    // Returns six values: the started flag, the mode, the startup count, then true or nil, the
    // code and the message.
    return 3 + push_status(L, g_ekw_starup_status);
}

int l_set_mode(lua_State* L) {
    if (lua_type(L, 1) == LUA_TNUMBER) {
        const lua_Number mode = lua_tonumber(L, 1);
        // Only 0 and 1 set the mode and restart the library; any other value just reports the last
        // startup status.
        if (mode == 0 || mode == 1) {
            g_ekw_mode = static_cast<int>(mode);
            start_library();
        }
    }
    return push_status(L, g_ekw_starup_status);
}

const luaL_Reg kFunctions[] = {
    {"startup", l_startup},
    {"shutdown", l_shutdown},
    {"version", l_version},
    {"tocomponent", l_tocomponent},
    {"toproduct", l_toproduct},
    {"extract", l_extract},
    {"removeyx", l_removeyx},
    {"list", l_list},
    {"everything", l_duplicate<Filter::None>},
    {"patterns", l_duplicate<Filter::Patterns>},
    {"patternsExceptZenta", l_duplicate<Filter::PatternsExceptZenta>},
    {"components", l_duplicate<Filter::Components>},
    {"ok", l_ok},
    {"get_mode", l_get_mode},
    {"set_mode", l_set_mode},
    {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_update(lua_State* L) {
    // Must run before convert_options or event_name can be used.
    fill_event_names();
    // The metatable is created only once; a second open reuses the registry entry, which already
    // has its __gc.
    if (luaL_newmetatable(L, kCallMeta)) {
        lua_pushcfunction(L, call_gc);
        lua_setfield(L, -2, "__gc");
    }
    lua_pop(L, 1);
    luaL_newlib(L, kFunctions);
    return 1;
}
