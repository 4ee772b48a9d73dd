// Command 22's report: build the tree, fill it from a full metrics block and
// write it, beside tinyxml2 building the same elements and attributes (a flat
// list taken once from our output) and printing them. Heap allocations per
// report are counted for both (operator new of this program).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "cmdhandler/cmd_handler_metrics.h"
#include "tarn_log.h"

namespace {
// Counts every call to the replaced operator new in the whole program. Relaxed ordering is enough
// because only the totals are read.
std::atomic<uint64_t> g_news{0};
}

// Replaces the global operator new and counts each call. A zero-byte request asks malloc for 1
// byte. Failure throws std::bad_alloc.
void *operator new(size_t n)
{
    g_news.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// The array form goes through the scalar form, so it is counted too.
void *operator new[](size_t n)
{
    return operator new(n);
}
// Every delete form calls free to match the malloc above. The sized forms ignore the size.
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, size_t) noexcept
{
    std::free(p);
}

using namespace QoaPluginAm;

namespace {

// A log handler that drops every message.
void DropLog(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

/* Distinct values in every field, owned texts of a realistic size. */
struct Block {
    tarn_metrics_block_t b;
    // These strings own the text that the pointer fields in b point into, so they must outlive any
    // use of b.
    std::string sensor = std::string(600, 's'), topn = std::string(400, 't'), zm = std::string(300, 'z');
    // Zeroes b, then fills each counter array from one running value: 1242486, 1250405, and so on.
    // The value carries over between arrays, so no two counters match.
    Block()
    {
        memset(&b, 0, sizeof(b));
        uint64_t v = 1234567;
        auto fill = [&v](uint64_t *w, size_t n) {
            for (size_t i = 0; i < n; ++i)
                w[i] = (v += 7919);
        };
        fill(b.im_counters, std::size(b.im_counters));
        fill(b.metainv_counters_1, std::size(b.metainv_counters_1));
        fill(b.metainv_counters_2, std::size(b.metainv_counters_2));
        fill(b.sync_file_events, std::size(b.sync_file_events));
        fill(b.sync_process_events, std::size(b.sync_process_events));
        fill(b.sync_network_events, std::size(b.sync_network_events));
        fill(b.async_file_events, std::size(b.async_file_events));
        fill(b.async_process_events, std::size(b.async_process_events));
        fill(b.async_network_events, std::size(b.async_network_events));
        fill(b.ac_counters, std::size(b.ac_counters));
        strcpy(b.metainv_engine_version, "3.0.1024");
        strcpy(b.metainv_process_table_version, "7");
        memset(b.rtscan_schedule, '1', 168);
        strcpy(b.kycpr_pattern_version, "19.811.00");
        strcpy(b.kybmf_local_pattern_version, "2.5.1007");
        // const_cast lets the char* fields point at string literals.
        b.im_engine = const_cast<char *>("1.2.3");
        b.ac_engine = const_cast<char *>("4.5.6");
        b.sensor_metrics_report = sensor.data();
        // Chained assignment makes all three topn fields share one buffer; the two zenta fields
        // share another.
        b.topn_scanned_files = b.topn_busy_process = b.topn_dir_path = topn.data();
        b.zenta_metrics = b.zenta_telemetry = zm.data();
    }
};

/* What the gathering measures itself besides the block (process, pools,
 * command threads): their numbers shown. */
void ShowAll(QoaCore::XMLObject &o)
{
    // Recursively clears the null flag on every attribute that is not text, including those of
    // attached children. The numbers are then written even where the fill leaves them null; text
    // attributes stay null.
    for (size_t i = 0; i < o.GetAttributeCount(); ++i) {
        const QoaCore::XMLAttributeInfo info = o.GetAttributeInfo(i);
        if (info.isNull && info.type != QoaCore::XMLAttrType::Text)
            o.SetAttributeNull(info.member, false);
    }
    for (size_t c = 0; c < o.GetAttachedChildCount(); ++c)
        ShowAll(*o.GetAttachedChild(c));
}

// Each call makes a new event on the heap, fills it from the block and fixes both timestamps. It
// then shows the three platform sections and serializes the event, so the output is the same on
// every call.
std::string Report(const Block &blk)
{
    auto r = std::make_unique<CMetricsEvent>();
    am_fill_metrics_from_block(*r, blk.b);
    r->startTimeInUs = r->currentTimeInUs = 1765000000000000LL;
    r->SetAttributeNull(&r->startTimeInUs, false);
    r->SetAttributeNull(&r->currentTimeInUs, false);
    ShowAll(r->platform.processStatus);
    ShowAll(r->platform.threadPoolEvent);
    ShowAll(r->platform.ipcStatus);
    return r->ToUtf8Xml();
}

struct FlatElement {
    // Flatten adds a parent before its children, so this index always points to an earlier entry.
    int parent; /* index in the list, -1 for the root */
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
};

// Walks the tree depth-first in pre-order and records each element's attributes in document order.
void Flatten(const tinyxml2::XMLElement *e, int parent, std::vector<FlatElement> &out)
{
    FlatElement f{parent, e->Name(), {}};
    for (const tinyxml2::XMLAttribute *a = e->FirstAttribute(); a; a = a->Next())
        f.attrs.emplace_back(a->Name(), a->Value());
    out.push_back(std::move(f));
    const int self = static_cast<int>(out.size()) - 1;
    for (const tinyxml2::XMLElement *c = e->FirstChildElement(); c; c = c->NextSiblingElement())
        Flatten(c, self, out);
}

const std::vector<FlatElement> &FlatList()
{
    // Built once from our own report, so tinyxml2 builds exactly the same elements and attributes.
    static const std::vector<FlatElement> list = [] {
        Block blk;
        const std::string xml = Report(blk);
        tinyxml2::XMLDocument doc;
        doc.Parse(xml.data(), xml.size());
        std::vector<FlatElement> out;
        Flatten(doc.RootElement(), -1, out);
        return out;
    }();
    return list;
}

void BM_Metrics_ReportBuildFillWrite(benchmark::State &state)
{
    // Drops glib log output so writing it is not timed or counted.
    g_log_set_default_handler(DropLog, nullptr);
    Block blk;
    size_t bytes = 0;
    // Taking the snapshot after the block is built leaves setup allocations out of the per-report
    // count.
    const uint64_t news0 = g_news.load();
    for (auto _ : state) {
        const std::string xml = Report(blk);
        bytes = xml.size();
        benchmark::DoNotOptimize(xml.data());
    }
    // Holds the size from the last iteration; every report has the same size.
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["allocs_per_report"] =
        static_cast<double>(g_news.load() - news0) / static_cast<double>(state.iterations());
}

void BM_Metrics_Tinyxml2BuildPrint(benchmark::State &state)
{
    const std::vector<FlatElement> &flat = FlatList();
    size_t bytes = 0, attrs = 0;
    for (const FlatElement &f : flat)
        attrs += f.attrs.size();
    const uint64_t news0 = g_news.load();
    // Maps each flat index to the element made for it, reused across iterations. The pre-order
    // list means a parent's entry is always set before its children look it up.
    std::vector<tinyxml2::XMLElement *> made(flat.size());
    for (auto _ : state) {
        tinyxml2::XMLDocument doc;
        for (size_t i = 0; i < flat.size(); ++i) {
            const FlatElement &f = flat[i];
            tinyxml2::XMLElement *e = doc.NewElement(f.name.c_str());
            for (const auto &a : f.attrs)
                e->SetAttribute(a.first.c_str(), a.second.c_str());
            made[i] = e;
            if (f.parent < 0)
                doc.InsertEndChild(e);
            else
                made[static_cast<size_t>(f.parent)]->InsertEndChild(e);
        }
        // A null file makes the printer write to memory; true selects compact output without
        // indentation.
        tinyxml2::XMLPrinter printer(nullptr, true);
        doc.Print(&printer);
        bytes = static_cast<size_t>(printer.CStrSize());
        benchmark::DoNotOptimize(printer.CStr());
    }
    state.counters["elements"] = static_cast<double>(flat.size());
    state.counters["attributes"] = static_cast<double>(attrs);
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["allocs_per_report"] =
        static_cast<double>(g_news.load() - news0) / static_cast<double>(state.iterations());
}

// A fixed 1000 iterations per benchmark averages allocs_per_report over the same number of
// reports.
BENCHMARK(BM_Metrics_ReportBuildFillWrite)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Metrics_Tinyxml2BuildPrint)->Iterations(1000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
