// Object-model XML speed against tinyxml2 alone on the same documents.
#include <benchmark/benchmark.h>

#include <string>

#include <tinyxml2.h>

#include "QoaPluginAm/AmStatus.h"
#include "QoaPluginAm/AmVmConfig.h"

using namespace QoaCore;
using namespace QoaPluginAm;

namespace {

// Sets every attribute of o, found by index, to a value chosen by its type, then recurses into
// each attached child. n is one counter shared across the whole tree, so Int32, Int64 and Text
// values differ from attribute to attribute.
void Fill(XMLObject& o, int& n)
{
    for (size_t i = 0; i < o.GetAttributeCount(); ++i) {
        XMLAttributeInfo info = o.GetAttributeInfo(i);
        switch (info.type) {
        // The counter is incremented before the modulo, so values stay in 0..99999; n = 100000
        // gives 0.
        case XMLAttrType::Int32: o.SetAttribute(info.name, wxString::Format("%d", ++n % 100000)); break;
        case XMLAttrType::Int64: o.SetAttribute(info.name, wxString::Format("%lld", 1700000000000LL + ++n)); break;
        // A Bool gets the opposite of its default, so every Bool attribute ends up differing from
        // its default.
        case XMLAttrType::Bool: o.SetAttribute(info.name, info.defaultValue ? "false" : "true"); break;
        // The space, ';' and '&' mean the writer has to escape this text, because '&' is not
        // allowed raw in XML.
        case XMLAttrType::Text: o.SetAttribute(info.name, wxString::Format("/opt/data/dir %d;/var/tmp/x&y", ++n)); break;
        }
    }
    // Children share n with their parent, so numbering continues through the whole tree rather
    // than restarting per object.
    for (size_t c = 0; c < o.GetAttachedChildCount(); ++c)
        Fill(*o.GetAttachedChild(c), n);
}

// A per-guest document of about 1 MB: as many scan profiles as a guest
// takes, the rest file lists.
const std::string& GuestDocument()
{
    // This static lambda builds the document once, on first use. Every guest benchmark after that
    // reuses the same text, so their figures compare the same input.
    static const std::string text = [] {
        CAmVmConfig cfg;
        int n = 0;
        Fill(cfg, n);
        for (int i = 0; i < 20; ++i) {
            auto* s = new CSchedule;
            s->SetId(i);
            // Each schedule gets 168 characters, all '1' for odd i and all '0' for even i.
            s->hourOfWeek = wxString(std::string(168, i % 2 ? '1' : '0'));
            // The field is assigned directly, so its null mark is cleared in a separate call.
            s->SetAttributeNull(&s->hourOfWeek, false);
            cfg.schedules.AddChild(s);
            auto* d = new CAmScanDirectoryList;
            Fill(*d, n);
            cfg.scanDirectoryLists.AddChild(d);
        }
        // Profiles are added until the list holds kMaxProfiles entries.
        while (cfg.antiMalwares.Count() < CAmConfigs::kMaxProfiles) {
            auto* p = new CAmConfig;
            Fill(*p, n);
            cfg.antiMalwares.AddChild(p);
        }
        // The loop adds file lists 64 at a time and serialises the whole config after each batch
        // to measure it. The result can pass 1 MB by up to one batch.
        while (cfg.ToUtf8Xml().size() < 1024 * 1024) {
            for (int i = 0; i < 64; ++i) {
                auto* f = new CAmScanFileList;
                Fill(*f, n);
                cfg.scanFileLists.AddChild(f);
            }
        }
        // The returned text is one more full serialisation of the finished config.
        return cfg.ToUtf8Xml();
    }();
    return text;
}

const std::string& SmallDocument()
{
    // A single self-closing AmStatus element whose seven attributes match the fields set in
    // BM_ObjModel_Write10kSmall. scanStatus is fixed at 2 here.
    static const std::string text =
        "<AmStatus scanning=\"true\" scanStatus=\"2\" scanType=\"1\" imScanStatus=\"4\" rcScanStatus=\"5\" "
        "sapAdapterOutOfDate=\"false\" driverOfflineReason=\"7\"/>";
    return text;
}

void BM_ObjModel_ParseGuest1MB(benchmark::State& state)
{
    const std::string& text = GuestDocument();
    // The document is parsed once before timing. If that parse fails, the benchmark is skipped
    // instead of timing the error path; this cfg lives only inside the if.
    if (CAmVmConfig cfg; cfg.FromXMLText(text) != XML_PARSE_OK) {
        state.SkipWithError("the document does not parse");
        return;
    }
    for (auto _ : state) {
        // A fresh object per iteration means each parse starts empty, and construction is part of
        // the timed cost.
        CAmVmConfig cfg;
        benchmark::DoNotOptimize(cfg.FromXMLText(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ObjModel_WriteGuest1MB(benchmark::State& state)
{
    const std::string& text = GuestDocument();
    CAmVmConfig cfg;
    // The config is parsed once outside the loop, so the loop times only writing.
    cfg.FromXMLText(text);
    for (auto _ : state) {
        std::string out = cfg.ToUtf8Xml();
        benchmark::DoNotOptimize(out.data());
    }
    // The byte count is the input size, not the output size, so write and parse figures are on the
    // same scale.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ObjModel_ParseWriteGuest1MB(benchmark::State& state)
{
    const std::string& text = GuestDocument();
    for (auto _ : state) {
        CAmVmConfig cfg;
        cfg.FromXMLText(text);
        std::string out = cfg.ToUtf8Xml();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Tinyxml2_ParseGuest1MB(benchmark::State& state)
{
    const std::string& text = GuestDocument();
    for (auto _ : state) {
        tinyxml2::XMLDocument doc;
        benchmark::DoNotOptimize(doc.Parse(text.data(), text.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Tinyxml2_PrintGuest1MB(benchmark::State& state)
{
    const std::string& text = GuestDocument();
    tinyxml2::XMLDocument doc;
    doc.Parse(text.data(), text.size());
    for (auto _ : state) {
        // Passing a null file and true for compact makes tinyxml2 print into its own memory
        // buffer, without indentation.
        tinyxml2::XMLPrinter printer(nullptr, true);
        doc.Print(&printer);
        benchmark::DoNotOptimize(printer.CStr());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Tinyxml2_ParsePrintGuest1MB(benchmark::State& state)
{
    const std::string& text = GuestDocument();
    for (auto _ : state) {
        tinyxml2::XMLDocument doc;
        doc.Parse(text.data(), text.size());
        tinyxml2::XMLPrinter printer(nullptr, true);
        doc.Print(&printer);
        benchmark::DoNotOptimize(printer.CStr());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// 10,000 small status documents filled in code and written, as the status
// commands do.
void BM_ObjModel_Write10kSmall(benchmark::State& state)
{
    for (auto _ : state) {
        size_t total = 0;
        for (int i = 0; i < 10000; ++i) {
            CAmStatus s;
            s.scanning = true;
            // Each field is assigned and then has its null mark cleared, as in the guest document
            // builder.
            s.SetAttributeNull(&s.scanning, false);
            s.scanStatus = i % 6;
            s.SetAttributeNull(&s.scanStatus, false);
            s.scanType = 1;
            s.SetAttributeNull(&s.scanType, false);
            s.imScanStatus = 4;
            s.SetAttributeNull(&s.imScanStatus, false);
            s.rcScanStatus = 5;
            s.SetAttributeNull(&s.rcScanStatus, false);
            // Only the null mark is cleared here; the value stays whatever CAmStatus was
            // constructed with.
            s.SetAttributeNull(&s.sapAdapterOutOfDate, false);
            s.driverOfflineReason = 7;
            s.SetAttributeNull(&s.driverOfflineReason, false);
            // The output sizes are summed and passed to DoNotOptimize, so the serialisations
            // cannot be optimised away.
            total += s.ToUtf8Xml().size();
        }
        benchmark::DoNotOptimize(total);
    }
    // Items are documents: 10,000 for each timed iteration.
    state.SetItemsProcessed(state.iterations() * 10000);
}

void BM_ObjModel_ParseWrite10kSmall(benchmark::State& state)
{
    const std::string& text = SmallDocument();
    for (auto _ : state) {
        size_t total = 0;
        for (int i = 0; i < 10000; ++i) {
            CAmStatus s;
            // The same small text is parsed into a fresh object and then written back.
            s.FromXMLText(text);
            total += s.ToUtf8Xml().size();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}

void BM_Tinyxml2_ParsePrint10kSmall(benchmark::State& state)
{
    const std::string& text = SmallDocument();
    for (auto _ : state) {
        size_t total = 0;
        for (int i = 0; i < 10000; ++i) {
            tinyxml2::XMLDocument doc;
            doc.Parse(text.data(), text.size());
            tinyxml2::XMLPrinter printer(nullptr, true);
            doc.Print(&printer);
            // The printer's buffer size is summed so the print is observable.
            total += static_cast<size_t>(printer.CStrSize());
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}

}  // namespace

BENCHMARK(BM_ObjModel_ParseGuest1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjModel_WriteGuest1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjModel_ParseWriteGuest1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tinyxml2_ParseGuest1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tinyxml2_PrintGuest1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tinyxml2_ParsePrintGuest1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjModel_Write10kSmall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjModel_ParseWrite10kSmall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tinyxml2_ParsePrint10kSmall)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
