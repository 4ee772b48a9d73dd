// Peak resident size of the daemon per byte of a command-2 body made of many
// small elements. The daemon (scripts/run-daemon.sh, default mapping) runs
// under the child-RSS launcher; the benchmark sends the body, then the stop
// command, and reads the daemon's peak. Cases: the sample host document alone
// (what the daemon holds anyway), the items of every list of the guest
// document, bare and with an identifier (the scan profile is the element
// with the most attributes), directory lists with long paths (text), 10-byte
// unknown elements, and several clients sending large bodies at once (what
// the request budget bounds), and scan-sync requests (command 5) whose JSON
// file list holds many short paths. Counters: peak_MiB, body_MiB, peak_per_byte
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
#include "bench_daemon_rss.h"

namespace {

namespace fs = std::filesystem;
const char kHost[] = "0000-0000-0000";
long g_idle_kib = 0;


// The bodies: a head, one item repeated up to the size, a tail. Kind 0 is the
// sample host document alone; the others are list items of the guest
// document, bare and with an identifier, and 10-byte unknown elements.
struct Kind {
    const char *name;
    const char *head;
    const char *item;
    const char *tail;
    int32_t code = 2;
};
const Kind kKinds[] = {
    {"sample", nullptr, nullptr, nullptr},
    {"assignments", "<AntiMalwareAssignments>\n",
     "<AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"0\"/>\n", "</AntiMalwareAssignments>"},
    {"unknown 10-byte", "", "<a b=\"1\"/>", ""},
    {"profiles id", "<AntiMalwares>", "<AntiMalware id=\"1\"/>", "</AntiMalwares>"},
    {"profiles bare", "<AntiMalwares>", "<AntiMalware/>", "</AntiMalwares>"},
    {"assignments bare", "<AntiMalwareAssignments>", "<AntiMalwareAssignment/>", "</AntiMalwareAssignments>"},
    {"schedules bare", "<Schedules>", "<Schedule/>", "</Schedules>"},
    {"schedules id", "<Schedules>", "<Schedule id=\"1\"/>", "</Schedules>"},
    {"file lists bare", "<ScanFileLists>", "<ScanFileList/>", "</ScanFileLists>"},
    {"file lists id", "<ScanFileLists>", "<ScanFileList id=\"1\"/>", "</ScanFileLists>"},
    {"extension lists bare", "<ScanFileExtLists>", "<ScanFileExtList/>", "</ScanFileExtLists>"},
    {"extension lists id", "<ScanFileExtLists>", "<ScanFileExtList id=\"1\"/>", "</ScanFileExtLists>"},
    {"directory lists bare", "<ScanDirectoryLists>", "<ScanDirectoryList/>", "</ScanDirectoryLists>"},
    {"directory lists id", "<ScanDirectoryLists>", "<ScanDirectoryList id=\"1\"/>", "</ScanDirectoryLists>"},
    {"cache policies bare", "<ScanCachePolicys>", "<ScanCachePolicy/>", "</ScanCachePolicys>"},
    {"cache policies id", "<ScanCachePolicys>", "<ScanCachePolicy id=\"1\"/>", "</ScanCachePolicys>"},
    {"command-line exceptions", "<BehaviorMonitoringSetting><CmdLineExceptions>", "<CmdLineException/>",
     "</CmdLineExceptions></BehaviorMonitoringSetting>"},
    {"exclusion certificates", "<AMCertExclusion><AMExclusionCerts>", "<AMExclusionCert/>",
     "</AMExclusionCerts></AMCertExclusion>"},
    // Text-heavy: directory lists of 100-byte paths (the items text is held twice).
    {"directory lists text", "<ScanDirectoryLists>",
     "<ScanDirectoryList id=\"1\" name=\"d\" items=\"/home/user/projects/directory/with/a/rather/long/path/"
     "name/that/goes/on/and/on/to/the/end\"/>",
     "</ScanDirectoryLists>"},
    // Command 5: a JSON request whose file list holds 1-byte paths.
    {"scan-sync paths", "{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":3,\"fileLists\":[", "\"a\",", "\"a\"]}", 5},
};
constexpr int kKindCount = static_cast<int>(sizeof kKinds / sizeof kKinds[0]);

std::string Body(int kind, size_t bytes)
{
    const Kind &k = kKinds[kind];
    if (!k.item)
        return bench_child::slurp(TARN_SAMPLES_DIR "/amvmcfg_host.xml");
    if (k.code != 2)
        return bench_daemon::repeat(k.head, k.item, k.tail, bytes);
    const std::string root = "<AmSecurityConfig tenantId=\"3\">\n";
    return bench_daemon::repeat(root + k.head, k.item, std::string(k.tail) + "</AmSecurityConfig>", bytes);
}

/* Runs the daemon on a fresh root, sends `clients` bodies of command `code`
 * at once and the stop command; the daemon's peak in KiB (-1 on failure). */
long DaemonPeak(int32_t code, const std::string &body, int clients, int &failed)
{
    char tmpl[] = "/tmp/tarn-cmd2-rss-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    fs::create_directories(root + "/var/opt/qo_agent/guests/" + kHost);
    long kib = -1;
    std::thread daemon = bench_daemon::start(root, &kib);
    const std::string sock = root + "/var/opt/qo_agent/am/am_cmd_socket";
    amcmd::Reply r;
    bench_daemon::wait_commands(root, 300);
    failed = 0;
    std::vector<std::thread> senders;
    std::vector<int> results(clients, -100);
    for (int k = 0; k < clients; ++k)
        senders.emplace_back([&, k] {
            amcmd::Client c;
            amcmd::Reply rr;
            if (c.Connect(sock) && c.Request(code, kHost, body, rr))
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
    if (kind < 0 || kind >= kKindCount) {
        state.SkipWithError("no such body");
        return;
    }
    state.SetLabel(kKinds[kind].name);
    const std::string body = Body(kind, bytes);
    long kib = -1;
    int failed = 0;
    for (auto _ : state)
        kib = DaemonPeak(kKinds[kind].code, body, clients, failed);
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

// kind (an index of kKinds), MiB, clients
void Cases(benchmark::internal::Benchmark *b)
{
    b->Args({0, 0, 1})->Args({1, 48, 1})->Args({2, 48, 1});
    for (int k = 3; k < kKindCount; ++k)
        b->Args({k, 16, 1});
    b->Args({1, 48, 8});
}

BENCHMARK(BM_Command2Peak)->Apply(Cases)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    return bench_child::main(argc, argv);
}
