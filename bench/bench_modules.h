// Loads modules of this build the way the daemon does, for the benchmarks
// that route events into them: a QOA_ROOT under /tmp (also made the working
// folder) whose library folder links the shared objects, an encrypted
// feature mapping naming the modules, then init and start.
#ifndef BENCH_MODULES_H
#define BENCH_MODULES_H

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tarn_content_mgr.h"
#include "tarn_feature_mgr.h"
#include "tarn_module_mgr.h"

namespace benchmod {

struct Mod {
    std::string file, id, args; // id in the mapping's hexadecimal form
};

// Returns the root, or an empty path when a step failed. `also` names more
// shared objects to link (modules open them by name).
inline std::filesystem::path LoadModules(const std::vector<Mod> &mods, const std::vector<std::string> &also = {})
{
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/tarn-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return {};
    const fs::path root = tmpl;
    const fs::path lib = root / "opt/qo_agent/lib";
    fs::create_directories(lib);
    std::vector<std::string> links = also;
    for (const Mod &m : mods)
        links.push_back(m.file);
    for (const std::string &f : links)
        fs::create_symlink(fs::path(TARN_BUILD_LIB_DIR) / f, lib / f);
    setenv("QOA_ROOT", root.c_str(), 1);
    fs::current_path(root);

    std::string xml = "<M><P><F name=\"CORE\">";
    for (const Mod &m : mods)
        xml += "<X name=\"" + m.file + "\" id=\"" + m.id + "\"" + (m.args.empty() ? "" : " args=\"" + m.args + "\"") +
               "/>";
    xml += "</F></P></M>";
    std::vector<unsigned char> enc(xml.size() + 32);
    int encLen = 0;
    if (!ContentMgr::GetInstance()->EncryptContentAES256GCM(reinterpret_cast<const unsigned char *>(xml.data()),
                                                            static_cast<int>(xml.size()), enc.data(), encLen))
        return {};
    FILE *f = fopen(FeatureMgr::FeatureCfg, "wb");
    if (!f)
        return {};
    fwrite(enc.data(), 1, size_t(encLen), f);
    fclose(f);
    if (!FeatureMgr::GetInstance()->LoadFeatureSetMappingFile() || !ModuleMgr::GetInstance()->Init() ||
        !ModuleMgr::GetInstance()->InitAllModules() || !ModuleMgr::GetInstance()->StartAllModules())
        return {};
    return root;
}

inline void UnloadModules(const std::filesystem::path &root)
{
    ModuleMgr::GetInstance()->StopAllModules();
    ModuleMgr::GetInstance()->CleanUpModuleInstanceMap();
    std::filesystem::current_path("/");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

} // namespace benchmod

#endif
