// Synchronous scan requests per second through the module router into the
// scan control module, with 1 and 1,000 guests configured, beside (same
// files, same threads): reading and SHA-256-hashing each file, the floor;
// the engine binding's scan called directly on a file plug-in; and, when
// present, libclamav's cl_scandesc with the same literals. The summary at
// the end gives each case's time per file over the floor's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench_modules.h"
#include "bench_medians.h"
#include "scan_bench_files.h"
#include "scanctrl_am_config.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_am_engine_scan.h"
#include "scanctrl_module_test_util.h"
#include "tarn_event_ids.h"
#include "tarn_log.h"

namespace {

namespace fs = std::filesystem;
using scanbench::kFiles;

struct World {
    fs::path root;
    std::vector<std::string> paths;
    const EVP_MD *sha256 = nullptr;
    // The binding's own engine for the direct calls (this program's copy).
    scanctrl_am_engine_manager_t *manager = nullptr;
    scanctrl_am_config_info *info = nullptr;
    scanctrl_am_engine_t *engine = nullptr;
    std::mutex guests_mu;
    int guests = 0;
};

World g_world;

int Deliver(tarn_event_t *ev)
{
    void *r = nullptr;
    uint64_t n = 0;
    int rc = ModuleMgr::GetInstance()->HandleEvent(ev, &r, &n);
    if (r && r != ev->result)
        free(r);
    tarn_event_release(ev);
    return rc;
}

std::string GuestName(int i)
{
    return "bench-guest-" + std::to_string(i);
}

// Guests are only ever added: the cases run with growing counts. False when
// more are configured already.
bool EnsureGuests(int n)
{
    std::lock_guard<std::mutex> g(g_world.guests_mu);
    if (g_world.guests > n)
        return false;
    for (; g_world.guests < n; ++g_world.guests) {
        tarn_vm_config *v = sctest::Guest(GuestName(g_world.guests).c_str());
        if (Deliver(sctest::Event(TARN_EVENT_DISPATCHER_VM_CONFIG, v, sctest::FreeGuest)) != 0) {
            fprintf(stderr, "guest assignment failed\n");
            abort();
        }
    }
    return true;
}

bool SetUp()
{
    World &w = g_world;
    // The pelk module is opened by name from the module's folder.
    w.root = benchmod::LoadModules({{"libtarn_dispatcher.so", "119000", ""}, {"libtarn_scanctrl.so", "47D000", ""}},
                                   {"libtarn_pelk.so"});
    if (w.root.empty())
        return false;
    // Patterns are read from the working folder, the root.
    scanbench::WritePatterns();
    w.paths = scanbench::WriteFiles(w.root.string(), scanbench::MakeContents());
    w.sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    w.manager = am_engine_manager_new(0, nullptr);
    w.info = am_config_info_new(tarn_event_new_am_config());
    w.engine = am_engine_new(w.manager, w.info);
    if (!w.sha256 || !w.engine)
        return false;
    return Deliver(sctest::Event(TARN_EVENT_DISPATCHER_GLOBAL_CONFIG, sctest::Global(0), sctest::FreeGlobal)) == 0;
}

void TearDown()
{
    World &w = g_world;
    am_engine_manager_delete(w.manager);
    am_config_info_delete(w.info);
    EVP_MD_free(const_cast<EVP_MD *>(w.sha256));
    benchmod::UnloadModules(w.root);
}

// Each thread walks its own stride of the file set.
template <typename Fn> void Walk(benchmark::State &state, Fn fn)
{
    int i = int(state.thread_index());
    int64_t detections = 0;
    for (auto _ : state) {
        detections += fn(g_world.paths[size_t(i % kFiles)], i);
        i += int(state.threads());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["detections"] = benchmark::Counter(double(detections), benchmark::Counter::kAvgThreads);
}

void ReadAndHash(benchmark::State &state)
{
    Walk(state, [](const std::string &path, int) {
        unsigned char buf[scanbench::kSize];
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        int fd = open(path.c_str(), O_RDONLY);
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, g_world.sha256, nullptr);
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            EVP_DigestUpdate(ctx, buf, size_t(n));
        EVP_DigestFinal_ex(ctx, md, &len);
        EVP_MD_CTX_free(ctx);
        close(fd);
        benchmark::DoNotOptimize(md);
        return 0;
    });
}

void EngineDirect(benchmark::State &state)
{
    Walk(state, [](const std::string &path, int) {
        XQIOPlugIn *io = zenta_testio_file_open(path.c_str(), 0);
        tarn_scan_result *r = tarn_event_new_scan_result();
        r->target = strdup(path.c_str());
        r->option = 1;
        r->active_action_enable = 1;
        r->rule_detection_level = -100;
        r->rule_level = 2;
        r->prevention_level = 1;
        am_engine_scanfile_local(io, g_world.engine, nullptr, r);
        const bool found = r->virus_found == TARN_SCAN_VIRUS;
        tarn_event_free_scan_result(r);
        zenta_testio_file_close(io);
        return found;
    });
}

void Module(benchmark::State &state)
{
    const int guests = int(state.range(0));
    if (!EnsureGuests(guests)) {
        state.SkipWithError("more guests configured than this case wants (run in registration order)");
        return;
    }
    Walk(state, [guests](const std::string &path, int i) {
        XQIOPlugIn *io = zenta_testio_file_open(path.c_str(), 0);
        tarn_scan_request *req =
            sctest::Request(GuestName(i % guests).c_str(), path, TARN_PROFILE_TYPE_REALTIME);
        req->ioplugin = io;
        tarn_event_t *ev = sctest::ScanEvent(req, TARN_EVENT_SCANENGINE_SCAN_SYNC_1);
        void *r = nullptr;
        uint64_t n = 0;
        ModuleMgr::GetInstance()->HandleEvent(ev, &r, &n);
        const bool found = sctest::Read(ev).virus_found == TARN_SCAN_VIRUS;
        tarn_event_release(ev);
        zenta_testio_file_close(io);
        return found;
    });
}

#define THREADS Threads(1)->Threads(8)->Threads(32)->UseRealTime()
BENCHMARK(ReadAndHash)->THREADS;
BENCHMARK(EngineDirect)->THREADS;
BENCHMARK(Module)->ArgName("guests")->Arg(1)->THREADS;
BENCHMARK(Module)->ArgName("guests")->Arg(1000)->THREADS;

#ifdef TARN_BENCH_CLAMAV
void ClamAV(benchmark::State &state)
{
    static scanbench::ClamEngine clam;
    cl_scan_options opts {};
    Walk(state, [&opts](const std::string &path, int) {
        int fd = open(path.c_str(), O_RDONLY);
        const char *name = nullptr;
        unsigned long scanned = 0;
        const bool found = cl_scandesc(fd, nullptr, &name, &scanned, clam.engine, &opts) == CL_VIRUS;
        close(fd);
        return found;
    });
}
BENCHMARK(ClamAV)->THREADS;
#endif

// Prints the usual table, then each case's time per file over the floor's
// at the same thread count (medians when repeated).
class RatioReporter : public benchmedians::Reporter {
    void Summary(const benchmedians::Medians &medians) override
    {
        printf("\n%-8s %-22s %14s %16s\n", "threads", "case", "items/s", "time/file vs floor");
        for (const auto &[threads, median] : medians) {
            auto floor = median.find("ReadAndHash");
            for (const auto &[name, rate] : median) {
                const double ratio = floor != median.end() && rate > 0 ? floor->second / rate : 0;
                printf("%-8d %-22s %14.0f %15.2fx\n", threads, name.c_str(), rate, ratio);
            }
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    tarn_log_mask = 0x0F; // keep per-scan debug lines out of the figures
    if (!SetUp()) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    TearDown();
    return 0;
}
