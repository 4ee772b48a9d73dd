// libFuzzer: extraction of damaged archives. Whatever the archive holds,
// nothing may be written outside the destination folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <wx/log.h>

#include "QoaCore/Unzip.h"

namespace fs = std::filesystem;

namespace {
// Temporary folder made once in LLVMFuzzerInitialize. The zip file and the out tree are created
// under it on every run.
std::string g_dir;
// Callback passed to Unzip, which gives it a target path. Any target not under g_dir/out/dest/
// aborts. Returning true accepts the entry.
bool Accept(void*, const wxZipEntry*, const wxString& target)
{
    const std::string t(target.utf8_str());
    if (t.rfind(g_dir + "/out/dest/", 0) != 0)
        std::abort();
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char tmpl[] = "/tmp/unzip_fuzz.XXXXXX";
    if (!mkdtemp(tmpl))
        std::abort();
    g_dir = tmpl;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static wxLogNull quiet;
    // Entry names straight to the path rule as well.
    if (size < 512) {
        // Inputs under 512 bytes are also used directly as an entry name. The built path must be
        // empty, or lie under base with no ".." component in the middle or at the end.
        const std::string base = g_dir + "/out/dest";
        fs::create_directories(base);
        const std::string name(reinterpret_cast<const char*>(data), size);
        const wxString t = QoaCore::UnzipTargetPath(wxString::FromUTF8(base), wxString::FromUTF8(name));
        const std::string target(t.utf8_str());
        if (!target.empty() && (target.rfind(base + "/", 0) != 0 || target.find("/../") != std::string::npos ||
                                (target.size() >= 3 && target.compare(target.size() - 3, 3, "/..") == 0)))
            std::abort();
    }
    const std::string zip = g_dir + "/in.zip";
    std::ofstream(zip, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    std::error_code ec;
    // The out tree is removed before each run. Afterwards, anything beside dest was therefore
    // written by this run's Unzip call.
    fs::remove_all(g_dir + "/out", ec);
    fs::create_directories(g_dir + "/out/dest");
    QoaCore::Unzip(wxString::FromUTF8(zip), wxString::FromUTF8(g_dir + "/out/dest"), Accept, nullptr);
    // Only dest may be left in out. Any other name there means an entry was written outside the
    // destination.
    for (const auto& e : fs::directory_iterator(g_dir + "/out"))
        if (e.path().filename() != "dest")
            std::abort();
    return 0;
}
