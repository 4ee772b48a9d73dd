// Lua side of the domain store: the "SLB.Dom" class and the package searcher
// that reads modules from ZIP archives.
#include <cmath>
#include <memory>
#include <string>

#include <lua.hpp>
#include <wx/log.h>
#include <wx/tokenzr.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include "QoaCore/Dom.h"

namespace QoaCore {

namespace {

const char* const kDomClass = "SLB.Dom";

CDom* CheckDom(lua_State* L)
{
    auto** p = static_cast<CDom**>(luaL_checkudata(L, 1, kDomClass));
    if (!*p)
        luaL_error(L, "domain object is gone");
    return *p;
}

// The whole Lua string: a zero byte inside must not cut the name short and
// reach the variable named by its first part.
std::string CheckName(lua_State* L)
{
    size_t len = 0;
    const char* name = luaL_checklstring(L, 2, &len);
    return std::string(name, len);
}

int DomGet(lua_State* L)
{
    CDom* dom = CheckDom(L);
    auto v = dom->GetValue(CheckName(L));
    if (!v) {
        lua_pushnil(L);
    } else if (auto* s = std::get_if<std::string>(&*v)) {
        lua_pushlstring(L, s->data(), s->size());
    } else if (auto* b = std::get_if<bool>(&*v)) {
        lua_pushboolean(L, *b);
    } else {
        lua_pushnumber(L, static_cast<lua_Number>(std::get<int64_t>(*v)));
    }
    return 1;
}

int DomSet(lua_State* L)
{
    CDom* dom = CheckDom(L);
    luaL_checkstring(L, 2);
    const int type = lua_type(L, 3);
    if (type != LUA_TBOOLEAN && type != LUA_TNUMBER && type != LUA_TSTRING && type != LUA_TNIL && type != LUA_TNONE)
        return luaL_argerror(L, 3, "string, number, boolean or nil expected");
    // Whole numbers inside the exact range of a double stay numbers; other
    // numbers are stored as their text, made here while no C++ object lives.
    const lua_Number n = lua_tonumber(L, 3);
    const bool whole = type == LUA_TNUMBER && std::floor(n) == n && std::fabs(n) <= 9007199254740992.0;
    size_t len = 0;
    const char* text = type == LUA_TSTRING || (type == LUA_TNUMBER && !whole) ? lua_tolstring(L, 3, &len) : nullptr;
    const std::string name = CheckName(L);
    if (type == LUA_TBOOLEAN)
        dom->Set(name, static_cast<bool>(lua_toboolean(L, 3)));
    else if (whole)
        dom->Set(name, static_cast<int64_t>(n));
    else if (text)
        dom->Set(name, std::string(text, len));
    else
        dom->Remove(name);
    return 0;
}

int DomExists(lua_State* L)
{
    CDom* dom = CheckDom(L);
    const bool exists = dom->Exists(CheckName(L));
    lua_pushboolean(L, exists);
    return 1;
}

int DomRemove(lua_State* L)
{
    CDom* dom = CheckDom(L);
    const bool removed = dom->Remove(CheckName(L));
    lua_pushboolean(L, removed);
    return 1;
}

int DomToString(lua_State* L)
{
    CheckDom(L);
    lua_pushstring(L, kDomClass);
    return 1;
}

const luaL_Reg kDomMethods[] = {
    {"Get", DomGet}, {"Set", DomSet}, {"Exists", DomExists}, {"Remove", DomRemove}, {nullptr, nullptr}};

// Reads one entry of a ZIP archive whose name is one of `wanted`.
bool ReadFromZip(const wxString& archive, const std::string& wanted1, const std::string& wanted2,
                 std::string& foundName, std::string& content)
{
    // A listed archive may be gone; that is a miss, not an error to log.
    wxLogNull quiet;
    wxFFileInputStream file(archive);
    if (!file.IsOk())
        return false;
    wxZipInputStream zip(file);
    std::unique_ptr<wxZipEntry> entry;
    while (entry.reset(zip.GetNextEntry()), entry) {
        if (entry->IsDir())
            continue;
        std::string name(entry->GetName(wxPATH_UNIX).utf8_str());
        if (name != wanted1 && name != wanted2)
            continue;
        content.clear();
        char buf[16384];
        while (true) {
            zip.Read(buf, sizeof buf);
            size_t got = zip.LastRead();
            if (got == 0)
                break;
            content.append(buf, got);
        }
        if (zip.GetLastError() != wxSTREAM_EOF && zip.GetLastError() != wxSTREAM_NO_ERROR)
            return false;
        foundName = name;
        return true;
    }
    return false;
}

// Looks for the module in the archives. Leaves on the Lua stack either the
// loader and the archive path (returns 2), a text of misses (returns 1), or
// an error message (returns -1). No C++ object may be alive when Lua raises
// an error (it unwinds with longjmp), so the caller raises it.
int SearchArchives(lua_State* L, CDom* dom, const char* modname)
{
    std::string base = modname;
    for (char& c : base)
        if (c == '.')
            c = '/';
    const std::string asFile = base + ".lua";
    const std::string asPackage = base + "/init.lua";

    std::string misses;
    wxStringTokenizer archives(dom->GetWxString("app.lua.zippath"), ";", wxTOKEN_STRTOK);
    while (archives.HasMoreTokens()) {
        const std::string archive(archives.GetNextToken().utf8_str());
        std::string found, content;
        if (ReadFromZip(wxString::FromUTF8(archive), asFile, asPackage, found, content)) {
            const std::string chunkName = "@" + archive + ":" + found;
            if (luaL_loadbuffer(L, content.data(), content.size(), chunkName.c_str()) != LUA_OK) {
                const std::string msg = std::string("error loading module '") + modname + "' from archive '" +
                                        archive + "':\n\t" + lua_tostring(L, -1);
                lua_pop(L, 1);
                lua_pushlstring(L, msg.data(), msg.size());
                return -1;
            }
            lua_pushlstring(L, archive.data(), archive.size());
            return 2;
        }
        misses += "\n\tno entry '" + asFile + "' in archive '" + archive + "'";
    }
    lua_pushlstring(L, misses.data(), misses.size());
    return 1;
}

int ZipSearcher(lua_State* L)
{
    const char* modname = luaL_checkstring(L, 1);
    auto* dom = static_cast<CDom*>(lua_touserdata(L, lua_upvalueindex(1)));
    const int n = SearchArchives(L, dom, modname);
    if (n < 0)
        return lua_error(L);
    return n;
}

} // namespace

void CDom::PushLua(lua_State* L)
{
    auto** p = static_cast<CDom**>(lua_newuserdata(L, sizeof(CDom*)));
    *p = this;
    if (luaL_newmetatable(L, kDomClass)) {
        lua_newtable(L);
        luaL_setfuncs(L, kDomMethods, 0);
        lua_setfield(L, -2, "__index");
        lua_pushcfunction(L, DomToString);
        lua_setfield(L, -2, "__tostring");
    }
    lua_setmetatable(L, -2);
}

void CDom::RegisterLoader(lua_State* L)
{
    // package.searchers gets the archive searcher after the file searchers,
    // so files on the search paths take precedence over archived copies.
    lua_getglobal(L, "package");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_getfield(L, -1, "searchers");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 2);
        return;
    }
    const int n = static_cast<int>(lua_rawlen(L, -1));
    lua_pushlightuserdata(L, this);
    lua_pushcclosure(L, ZipSearcher, 1);
    lua_rawseti(L, -2, n + 1);
    lua_pop(L, 2);
}

} // namespace QoaCore
