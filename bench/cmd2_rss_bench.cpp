// Peak resident size of the daemon per byte of a command-2 body made of many
// small elements. The daemon (scripts/run-daemon.sh, default mapping) runs
// under the child-RSS launcher; the benchmark sends the body, then the stop
// command, and reads the daemon's peak. Cases: the sample host document alone
// (what the daemon holds anyway), list items of the guest document (small
// bound elements, and the profile element with the most attributes), 10-byte
// unknown elements, and several clients sending large bodies at once (what
// the request budget bounds). Counters: peak_MiB, body_MiB, peak_per_byte
// (the whole peak over the body) and over_idle_per_byte (the peak above the
// idle daemon's, over the body; needs the idle case in the same run).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "amcmd_client.h"
#include "bench_child_rss.h"

namespace {

namespace fs = std::filesystem;
const char kHost[] = "0000-0000-0000";
long g_idle_kib = 0;

std::string Repeat(const std::string &head, const std::string &item, const std::string &tail, size_t bytes)
{
    std::string s = head;
    s.reserve(bytes + tail.size() + item.size());
    while (s.size() + item.size() + tail.size() <= bytes)
        s += item;
    return s + tail;
}

std::string Body(int kind, size_t bytes)
{
    const std::string root = "<AmSecurityConfig tenantId=\"3\">\n";
    switch (kind) {
    case 1:
        return Repeat(root + "<AntiMalwareAssignments>\n",
                      "<AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"0\"/>\n",
                      "</AntiMalwareAssignments></AmSecurityConfig>", bytes);
    case 2:
        return Repeat(root, "<a b=\"1\"/>", "</AmSecurityConfig>", bytes);
    case 3:
        return Repeat(root + "<AntiMalwares>", "<AntiMalware id=\"1\"/>", "</AntiMalwares></AmSecurityConfig>",
                      bytes);
    case 4:
        return Repeat(root + "<AntiMalwares>", "<AntiMalware/>", "</AntiMalwares></AmSecurityConfig>", bytes);
    default:
        return bench_child::slurp(TARN_SAMPLES_DIR "/amvmcfg_host.xml");
    }
}

/* Runs the daemon on a fresh root, sends `clients` command-2 bodies at once
 * and the stop command; the daemon's peak in KiB (-1 on failure). */
long DaemonPeak(const std::string &body, int clients, int &failed)
{
    char tmpl[] = "/tmp/tarn-cmd2-rss-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    fs::create_directories(root + "/var/opt/qo_agent/guests/" + kHost);
    long kib = -1;
    std::thread daemon([&] {
        kib = bench_child::run_child(root + "/rss", {"/bin/bash", TARN_SOURCE_DIR "/scripts/run-daemon.sh",
                                                     TARN_BUILD_DIR, root});
    });
    const std::string sock = root + "/var/opt/qo_agent/am/am_cmd_socket";
    amcmd::Reply r;
    for (int i = 0; i < 300; ++i) {
        amcmd::Client c;
        if (c.Connect(sock) && c.Request(10, "", "", r) && r.result == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    failed = 0;
    std::vector<std::thread> senders;
    std::vector<int> results(clients, -100);
    for (int k = 0; k < clients; ++k)
        senders.emplace_back([&, k] {
            amcmd::Client c;
            amcmd::Reply rr;
            if (c.Connect(sock) && c.Request(2, kHost, body, rr))
                results[k] = rr.result;
        });
    for (std::thread &t : senders)
        t.join();
    for (int v : results)
        failed += v != 0;
    amcmd::Client c;
    if (c.Connect(sock))
        c.Request(33, "", "", r);
    daemon.join();
    fs::remove_all(root);
    return kib;
}

void BM_Command2Peak(benchmark::State &state)
{
    const int kind = static_cast<int>(state.range(0));
    const size_t bytes = static_cast<size_t>(state.range(1)) << 20;
    const int clients = static_cast<int>(state.range(2));
    const std::string body = Body(kind, bytes);
    long kib = -1;
    int failed = 0;
    for (auto _ : state)
        kib = DaemonPeak(body, clients, failed);
    if (kib < 0) {
        state.SkipWithError("the daemon did not run to its end");
        return;
    }
    if (kind == 0)
        g_idle_kib = kib;
    const double body_bytes = static_cast<double>(body.size()) * clients;
    state.counters["peak_MiB"] = kib / 1024.0;
    state.counters["body_MiB"] = body_bytes / 1048576.0;
    state.counters["failed"] = failed;
    if (kind != 0) {
        state.counters["peak_per_byte"] = kib * 1024.0 / body_bytes;
        if (g_idle_kib > 0)
            state.counters["over_idle_per_byte"] = (kib - g_idle_kib) * 1024.0 / body_bytes;
    }
}

} // namespace

// kind (0 sample, 1 assignments, 2 10-byte elements, 3 profiles, 4 bare
// profiles: the most object per body byte), MiB, clients
BENCHMARK(BM_Command2Peak)
    ->Args({0, 0, 1})
    ->Args({1, 48, 1})
    ->Args({2, 48, 1})
    ->Args({3, 16, 1})
    ->Args({4, 16, 1})
    ->Args({1, 48, 8})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    return bench_child::main(argc, argv);
}
