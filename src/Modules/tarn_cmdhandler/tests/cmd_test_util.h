// Helpers of the command channel's tests: a module root with this build's
// shared objects, the command server run in a thread, and small builders.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "amcmd_client.h"
#include "cmdhandler/cmd_handler.h"
#include "modules_test_util.h"
#include "tarn_feature_mgr.h"
#include "tarn_module_mgr.h"
#include "tarn_test/files.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/wait.h"

namespace cmdtest {

struct Mod {
    std::string feature, file;
    uint32_t id;
    std::string args;
};

inline std::string Hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof(b), "0x%08x", v);
    return b;
}

// Writes the mapping into the current folder and loads the modules.
inline bool LoadModules(const std::vector<Mod> &mods)
{
    /* One element per feature, holding its modules in order. */
    std::vector<std::string> features;
    for (const Mod &m : mods)
        if (std::find(features.begin(), features.end(), m.feature) == features.end())
            features.push_back(m.feature);
    std::string xml = "<Mapping><Platform platform=\"0\">";
    for (const std::string &f : features) {
        xml += "<Feature name=\"" + f + "\">";
        for (const Mod &m : mods)
            if (m.feature == f)
                xml += "<Module name=\"" + m.file + "\" id=\"" + Hex(m.id) + "\" args=\"" + m.args + "\"/>";
        xml += "</Feature>";
    }
    xml += "</Platform></Mapping>";
    FeatureMgr::GetInstance()->ClearFeatureSetMap();
    FeatureMgr::GetInstance()->ClearModuleInfoMap();
    FeatureMgr::GetInstance()->Init(0, false);
    return modtest::WriteMapping(xml) && FeatureMgr::GetInstance()->LoadFeatureSetMappingFile() &&
           ModuleMgr::GetInstance()->Init() && ModuleMgr::GetInstance()->InitAllModules() &&
           ModuleMgr::GetInstance()->StartAllModules();
}

inline void UnloadModules()
{
    ModuleMgr::GetInstance()->StopAllModules();
    ModuleMgr::GetInstance()->ReleaseAllModules();
    ModuleMgr::GetInstance()->CleanUpModuleInstanceMap();
    FeatureMgr::GetInstance()->ClearFeatureSetMap();
    FeatureMgr::GetInstance()->ClearModuleInfoMap();
}

// Runs the command server of this process in a thread, in the current folder.
class Server {
public:
    explicit Server(cmd_handler_options opts = cmd_handler_options())
    {
        cmd_handler_current_options() = opts;
        cmd_handler_set_stop(0);
        unlink(QOAM_CMD_SOCKET_NAME);
        thread_ = std::thread([] { am_cmd_handler(); });
        ready_ = tarn_test::WaitFor([] { return tarn_test::FileExists(QOAM_CMD_SOCKET_NAME); }) && WaitForListening();
    }
    ~Server() { Stop(); }
    bool Ready() const { return ready_; }
    void Stop()
    {
        if (!thread_.joinable())
            return;
        cmd_handler_set_stop(1);
        thread_.join();
        cmd_handler_set_stop(0);
    }
    std::string Path() const { return (std::filesystem::current_path() / QOAM_CMD_SOCKET_NAME).string(); }

private:
    /* The socket file appears at bind, before listen: ready once a probe
     * connection is accepted and served to its end (so its connection
     * thread is gone from the register when the test starts). */
    bool WaitForListening()
    {
        amcmd::Client probe;
        if (!tarn_test::WaitFor([&] { return probe.Connect(Path()); }))
            return false;
        probe.SetTimeoutMs(30000);
        shutdown(probe.Fd(), SHUT_WR);
        char c;
        return recv(probe.Fd(), &c, 1, 0) == 0;
    }

    std::thread thread_;
    bool ready_ = false;
};

inline QoAmRqHdr Header(int32_t code, uint32_t seq, uint32_t len, const char *vm = "")
{
    QoAmRqHdr h;
    memset(&h, 0, sizeof(h));
    h.version = 1;
    h.seq = seq;
    h.code = code;
    strncpy(h.vm_id, vm, sizeof(h.vm_id) - 1);
    h.data_len = len;
    return h;
}

inline std::string Bytes(const void *p, size_t n)
{
    return std::string(static_cast<const char *>(p), n);
}

template <typename T> std::string Le(T v)
{
    return Bytes(&v, sizeof(v));
}

struct Out {
    int result = 0;
    std::string text;
    std::string bin;
};

// Runs one request through the dispatch, the body handed as the server
// hands it (one more byte, a NUL).
inline Out RunCmd(int32_t code, const std::string &vm, const std::string &body)
{
    QoAmRqHdr h = Header(code, 1, static_cast<uint32_t>(body.size()), vm.c_str());
    std::vector<char> buf(body.begin(), body.end());
    buf.push_back('\0');
    Out o;
    void *bin = nullptr;
    uint32_t bin_len = 0;
    o.result = do_rq(&h, body.empty() ? nullptr : buf.data(), static_cast<uint32_t>(body.size()), o.text, &bin,
                     &bin_len);
    if (bin)
        o.bin.assign(static_cast<char *>(bin), bin_len);
    free(bin);
    return o;
}

} // namespace cmdtest
