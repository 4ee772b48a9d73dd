// Resident size of the daemon for sequences of large requests, over what it
// holds idle. The daemon (scripts/run-daemon.sh with the end-to-end mapping,
// whose synchronous-scan stand-in answers command 5) runs under the
// child-RSS launcher; each request goes on a connection of its own that the
// client keeps open while the next ones are sent, as an agent may. Counters:
// idle_MiB (the daemon's resident size once it answers), peak_over_idle_MiB
// (its peak over that, for the whole run), after_MiB (its resident size once
// the sequence ended and the connections closed) and budget_MiB (the request
// budget: the peak over idle must stay under it, with the allocator's
// margin). Cases: the default budget and 256 MiB; five 5.2 MiB scan-sync
// bodies of 1-byte paths one after another, twenty of them (a used daemon),
// one of 60 MiB, and five 5.2 MiB configuration bodies (command 2). The
// detection cases configure the host detect-only (the marked file stays) and
// send one scan-sync body that lists one marked file again and again, by a
// one-letter name, one detection and report entry per listing: 5.2 MiB with the 256 MiB budget,
// 12 MiB with the default; errorCode is the report's (255 once its entries
// took what the budget had left) and entries the number it carries.
//
// BM_BackToBack sends code-5 lists of numbers, which the parse takes whole
// and then refuses, so each request is short: one after another as soon as
// the previous answer arrived, each on a connection kept open; with more
// than one client, each client so at once. Counters:
// peak_MiB (the daemon's peak resident size, whole run), sampled_peak_MiB
// (the highest sampled every millisecond during the sequence), between_MiB
// (the highest right after an answer: while no request runs when there is
// one client; with more, others' requests may be running), bound_MiB (idle
// + budget + the margin of a quarter of the budget, at most 64 MiB), within
// (1 when the peak and the level between requests stay within the bound),
// held_after_ms (from the last answer until the resident size is back within
// the margin over idle, the connections still open; the server closes a
// connection idle for 3 s), request_ms (per request of a client) and
// sequence_ms (from the first request sent until the last answer, whichever
// client's).
//
// BM_ManyClients starts many clients at once, each with one code-5 list of
// numbers on a connection of its own, for a few rounds in one daemon: each
// connection thread allocates in a malloc arena of its own, so what an
// arena keeps is multiplied by their number. Counters: peak_over_idle_MiB
// (the highest of the whole run and of the samples), held_first_MiB,
// held_last_MiB and held_max_MiB (over idle after a round, its connection
// threads ended and what was pending returned), bound_over_idle_MiB (budget
// + margin + 12 KiB per client's connection: the peak's bound), margin_MiB
// (what is held's bound), within, and served, refused (errorCode 255) and
// failed (no answer). Its last argument sends lists of 1-byte paths instead
// of numbers: each is parsed, kept while the scan-sync stand-in walks it, and
// answered.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "amcmd_client.h"
#include "bench_daemon_rss.h"
#include "tarn_test/am_config.h"

