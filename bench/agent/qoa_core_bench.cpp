/*
 * Google Benchmark timings for three core paths: requiring a module from a ZIP archive listed in
 * app.lua.zippath, unpacking a package with Unzip, and reading the DOM from Lua. Each benchmark
 * builds its data once, outside the timed loop. The archives live in a temporary folder that is
 * removed when the benchmark returns.
 */
#include <benchmark/benchmark.h>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>

#include <lua.hpp>
#include <wx/init.h>
#include <wx/log.h>

#include "QoaCore/Dom.h"
#include "QoaCore/LuaInterpreter.h"
#include "QoaCore/Unzip.h"
#include "zipwriter.h"

using namespace QoaCore;

namespace {

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

struct TempDir {
    TempDir()
    {
        char tmpl[] = "/tmp/qoa_bench.XXXXXX";
        // mkdtemp replaces the X's with a unique name and creates the folder.
        path = ::mkdtemp(tmpl);
    }
    // FTW_DEPTH removes a folder's contents before the folder itself, and FTW_PHYS removes
    // symbolic links instead of following them.
    ~TempDir() { ::nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS); }
    std::string path;
};

std::string Body(size_t n)
{
    std::string s;
    while (s.size() < n)
        s += "local x = 'some Lua code of a module' -- padding\n";
    // Whole padding lines are appended until n is reached, then the text is cut to exactly n
    // bytes.
    s.resize(n);
    return s;
}

// require of the last module of an archive of `entries` modules.
void BM_RequireFromArchive(benchmark::State& state)
{
    TempDir dir;
    std::vector<qoatest::ZipItem> items;
    const int entries = static_cast<int>(state.range(0));
    for (int i = 0; i < entries; ++i)
        items.push_back({"mod" + std::to_string(i) + ".lua", Body(2000) + "\nreturn " + std::to_string(i), true});
    const std::string archive = dir.path + "/a.qoe";
    qoatest::WriteZip(archive, items);
    std::unique_ptr<CDom> dom(CDom::New());
    dom->Set("app.lua.zippath", archive);
    CLuaInterpreter lua(false, "bench", false);
    dom->RegisterLoader(lua.L());
    lua.SetPackagePaths(dir.path, "", "");
    // Clearing package.loaded makes each run load the module again instead of returning the cached
    // value. The last module is the one timed, for example "mod199" for 200 entries.
    const std::string code = "package.loaded['mod" + std::to_string(entries - 1) + "'] = nil; return require('mod" +
                             std::to_string(entries - 1) + "')";
    for (auto _ : state) {
        std::istringstream in(code);
        if (lua.RunScript(in, 0, 1, "req", nullptr) != 0)
            state.SkipWithError("require failed");
        // Popping the script's returned value keeps the Lua stack from growing across runs.
        lua_pop(lua.L(), 1);
    }
}
BENCHMARK(BM_RequireFromArchive)->Arg(10)->Arg(200);

bool Accept(void*, const wxZipEntry*, const wxString&) { return true; }

// Extraction of a package of 100 deflated files of 16 KiB.
void BM_UnzipPackage(benchmark::State& state)
{
    TempDir dir;
    std::vector<qoatest::ZipItem> items;
    for (int i = 0; i < 100; ++i)
        items.push_back({"lib/file" + std::to_string(i) + ".lua", Body(16384), true});
    const std::string archive = dir.path + "/p.qop";
    qoatest::WriteZip(archive, items);
    const std::string dest = dir.path + "/dest";
    ::mkdir(dest.c_str(), 0755);
    for (auto _ : state) {
        if (!Unzip(archive, dest, Accept, nullptr))
            state.SkipWithError("unzip failed");
    }
    // Each run counts 100 files of 16384 bytes, 1638400 bytes in all.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 100 * 16384);
}
BENCHMARK(BM_UnzipPackage)->Unit(benchmark::kMillisecond);

void BM_DomGetFromLua(benchmark::State& state)
{
    std::unique_ptr<CDom> dom(CDom::New());
    for (int i = 0; i < 100; ++i)
        dom->Set("app.var" + std::to_string(i), "value" + std::to_string(i));
    CLuaInterpreter lua(false, "bench", false);
    dom->PushLua(lua.L());
    lua_setglobal(lua.L(), "dom");
    const std::string code = "local n = 0; for i = 1, 1000 do if dom:Get('app.var50') then n = n + 1 end end; return n";
    for (auto _ : state) {
        std::istringstream in(code);
        lua.RunScript(in, 0, 1, "get", nullptr);
        lua_pop(lua.L(), 1);
    }
    // Each run performs 1000 reads from the DOM.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_DomGetFromLua);

} // namespace

int main(int argc, char** argv)
{
    wxInitializer framework;
    // wx logging is turned off so its messages don't mix with the benchmark output.
    wxLog::EnableLogging(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
