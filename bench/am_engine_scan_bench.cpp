// Scans per second of 10,000 files of 4 KiB (1% carrying a signature whose
// action is deny, so nothing is written) through the engine binding, beside a
// direct stand-in loop (own context per thread: open, scan, close, no-op
// callbacks) and, when present, libclamav's cl_scandesc with the same
// literals on one engine shared by the threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "scanctrl_am_config.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_am_engine_scan.h"
#include "scanctrl_am_sap.h"
#include "tarn_am_config.h"
#include "tarn_event_am.h"
#include "zenta.h"
#include "zenta_testio.h"

#include "bench_medians.h"
#include "scan_bench_files.h"

namespace {

namespace fs = std::filesystem;
using scanbench::kFiles;

struct World {
    std::string dir;
    std::vector<std::string> files;
    std::vector<std::string> paths;
    scanctrl_am_engine_manager_t *manager = nullptr;
    scanctrl_am_config_info *info = nullptr;
    scanctrl_am_engine_t *engine = nullptr;

    World()
    {
        std::string tmpl = (fs::temp_directory_path() / "am_engine_bench.XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        fs::current_path(dir);
        scanbench::WritePatterns();
        files = scanbench::MakeContents();
        // The active-content scanner's tables, as the module's start builds
        // them: without them the scan options find nothing to do.
        am_engine_sap_init();
        manager = am_engine_manager_new(0, nullptr);
        tarn_am_config *p = tarn_event_new_am_config();
        info = am_config_info_new(p);
        engine = am_engine_new(manager, info);
        if (!engine)
            abort();
    }
    ~World()
    {
        am_engine_manager_delete(manager);
        am_config_info_delete(info);
        am_engine_sap_fini();
        fs::current_path("/");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void write_files()
    {
        if (paths.empty())
            paths = scanbench::WriteFiles(dir, files);
    }
};

World &world()
{
    static World w;
    return w;
}

int NoOp(XQC, XQPFCB *, int, int *action)
{
    *action = XQ_ACT_NONE;
    return 0;
}

void Binding(benchmark::State &state)
{
    World &w = world();
    const bool options_on = state.range(0) != 0;
    const uint64_t wait_before = am_engine_mutex_wait_ns();
    int i = int(state.thread_index());
    int64_t detections = 0;
    for (auto _ : state) {
        const std::string &f = w.files[size_t(i % kFiles)];
        XQIOPlugIn *io = zenta_testio_mem_new(f.data(), f.size());
        tarn_scan_result *r = tarn_event_new_scan_result();
        r->target = strdup("/bench/file");
        r->option = 1 | (options_on ? (TARN_SCAN_OPT_MIME_CHECK | TARN_SCAN_OPT_ACTIVE_CONTENT | TARN_SCAN_OPT_RECLASSIFY) : 0);
        r->active_action_enable = 1;
        r->rule_detection_level = -100;
        r->rule_level = 2;
        r->prevention_level = 1;
        am_engine_scanfile_local(io, w.engine, nullptr, r);
        detections += r->virus_found == TARN_SCAN_VIRUS;
        tarn_event_free_scan_result(r);
        zenta_testio_mem_free(io);
        i += int(state.threads());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["detections"] = benchmark::Counter(double(detections), benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0)
        state.counters["mutex_wait_ms"] = double(am_engine_mutex_wait_ns() - wait_before) / 1e6;
}

void Direct(benchmark::State &state)
{
    World &w = world();
    XQC ctx = 0;
    {
        AmEngineLock lock;
        XQInit(0, "QXV", 0, &ctx);
        XQReadVirusPattern(ctx, w.manager->master, nullptr, nullptr);
    }
    XQSetProcessFileCallBackFunc(ctx, NoOp);
    int i = int(state.thread_index());
    for (auto _ : state) {
        const std::string &f = w.files[size_t(i % kFiles)];
        XQIOPlugIn *io = zenta_testio_mem_new(f.data(), f.size());
        RESOURCE *res = nullptr;
        XQOpenResource(io, XQRT_IOPLUGIN, XQ_OPEN_READ, 0, 0, &res);
        XQSCANTARGET t {"/bench/file", "/bench/file", res, XQRT_IOPLUGIN};
        XQScanResource(ctx, &t, nullptr);
        XQCloseResource(res);
        zenta_testio_mem_free(io);
        i += int(state.threads());
    }
    {
        AmEngineLock lock;
        XQQuit(ctx);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(Binding)->Arg(0)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Binding)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Direct)->Threads(1)->Threads(8)->UseRealTime();

#ifdef TARN_BENCH_CLAMAV
void ClamAV(benchmark::State &state)
{
    // The files and the database land in the world's folder.
    static scanbench::ClamEngine &clam = []() -> scanbench::ClamEngine & {
        world().write_files();
        static scanbench::ClamEngine e;
        return e;
    }();
    World &w = world();
    cl_scan_options opts {};
    opts.general = 0;
    int i = int(state.thread_index());
    for (auto _ : state) {
        int fd = open(w.paths[size_t(i % kFiles)].c_str(), O_RDONLY);
        const char *name = nullptr;
        unsigned long scanned = 0;
        cl_scandesc(fd, nullptr, &name, &scanned, clam.engine, &opts);
        close(fd);
        i += int(state.threads());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ClamAV)->Threads(1)->Threads(8)->UseRealTime();
#endif

// Prints the usual table, then at each thread count the speed with every
// scan option on over the speed with them off, and the binding's speed (options
// off) over the direct stand-in loop's (medians when repeated).
class RatioReporter : public benchmedians::Reporter {
    void Summary(const benchmedians::Medians &medians) override
    {
        printf("\n%-8s %24s %24s\n", "threads", "options on / off", "binding / direct");
        for (const auto &[threads, median] : medians) {
            auto rate = [&](const char *name) {
                auto it = median.find(name);
                return it == median.end() ? 0.0 : it->second;
            };
            const double off = rate("Binding/0"), on = rate("Binding/1"), direct = rate("Direct");
            printf("%-8d %24.2f %24.2f\n", threads, off > 0 ? on / off : 0, direct > 0 ? off / direct : 0);
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
