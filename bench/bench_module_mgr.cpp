// Cost of routing an event into a module (with the unload accounting)
// against calling its receive_event directly, and of the content cipher.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_modules.h"
#include "tarn_event.h"
#include "tarn_event_dispatch.h"
#include "tarn_log.h"

namespace {

// kA and kDispatcher are the ids that LoadModules writes in hexadecimal for probe A and the
// dispatcher. kSubscribed is the event id that both probes list in their subscribe= argument.
constexpr uint32_t kA = 0x00A01000;
constexpr uint32_t kDispatcher = 0x00119000;
constexpr uint32_t kSubscribed = 0x00A0F001;

std::filesystem::path g_root;

bool SetUpModules()
{
    // LoadModules returns an empty path when any step fails, and main turns that into exit status
    // 1.
    g_root = benchmod::LoadModules({{"libtarn_dispatcher.so", "119000", ""},
                                    {"libtarn_probe_a.so", "A01000", "subscribe=0x00A0F001"},
                                    {"libtarn_probe_b.so", "A02000", "subscribe=0x00A0F001"}});
    return !g_root.empty();
}

tarn_event_t *NewEvent(uint32_t dst, uint32_t id)
{
    tarn_event_t *ev = tarn_event_alloc(0);
    ev->dst_module_id = dst;
    ev->src_module_id = 0x0000BEEF;
    ev->event_id = id;
    return ev;
}

// Each benchmark thread allocates its own event and reuses it for every call, so only the routing
// through ModuleMgr into probe A is timed.
void BM_HandleEvent(benchmark::State &state)
{
    tarn_event_t *ev = NewEvent(kA, 0x00A01001);
    for (auto _ : state) {
        void *r = nullptr;
        uint64_t n = 0;
        benchmark::DoNotOptimize(ModuleMgr::GetInstance()->HandleEvent(ev, &r, &n));
    }
    tarn_event_release(ev);
}
BENCHMARK(BM_HandleEvent)->Threads(1)->Threads(8)->UseRealTime();

void BM_DirectReceiveEvent(benchmark::State &state)
{
    // A second copy of the probe, called straight through its table.
    static tarn_module_operations *ops = [] {
        // This opens the link that LoadModules made in the library folder, so it requires
        // SetUpModules to have succeeded.
        void *h = dlopen((g_root / "opt/qo_agent/lib/libtarn_probe_a.so").c_str(), RTLD_NOW);
        auto get = reinterpret_cast<get_tarn_operations_fn>(dlsym(h, TARN_MODULE_OPERATIONS_SYMBOL));
        return get();
    }();
    // The static lambda and this init run once, on whichever thread arrives first, and every
    // thread then calls receive_event on the same ops and context.
    static void *ctx = ops->init("");
    tarn_event_t *ev = NewEvent(kA, 0x00A01001);
    for (auto _ : state) {
        void *r = nullptr;
        uint64_t n = 0;
        benchmark::DoNotOptimize(ops->receive_event(ctx, ev, &r, &n));
    }
    tarn_event_release(ev);
}
BENCHMARK(BM_DirectReceiveEvent)->Threads(1)->Threads(8)->UseRealTime();

void BM_SyncSendThroughDispatcher(benchmark::State &state)
{
    for (auto _ : state) {
        // A fresh event is made for each iteration and released after the synchronous send
        // returns, so allocation and release are part of this figure.
        tarn_event_t *ev = NewEvent(kDispatcher, kSubscribed);
        send_tarn_event_sync(ev);
        tarn_event_release(ev);
    }
}
BENCHMARK(BM_SyncSendThroughDispatcher)->Threads(1)->Threads(8)->UseRealTime();

void BM_DecryptContent(benchmark::State &state)
{
    // out has 32 bytes of headroom over the input, matching the headroom LoadModules leaves for
    // encryption. The result is not checked; only the call is timed, for 4 KiB and 1 MiB inputs.
    std::vector<unsigned char> in(state.range(0), 0x5A), out(state.range(0) + 32);
    for (auto _ : state) {
        int outLen = 0;
        ContentMgr::GetInstance()->DecryptContentAES256GCM(in.data(), static_cast<int>(in.size()), out.data(),
                                                           outLen);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecryptContent)->Arg(4096)->Arg(1 << 20);

} // namespace

int main(int argc, char **argv)
{
    // The mask is set before the modules load, so set-up and every benchmark run with it.
    tarn_log_mask = 0x0F; // keep per-event debug lines out of the figures
    if (!SetUpModules()) {
        fprintf(stderr, "module set-up failed\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // This stops the modules, leaves the temporary root that LoadModules made the working folder,
    // and deletes it, once all runs are over.
    benchmod::UnloadModules(g_root);
    return 0;
}