namespace {

namespace fs = std::filesystem;
const char kHost[] = "0000-0000-0000";


std::string SyncBody(size_t bytes)
{
    return bench_daemon::repeat("{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":3,\"fileLists\":[", "\"a\",", "\"a\"]}", bytes);
}

/* A list of one path, repeated. */
std::string SyncBodyOf(const std::string &path, size_t bytes)
{
    return bench_daemon::repeat("{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":1,\"fileLists\":[",
                                "\"" + path + "\",", "\"" + path + "\"]}", bytes);
}

/* The sample host configuration with every action "pass": detections are
 * reported and the files stay. */
std::string DetectOnlyHost()
{
    return tarn_test::DetectOnly(
        bench_child::slurp(TARN_SOURCE_DIR "/src/Modules/tarn_cmdhandler/samples/e2e_amvmcfg_host.xml"));
}

/* Turns the anti-malware modules on, configures the host detect-only and
 * waits until a list of the marked file is reported with its detection. */
bool DetectOnly(const std::string &sock, const std::string &marked)
{
    amcmd::Reply r;
    const std::string global =
        bench_child::slurp(TARN_SOURCE_DIR "/src/Modules/tarn_cmdhandler/samples/e2e_amgblcfg.xml");
    {
        amcmd::Client c;
        c.SetTimeoutMs(0);
        if (!c.Connect(sock) || !c.Request(1, "", global, r) || r.result != 0)
            return false;
    }
    {
        amcmd::Client c;
        c.SetTimeoutMs(0);
        if (!c.Connect(sock) || !c.Request(2, kHost, DetectOnlyHost(), r) || r.result != 0)
            return false;
    }
    const std::string want = "\"numOfFileInfected\":1,";
    for (int i = 0; i < 1200; ++i) {
        amcmd::Client c;
        c.SetTimeoutMs(0);
        if (c.Connect(sock) && c.Request(5, "", SyncBodyOf(marked, 0), r) && r.body.find(want) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

/* The number after "key": in a report, or -1. */
long ReportNumber(const std::string &report, const std::string &key)
{
    const size_t at = report.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::atol(report.c_str() + at + key.size() + 3);
}

std::string ConfigBody(size_t bytes)
{
    return bench_daemon::repeat("<AmSecurityConfig tenantId=\"3\">\n<AntiMalwareAssignments>\n",
                  "<AntiMalwareAssignment antiMalwareId=\"1\" antiMalwareType=\"0\"/>\n",
                  "</AntiMalwareAssignments></AmSecurityConfig>", bytes);
}

/* Resident KiB of a process, from /proc/<dir>/status; -1 when it is gone. */
long VmRssKib(const std::string &dir)
{
    std::ifstream status(dir + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

/* The largest process that runs with QOA_ROOT=root (the daemon's worker):
 * its /proc folder, and its resident KiB in *kib; "" when none is found. */
std::string DaemonProc(const std::string &root, long *kib)
{
    const std::string want = "QOA_ROOT=" + root;
    std::string best_dir;
    long best = -1;
    DIR *d = opendir("/proc");
    if (!d)
        return "";
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        std::ifstream env(dir + "/environ", std::ios::binary);
        std::string var;
        bool ours = false;
        while (std::getline(env, var, '\0'))
            if (var == want) {
                ours = true;
                break;
            }
        if (!ours)
            continue;
        const long rss = VmRssKib(dir);
        if (rss > best) {
            best = rss;
            best_dir = dir;
        }
    }
    closedir(d);
    if (kib)
        *kib = best;
    return best_dir;
}

/* Resident KiB of the daemon's worker; -1 when none is found. */
long DaemonRssKib(const std::string &root)
{
    long kib = -1;
    DaemonProc(root, &kib);
    return kib;
}

/* The end-to-end mapping, with the command channel's budget set when not 0. */
std::string Mapping(const std::string &dir, int budget_mb)
{
    if (budget_mb == 0)
        return TARN_BUILD_DIR "/lib/e2e/feature_set_mapping.cfg";
    std::string xml = bench_child::slurp(TARN_SOURCE_DIR "/platform/mapping/e2e_feature_set_mapping.xml");
    const std::string from = "id=\"0x00132000\" args=\"\"";
    const size_t at = xml.find(from);
    if (at == std::string::npos)
        return "";
    xml.replace(at, from.size(), "id=\"0x00132000\" args=\"ipc_mem_budget_mb=" + std::to_string(budget_mb) + "\"");
    std::ofstream(dir + "/mapping.xml") << xml;
    const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 " TARN_BUILD_DIR "/bin/tarn_content_tool encrypt " + dir +
                            "/mapping.xml " + dir + "/mapping.cfg";
    return system(cmd.c_str()) == 0 ? dir + "/mapping.cfg" : "";
}

struct Run {
    long idle_kib = -1, peak_kib = -1, after_kib = -1;
    int failed = 0;
    long error_code = -1, entries = -1;
};

/* Command 5 with a list of one marked file, repeated to fill the body. */
constexpr int32_t kDetections = 105;

/* Runs the daemon on a fresh root and sends `count` bodies of command
 * `code`, one after another, each on a connection kept open until the end.
 * kDetections: `bytes` of a list of a marked file, after the detect-only
 * configuration. */
Run Sequence(int budget_mb, int32_t code, std::string body, size_t bytes, int count)
{
    char tmpl[] = "/tmp/tarn-cmd-rss-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    fs::create_directories(root + "/var/opt/qo_agent/guests/" + kHost);
    Run run;
    const std::string mapping = Mapping(root, budget_mb);
    if (mapping.empty()) {
        fs::remove_all(root);
        return run;
    }
    setenv("TARN_MAPPING_CFG", mapping.c_str(), 1);
    setenv("TARN_PATTERNS", TARN_SOURCE_DIR "/src/Modules/tarn_scanctrl/binding/tests/fixtures/engine", 1);
    std::thread daemon = bench_daemon::start(root, &run.peak_kib);
    const std::string sock = root + "/var/opt/qo_agent/am/am_cmd_socket";
    amcmd::Reply r;
    bench_daemon::wait_commands(root, 600);
    if (code == kDetections) {
        /* Named from the daemon's working folder: the shortest listing,
         * the most entries per body byte. */
        std::ofstream(root + "/var/opt/qo_agent/am/m") << "head ZENTA-TEST-SIGNATURE tail\n";
        if (!DetectOnly(sock, "m"))
            ++run.failed;
        body = SyncBodyOf("m", bytes);
        code = 5;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    run.idle_kib = DaemonRssKib(root);
    std::vector<std::unique_ptr<amcmd::Client>> open;
    for (int k = 0; k < count; ++k) {
        open.push_back(std::make_unique<amcmd::Client>());
        amcmd::Client &c = *open.back();
        c.SetTimeoutMs(0);
        if (!c.Connect(sock) || !c.Request(code, kHost, body, r) || r.result != 0)
            ++run.failed;
        run.error_code = ReportNumber(r.body, "errorCode");
        run.entries = ReportNumber(r.body, "numOfFileInfected");
    }
    open.clear();
    /* The connection threads end; what stays is what the daemon keeps. */
    std::this_thread::sleep_for(std::chrono::seconds(4));
    run.after_kib = DaemonRssKib(root);
    amcmd::Client c;
    if (c.Connect(sock))
        c.Request(33, "", "", r);
    daemon.join();
    unsetenv("TARN_MAPPING_CFG");
    unsetenv("TARN_PATTERNS");
    fs::remove_all(root);
    return run;
}

void BM_RequestSequence(benchmark::State &state)
{
    const int budget_mb = static_cast<int>(state.range(0));
    const int32_t code = static_cast<int32_t>(state.range(1));
    const size_t bytes = static_cast<size_t>(state.range(2)) * 1024 * 1024 / 10;
    const int count = static_cast<int>(state.range(3));
    const std::string body = code == 5 ? SyncBody(bytes) : code == 2 ? ConfigBody(bytes) : std::string();
    state.SetLabel(std::string(code == 5 ? "scan-sync" : code == 2 ? "configuration" : "detections") + " x" +
                   std::to_string(count));
    Run run;
    for (auto _ : state)
        run = Sequence(budget_mb, code, body, bytes, count);
    if (run.peak_kib < 0 || run.idle_kib < 0) {
        state.SkipWithError("the daemon did not run to its end");
        return;
    }
    state.counters["budget_MiB"] = budget_mb ? budget_mb : 3072;
    state.counters["body_MiB"] = static_cast<double>(code == kDetections ? bytes : body.size()) / 1048576.0;
    state.counters["idle_MiB"] = run.idle_kib / 1024.0;
    state.counters["peak_over_idle_MiB"] = (run.peak_kib - run.idle_kib) / 1024.0;
    state.counters["after_MiB"] = run.after_kib / 1024.0;
    state.counters["failed"] = run.failed;
    if (code == kDetections) {
        state.counters["errorCode"] = static_cast<double>(run.error_code);
        state.counters["entries"] = static_cast<double>(run.entries);
    }
}

/* Code 5 with a list of numbers: the scan-sync parse makes the whole JSON
 * tree (its peak, about 41 to 45 bytes per body byte with the body) and then
 * refuses the list at its first entry, which is not a path; so a request
 * takes its whole charge and ends as soon as the tree is made and freed,
 * within a second where fresh memory comes fast: faster than the gap between
 * two returns of memory to the system. */
std::string NumbersBody(size_t bytes)
{
    return bench_daemon::repeat("{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":3,\"fileLists\":[", "1,", "1]}",
                                bytes);
}

/* The highest resident size of a process, sampled every millisecond. */
class RssSampler {
public:
    explicit RssSampler(std::string dir) : dir_(std::move(dir)), thread_([this] { Loop(); }) {}
    ~RssSampler()
    {
        stop_ = true;
        thread_.join();
    }
    long PeakKib() const { return peak_.load(); }

private:
    void Loop()
    {
        while (!stop_) {
            const long kib = VmRssKib(dir_);
            if (kib > peak_)
                peak_ = kib;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::string dir_;
    std::atomic<long> peak_{-1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct BackToBack {
    long idle_kib = -1, peak_kib = -1, sampled_peak_kib = -1, between_kib = -1, held_kib = -1;
    double request_ms = 0, held_after_ms = 0, sequence_ms = 0;
    int failed = 0;
};

/* The margin the command channel's README allows beside the budget, what
 * requests freed since the last return of memory to the system: a quarter of
 * the budget (0: the default, 3 GiB), at most 64 MiB. */
long MarginKib(int budget_mb)
{
    return std::min(static_cast<long>(budget_mb ? budget_mb : 3072) * 1024 / 4, 64l * 1024);
}

/* Runs the daemon with a budget of budget_mb; each of `clients` clients at
 * once sends `count` bodies of code 5, each on a connection of its own kept
 * open, the next as soon as the previous answer arrived. Samples the
 * daemon's resident size throughout, right after each answer, and then, the
 * connections still open, until it is back within the margin over idle (at
 * most 5 s). */
BackToBack BackToBackSequence(int budget_mb, const std::string &body, int count, int clients)
{
    char tmpl[] = "/tmp/tarn-cmd-rss-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    fs::create_directories(root + "/var/opt/qo_agent/guests/" + kHost);
    BackToBack run;
    const std::string mapping = Mapping(root, budget_mb);
    if (mapping.empty()) {
        fs::remove_all(root);
        return run;
    }
    setenv("TARN_MAPPING_CFG", mapping.c_str(), 1);
    std::thread daemon = bench_daemon::start(root, &run.peak_kib);
    const std::string sock = root + "/var/opt/qo_agent/am/am_cmd_socket";
    amcmd::Reply r;
    bench_daemon::wait_commands(root, 600);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string proc = DaemonProc(root, &run.idle_kib);
    {
        RssSampler sampler(proc);
        std::vector<std::unique_ptr<amcmd::Client>> open(static_cast<size_t>(count) * clients);
        std::atomic<int> failed{0};
        std::atomic<long> between_kib{-1};
        const auto start = std::chrono::steady_clock::now();
        auto send = [&](int client) {
            amcmd::Reply reply;
            for (int k = 0; k < count; ++k) {
                auto &slot = open[static_cast<size_t>(client) * count + k];
                slot = std::make_unique<amcmd::Client>();
                slot->SetTimeoutMs(0);
                if (!slot->Connect(sock) || !slot->Request(5, kHost, body, reply) || reply.result != 0)
                    ++failed;
                const long kib = VmRssKib(proc);
                for (long seen = between_kib.load(); kib > seen && !between_kib.compare_exchange_weak(seen, kib);) {
                }
            }
        };
        {
            std::vector<std::thread> senders;
            for (int i = 0; i < clients; ++i)
                senders.emplace_back(send, i);
            for (auto &t : senders)
                t.join();
        }
        run.failed = failed;
        run.between_kib = between_kib;
        const auto answered = std::chrono::steady_clock::now();
        run.sequence_ms = std::chrono::duration<double, std::milli>(answered - start).count();
        run.request_ms = run.sequence_ms / count;
        for (int i = 0; i < 100; ++i) {
            run.held_kib = VmRssKib(proc);
            if (run.held_kib <= run.idle_kib + MarginKib(budget_mb))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        run.held_after_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - answered).count();
        run.sampled_peak_kib = sampler.PeakKib();
    }
    amcmd::Client c;
    if (c.Connect(sock))
        c.Request(33, "", "", r);
    daemon.join();
    unsetenv("TARN_MAPPING_CFG");
    fs::remove_all(root);
    return run;
}

/* The peak and the level between requests against what the README promises:
 * idle + budget + margin. */
void BM_BackToBack(benchmark::State &state)
{
    const int budget_mb = static_cast<int>(state.range(0));
    const size_t bytes = static_cast<size_t>(state.range(1)) * 1024 * 1024 / 10;
    const int count = static_cast<int>(state.range(2));
    const int clients = static_cast<int>(state.range(3));
    const std::string body = NumbersBody(bytes);
    state.SetLabel("numbers x" + std::to_string(count) +
                   (clients > 1 ? ", " + std::to_string(clients) + " clients" : ""));
    BackToBack run;
    for (auto _ : state)
        run = BackToBackSequence(budget_mb, body, count, clients);
    if (run.peak_kib < 0 || run.idle_kib < 0) {
        state.SkipWithError("the daemon did not run to its end");
        return;
    }
    const long budget_kib = static_cast<long>(budget_mb ? budget_mb : 3072) << 10;
    const long bound_kib = run.idle_kib + budget_kib + MarginKib(budget_mb);
    state.counters["body_MiB"] = static_cast<double>(body.size()) / 1048576.0;
    state.counters["idle_MiB"] = run.idle_kib / 1024.0;
    state.counters["bound_MiB"] = bound_kib / 1024.0;
    state.counters["peak_MiB"] = run.peak_kib / 1024.0;
    state.counters["sampled_peak_MiB"] = run.sampled_peak_kib / 1024.0;
    state.counters["between_MiB"] = run.between_kib / 1024.0;
    state.counters["held_MiB"] = run.held_kib / 1024.0;
    state.counters["held_after_ms"] = run.held_after_ms;
    state.counters["request_ms"] = run.request_ms;
    state.counters["sequence_ms"] = run.sequence_ms;
    state.counters["within"] = run.peak_kib <= bound_kib && run.between_kib <= bound_kib ? 1 : 0;
    state.counters["failed"] = run.failed;
}

/* A number from /proc/<dir>/status ("Threads:", "VmRSS:"); -1 when the
 * process is gone. */
long StatusNumber(const std::string &dir, const std::string &key)
{
    std::ifstream status(dir + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

struct ManyClients {
    long idle_kib = -1, peak_kib = -1, sampled_peak_kib = -1;
    std::vector<long> held_kib; /* after each round, every client gone */
    int served = 0, refused = 0, failed = 0;
};

/* Runs the daemon with a budget of budget_mb and sends `rounds` rounds of
 * `clients` clients at once, each with one code-5 body on a connection of
 * its own (code 5 always answers 0: errorCode 254 once its list was parsed
 * and refused, 255 when the budget refused it). After each round, once
 * every client closed and the daemon's connection threads ended, the
 * resident size it holds: what its allocator kept of what the requests
 * freed. */
ManyClients ManyClientsSequence(int budget_mb, const std::string &body, int clients, int rounds)
{
    char tmpl[] = "/tmp/tarn-cmd-rss-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    fs::create_directories(root + "/var/opt/qo_agent/guests/" + kHost);
    ManyClients run;
    const std::string mapping = Mapping(root, budget_mb);
    if (mapping.empty()) {
        fs::remove_all(root);
        return run;
    }
    setenv("TARN_MAPPING_CFG", mapping.c_str(), 1);
    std::thread daemon = bench_daemon::start(root, &run.peak_kib);
    const std::string sock = root + "/var/opt/qo_agent/am/am_cmd_socket";
    bench_daemon::wait_commands(root, 600);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string proc = DaemonProc(root, &run.idle_kib);
    const long idle_threads = StatusNumber(proc, "Threads:");
    {
        RssSampler sampler(proc);
        for (int round = 0; round < rounds; ++round) {
            std::atomic<int> served{0}, refused{0}, failed{0}, ready{0};
            std::atomic<bool> go{false};
            std::vector<std::thread> senders;
            for (int i = 0; i < clients; ++i)
                senders.emplace_back([&] {
                    /* Connected only once all are ready: the server cuts a
                     * connection whose header takes over 3 s to come, which
                     * making 230 threads may take on a slow build. */
                    ++ready;
                    while (!go)
                        std::this_thread::yield();
                    amcmd::Client c;
                    c.SetTimeoutMs(0);
                    amcmd::Reply r;
                    if (!c.Connect(sock) || !c.Request(5, kHost, body, r) || r.result != 0)
                        ++failed;
                    else if (ReportNumber(r.body, "errorCode") == 255)
                        ++refused;
                    else
                        ++served;
                });
            while (ready < clients)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            go = true;
            for (auto &t : senders)
                t.join();
            run.served += served;
            run.refused += refused;
            run.failed += failed;
            /* The connection threads end; the server returns what is
             * pending once none is open, at most once a second. */
            for (int i = 0; i < 400 && StatusNumber(proc, "Threads:") > idle_threads; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            run.held_kib.push_back(StatusNumber(proc, "VmRSS:"));
        }
        run.sampled_peak_kib = sampler.PeakKib();
    }
    amcmd::Client c;
    amcmd::Reply r;
    if (c.Connect(sock))
        c.Request(33, "", "", r);
    daemon.join();
    unsetenv("TARN_MAPPING_CFG");
    fs::remove_all(root);
    return run;
}

/* What each open connection takes beside the requests: its thread's stack
 * pages and its share of the malloc arenas (8 to 11 KiB measured with 230
 * connections waiting for a header or dropping a refused body). */
constexpr long kConnectionKib = 12;

/* Many clients at once against what the README promises: the peak within
 * idle + budget + margin + the connections, and what is held once they left
 * within the margin over idle, round after round. */
void BM_ManyClients(benchmark::State &state)
{
    const int budget_mb = static_cast<int>(state.range(0));
    const size_t bytes = static_cast<size_t>(state.range(1)) * 1024 * 1024 / 10;
    const int clients = static_cast<int>(state.range(2));
    const int rounds = static_cast<int>(state.range(3));
    const bool paths = state.range(4) != 0;
    const std::string body = paths ? SyncBody(bytes) : NumbersBody(bytes);
    state.SetLabel(std::string(paths ? "paths, " : "numbers, ") + std::to_string(clients) + " clients x" +
                   std::to_string(rounds));
    ManyClients run;
    for (auto _ : state)
        run = ManyClientsSequence(budget_mb, body, clients, rounds);
    if (run.peak_kib < 0 || run.idle_kib < 0 || run.held_kib.empty()) {
        state.SkipWithError("the daemon did not run to its end");
        return;
    }
    const long budget_kib = static_cast<long>(budget_mb ? budget_mb : 3072) << 10;
    const long peak_kib = std::max(run.peak_kib, run.sampled_peak_kib);
    const long held_max_kib = *std::max_element(run.held_kib.begin(), run.held_kib.end());
    const long bound_kib = budget_kib + MarginKib(budget_mb) + clients * kConnectionKib;
    state.counters["body_MiB"] = static_cast<double>(body.size()) / 1048576.0;
    state.counters["idle_MiB"] = run.idle_kib / 1024.0;
    state.counters["bound_over_idle_MiB"] = bound_kib / 1024.0;
    state.counters["margin_MiB"] = MarginKib(budget_mb) / 1024.0;
    state.counters["peak_over_idle_MiB"] = (peak_kib - run.idle_kib) / 1024.0;
    state.counters["held_first_MiB"] = (run.held_kib.front() - run.idle_kib) / 1024.0;
    state.counters["held_last_MiB"] = (run.held_kib.back() - run.idle_kib) / 1024.0;
    state.counters["held_max_MiB"] = (held_max_kib - run.idle_kib) / 1024.0;
    state.counters["served"] = run.served;
    state.counters["refused"] = run.refused;
    state.counters["failed"] = run.failed;
    state.counters["within"] =
        peak_kib - run.idle_kib <= bound_kib && held_max_kib - run.idle_kib <= MarginKib(budget_mb) ? 1 : 0;
}

} // namespace

// budget MiB (0: the default), command code (kDetections: a marked file's
// list), body size in tenths of MiB, count
void Cases(benchmark::internal::Benchmark *b)
{
    for (int budget : {256, 0}) {
        b->Args({budget, 5, 52, 5});
        b->Args({budget, 5, 52, 20});
        b->Args({budget, 2, 52, 5});
    }
    b->Args({0, 5, 600, 1});
    b->Args({256, kDetections, 52, 1});
    b->Args({0, kDetections, 120, 1});
}

BENCHMARK(BM_RequestSequence)->Apply(Cases)->Iterations(1)->Unit(benchmark::kMillisecond);
// budget MiB (0: the default), body size in tenths of MiB, count per
// client, clients. The second case is the first scaled down sixteen times,
// for a machine on which a request of 5.2 MiB takes longer than the gap
// between two returns of memory; the next three what that small budget
// costs a sequence, beside 64 MiB and the default budget; then many clients
// at once: with the small budget, requests near the whole budget (48 times
// their size), served one at a time, and requests of which three fit at
// once; with 64 MiB, requests of which four, and thirteen, fit at once.
BENCHMARK(BM_BackToBack)
    ->Args({256, 52, 5, 1})
    ->Args({16, 3, 10, 1})
    ->Args({16, 3, 20, 1})
    ->Args({64, 3, 20, 1})
    ->Args({0, 3, 20, 1})
    ->Args({16, 3, 3, 8})
    ->Args({16, 3, 2, 16})
    ->Args({16, 1, 6, 8})
    ->Args({16, 1, 4, 16})
    ->Args({64, 3, 6, 8})
    ->Args({64, 3, 4, 16})
    ->Args({64, 1, 8, 16})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// budget MiB, body size in tenths of MiB, clients, rounds, paths (1) or
// numbers (0): 230 clients at once, three rounds in one daemon; with 16 MiB
// three bodies of 0.1 MiB fit at once, one of 0.3 MiB; with 256 MiB five.
BENCHMARK(BM_ManyClients)
    ->Args({16, 1, 230, 3, 0})
    ->Args({256, 10, 230, 3, 0})
    ->Args({16, 3, 230, 3, 0})
    ->Args({16, 3, 230, 3, 1})
    ->Args({16, 3, 1, 3, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    return bench_child::main(argc, argv);
}
