// The agent's side of the event sockets for the event path's tests: listeners
// on "../event_socket_am" and "../event_socket_ac" of a temporary working
// folder, collecting every frame.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "amcmd_client.h"
#include "cmd_test_util.h"
#include "cmdhandler/cmd_handler_event.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/wait.h"

namespace evtest {

struct Frame {
    std::string socket;  // "am" or "ac"
    QoAmRqHdr hdr;
    std::string body;
    std::string Vm() const { return std::string(hdr.vm_id, strnlen(hdr.vm_id, sizeof(hdr.vm_id))); }
};

// A working folder "<tmp>/work" with the agent's sockets beside it. The
// listeners start only when asked: not starting them is "no agent".
class Agent {
public:
    Agent() { qoam_evt_close_all(); }
    ~Agent()
    {
        qoam_evt_close_all();
        am.Stop();
        ac.Stop();
    }
    std::string Path(const char *name) const { return (dir_.path() / (std::string("event_socket_") + name)).string(); }
    bool Start(amcmd::EventListener &l, const char *name)
    {
        std::string n = name;
        return l.Start(Path(name), [this, n](const amcmd::Event &ev) {
            std::lock_guard<std::mutex> g(mu_);
            frames_.push_back({n, ev.hdr, ev.body});
        });
    }
    bool StartBoth() { return Start(am, "am") && Start(ac, "ac"); }
    std::vector<Frame> Frames()
    {
        std::lock_guard<std::mutex> g(mu_);
        return frames_;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(mu_);
        return frames_.size();
    }
    bool WaitFrames(size_t n, int ms = 5000)
    {
        return tarn_test::WaitFor([&] { return Count() >= n; }, ms);
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(mu_);
        frames_.clear();
    }

    amcmd::EventListener am, ac;

private:
    tarn_test::TempDir dir_;
    // The working folder exists before the switch into it.
    bool made_ = std::filesystem::create_directories(dir_.path() / "work");
    tarn_test::ScopedCwd cwd_{dir_.path() / "work"};
    std::mutex mu_;
    std::vector<Frame> frames_;
};

inline std::string Guest(const QoAm_VmId &g)
{
    return std::string(g, strnlen(g, QOAM_VMID_SIZE));
}

inline void MakeGuest(QoAm_VmId &g, const char *text)
{
    memset(g, 0, QOAM_VMID_SIZE);
    strncpy(g, text, QOAM_VMID_SIZE - 1);
}

} // namespace evtest
