// Shared by the benchmarks that measure the daemon's resident size: bodies
// made of one repeated item, the daemon started through the run script under
// the child-RSS launcher, and the wait until it takes commands. The including
// target defines TARN_SOURCE_DIR and TARN_BUILD_DIR.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "amcmd_client.h"
#include "bench_child_rss.h"

namespace bench_daemon {

// head, then as many items as fit in `bytes` with the tail, then the tail.
inline std::string repeat(const std::string &head, const std::string &item, const std::string &tail, size_t bytes)
{
    std::string s = head;
    s.reserve(bytes + tail.size() + item.size());
    while (s.size() + item.size() + tail.size() <= bytes)
        s += item;
    return s + tail;
}

// Runs the daemon on `root` until it stops; *peak_kib gets its peak resident
// size in KiB (-1 on failure) when the thread ends.
inline std::thread start(const std::string &root, long *peak_kib)
{
    return std::thread([root, peak_kib] {
        *peak_kib = bench_child::run_child(root + "/rss", {"/bin/bash", TARN_SOURCE_DIR "/scripts/run-daemon.sh",
                                                          TARN_BUILD_DIR, root});
    });
}

// Waits, in steps of 50 ms, until the daemon on `root` answers command 10.
inline bool wait_commands(const std::string &root, int tries)
{
    const std::string sock = root + "/var/opt/qo_agent/am/am_cmd_socket";
    for (int i = 0; i < tries; ++i) {
        amcmd::Client c;
        amcmd::Reply r;
        if (c.Connect(sock) && c.Request(10, "", "", r) && r.result == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace bench_daemon
