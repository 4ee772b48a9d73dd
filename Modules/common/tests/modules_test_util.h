// Helpers of the module-loading tests: the enciphered mapping in the current
// folder and a module root linking this build's modules.
#ifndef MODULES_TEST_UTIL_H
#define MODULES_TEST_UTIL_H

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tarn_content_mgr.h"
#include "tarn_test/events.h"
#include "tarn_test/files.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/temp_dir.h"

#include <sys/stat.h>

namespace modtest {

// Enciphers `xml` into "feature_set_mapping.cfg" of the current folder, as
// the build does for the shipped mapping; mode 0644 whatever the umask, as
// the daemon reads no mapping that group or others may write.
inline bool WriteMapping(const std::string &xml)
{
    std::vector<unsigned char> out(xml.size() + 32);
    int outLen = 0;
    if (!ContentMgr::GetInstance()->EncryptContentAES256GCM(reinterpret_cast<const unsigned char *>(xml.data()),
                                                            static_cast<int>(xml.size()), out.data(), outLen))
        return false;
    tarn_test::WriteFile("feature_set_mapping.cfg", std::string(out.begin(), out.begin() + outLen));
    return chmod("feature_set_mapping.cfg", 0644) == 0;
}

#ifdef TARN_BUILD_LIB_DIR
// A root folder for QOA_ROOT whose library folder links the given modules of
// this build (by default those the module manager tests load). It must exist before anything asks for a path, so test programs
// make it in a global object.
class ModuleRoot {
public:
    explicit ModuleRoot(const std::vector<std::string> &files = {"libtarn_dispatcher.so", "libtarn_cmdhandler.so",
                                                                 "libtarn_probe_a.so", "libtarn_probe_b.so",
                                                                 "libtarn_probe_c.so", "libtarn_probe_noentry.so"})
    {
        lib_ = root_.path() / "opt/qo_agent/lib";
        work_ = root_.path() / "var/opt/qo_agent/am";
        /* As an installation's, whatever the umask: the manager loads no
         * module from a folder others may write. */
        if (!tarn_test::MakeFolders(lib_.string()) || !tarn_test::MakeFolders(work_.string()))
            abort();
        for (const std::string &file : files)
            std::filesystem::create_symlink(std::filesystem::path(TARN_BUILD_LIB_DIR) / file, lib_ / file);
        setenv("QOA_ROOT", root_.str().c_str(), 1);
    }
    std::string Lib(const std::string &file) const { return (lib_ / file).string(); }
    std::string Work() const { return work_.string(); }

private:
    tarn_test::TempDir root_;
    std::filesystem::path lib_, work_;
};
#endif

} // namespace modtest

#endif
