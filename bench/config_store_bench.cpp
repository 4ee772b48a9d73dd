// Configuration store: command 1 on a large global document and the reload
// of many guests, each beside the XML work alone on the same text.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "QoaCore/Crypt.h"
#include "QoaPluginAm/AmGlobalConfig.h"
#include "QoaPluginAm/AmVmConfig.h"
#include "cmdhandler/cmd_handler.h"
#include "cmdhandler/cmd_handler_convert.h"
#include "tarn_event.h"
#include "tarn_log.h"

using namespace QoaPluginAm;

namespace {

// A working folder with a guest folder beside it, made once.
struct Root {
    // Makes a unique scratch folder with "am" and "guests" inside, moves the process working
    // folder into "am", points the key file at the scratch folder, sets tarn_log_mask to 0 and
    // then calls init_tarn_ctx. The key path and the log mask are both in place before
    // init_tarn_ctx runs.
    Root()
    {
        char tmpl[] = "/tmp/tarn-cfg-bench-XXXXXX";
        // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl holds the real folder name
        // afterwards. Every later path is built from it, so a failure ends the program.
        if (!mkdtemp(tmpl))
            std::abort();
        base = tmpl;
        std::filesystem::create_directories(base + "/am");
        std::filesystem::create_directories(base + "/guests");
        // Guests() later deletes amgblcfg.xml from this folder, so the benchmarks depend on the
        // working folder staying here.
        std::filesystem::current_path(base + "/am");
        QoaCore::Crypt_SetKeyFilePath(wxString::FromUTF8(base + "/key"));
        tarn_log_mask = 0;
        init_tarn_ctx();
    }
    // Runs at static destruction. The error_code overload keeps a failed removal from throwing
    // while the program exits.
    ~Root()
    {
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }
    std::string base;
};

// The function-local static builds the folder on the first call only. Every benchmark that needs
// it calls this first, so setup happens whichever benchmark runs alone under a filter.
Root &TheRoot()
{
    static Root r;
    return r;
}

// Builds one root element with one proxy and `objects` SuspiciousObject elements whose attributes
// change with i. For example, i=3 gives id 3, ruleName Rule.3, detectedAction 4, sourceType 1 and
// expireTime 1800000003.
std::string GlobalDocument(int objects)
{
    std::string s = "<AmGlobalConfig agentVersion=\"1.2.3.4\" databaseKey=\"db\" pmqDeviceKey=\"dk\" "
                    "pmqServerKey=\"sk\" pmqHardcodeDeviceKey=\"hk\" agentHardenPassword=\"hp\">"
                    "<ProxyConfigurations><ProxyConfiguration id=\"1\" name=\"p\" host=\"h\" port=\"1\" user=\"u\" "
                    "password=\"pw\"/></ProxyConfigurations><SuspiciousObjects>";
    // One element is about 190 characters: 119 fixed plus up to 70 for the numbers with i below
    // 100000. That fits in 256.
    char buf[256];
    for (int i = 0; i < objects; ++i) {
        // i * 2654435761u is done in unsigned arithmetic, so it wraps modulo 2^32 instead of
        // overflowing. %040x pads i to 40 hex digits. 1800000000 + i stays below INT_MAX for any i
        // used here.
        snprintf(buf, sizeof buf,
                 "<SuspiciousObject id=\"%d\" name=\"so\" ruleName=\"Rule.%d\" filterCRC=\"%08x\" "
                 "sha1=\"%040x\" detectedAction=\"%d\" sourceType=\"%d\" expireTime=\"%d\"/>",
                 i, i, i * 2654435761u, i, 1 + i % 5, i % 2, 1800000000 + i);
        s += buf;
    }
    return s + "</SuspiciousObjects></AmGlobalConfig>";
}

// Built once, at about 19 MB (100000 × ~190 bytes). Three benchmarks share it, so they measure
// identical text. The first call happens before any timing loop.
const std::string &BigGlobal()
{
    static const std::string doc = GlobalDocument(100000);
    return doc;
}

// Times the whole command handler on the large document. TheRoot() runs first so the working
// folder and key path are set.
void BM_Command1_100kObjects(benchmark::State &state)
{
    TheRoot();
    const std::string &doc = BigGlobal();
    QoAmRqHdr hdr{};
    for (auto _ : state) {
        // A fresh output string on each pass keeps text from piling up across iterations.
        std::string text;
        int rc = am_cmd_set_global_config(&hdr, doc.data(), static_cast<uint32_t>(doc.size()), text);
        if (rc != 0)
            state.SkipWithError("command 1 failed");
    }
    // Bytes processed are iterations × document size, so MB/s lines up across the three 100k
    // benchmarks.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_Command1_100kObjects)->Unit(benchmark::kMillisecond);

// Baseline for the same text: a tinyxml2 parse followed by a print, with no object model.
void BM_Tinyxml2ParsePrint_100kObjects(benchmark::State &state)
{
    const std::string &doc = BigGlobal();
    for (auto _ : state) {
        tinyxml2::XMLDocument d;
        d.Parse(doc.data(), doc.size());
        tinyxml2::XMLPrinter p;
        d.Print(&p);
        // Using the printed size keeps the print from being optimized away.
        benchmark::DoNotOptimize(p.CStrSize());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_Tinyxml2ParsePrint_100kObjects)->Unit(benchmark::kMillisecond);

// The object model alone on the same text (parse only).
void BM_ObjectModelParse_100kObjects(benchmark::State &state)
{
    const std::string &doc = BigGlobal();
    for (auto _ : state) {
        CAmGlobalConfig g;
        benchmark::DoNotOptimize(g.FromXMLText(doc));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ObjectModelParse_100kObjects)->Unit(benchmark::kMillisecond);

// Builds one 168-hour schedule, `profiles` assignments and AntiMalware entries, and six named
// lists whose items are all the same joined string. For example, list_items=3 gives
// "/data/dir/0;/data/dir/1;/data/dir/2". Priority cycles as p % 100.
std::string GuestDocument(int profiles, int list_items)
{
    std::string items;
    for (int i = 0; i < list_items; ++i) {
        // A separator goes only between items, never before the first one.
        if (i)
            items += ';';
        items += "/data/dir/";
        items += std::to_string(i);
    }
    std::string s = "<AmSecurityConfig tenantId=\"1\"><Schedules><Schedule id=\"1\" name=\"all\" hourOfWeek=\"" +
                    std::string(168, '1') + "\"/></Schedules><AntiMalwareAssignments>";
    for (int p = 0; p < profiles; ++p)
        s += "<AntiMalwareAssignment antiMalwareId=\"" + std::to_string(p + 1) + "\" antiMalwareType=\"0\" "
             "antiMalwareRealTimePriority=\"" + std::to_string(p % 100) + "\" antiMalwareRealTimeScheduleId=\"1\"/>";
    s += "</AntiMalwareAssignments><AntiMalwares>";
    for (int p = 0; p < profiles; ++p)
        s += "<AntiMalware id=\"" + std::to_string(p + 1) + "\" name=\"p\" filesToScan=\"3\" scanFileExtList=\"1\" "
             "scanDirList=\"1\" excludedScanDirList=\"2\" excludedScanFileList=\"3\" "
             "excludedScanProcessFileList=\"4\" excludedScanFileExtList=\"2\" scanAction=\"2\"/>";
    s += "</AntiMalwares><ScanFileLists><ScanFileList id=\"3\" name=\"f\" items=\"" + items +
         "\"/><ScanFileList id=\"4\" name=\"f\" items=\"" + items + "\"/></ScanFileLists><ScanFileExtLists>"
         "<ScanFileExtList id=\"1\" name=\"e\" items=\"" + items + "\"/><ScanFileExtList id=\"2\" name=\"e\" items=\"" +
         items + "\"/></ScanFileExtLists><ScanDirectoryLists><ScanDirectoryList id=\"1\" name=\"d\" items=\"" + items +
         "\"/><ScanDirectoryList id=\"2\" name=\"d\" items=\"" + items + "\"/></ScanDirectoryLists></AmSecurityConfig>";
    return s;
}

// 1,000 guest folders, each with a small document.
const std::vector<std::string> &Guests()
{
    // The lambda runs once. It writes 1000 guest folders and keeps each text in memory.
    // std::filesystem::remove does nothing if amgblcfg.xml is absent.
    static const std::vector<std::string> docs = [] {
        Root &r = TheRoot();
        std::filesystem::remove(r.base + "/am/amgblcfg.xml");
        std::vector<std::string> out;
        for (int g = 0; g < 1000; ++g) {
            // Profiles cycle 1, 2, 3 with g % 3: guest 0 gets 1, guest 4 gets 2. Each list has 20
            // items.
            std::string doc = GuestDocument(1 + g % 3, 20);
            std::string dir = r.base + "/guests/guest-" + std::to_string(g);
            std::filesystem::create_directories(dir);
            // The temporary ofstream flushes and closes at the end of the statement, before the
            // next guest is written.
            std::ofstream(dir + "/amvmcfg.xml", std::ios::binary) << doc;
            // The in-memory copy matches the file, so the parse-only benchmark sees exactly what
            // the reload reads.
            out.push_back(doc);
        }
        return out;
    }();
    return docs;
}

// Guests() is called before the loop, so writing the folders is not timed.
void BM_Reload_1000Guests(benchmark::State &state)
{
    Guests();
    for (auto _ : state)
        qoam_reload();
}
BENCHMARK(BM_Reload_1000Guests)->Unit(benchmark::kMillisecond);

// Parses all 1000 texts from memory on each pass, with no file reads. This is the XML-only
// counterpart of the reload.
void BM_ObjectModelParse_1000Guests(benchmark::State &state)
{
    const std::vector<std::string> &docs = Guests();
    for (auto _ : state) {
        for (const std::string &d : docs) {
            CAmVmConfig vm;
            benchmark::DoNotOptimize(vm.FromXMLText(d));
        }
    }
}
BENCHMARK(BM_ObjectModelParse_1000Guests)->Unit(benchmark::kMillisecond);

// Each profile copies the named lists once: 128 profiles of 10,000-item lists.
void BM_ConvertGuest_128Profiles_10kItems(benchmark::State &state)
{
    TheRoot();
    // Each 10,000-item list is about 149 KB (138,890 item characters plus 9,999 separators). The
    // six lists come to about 0.9 MB. The static builds this only once.
    static const std::string doc = GuestDocument(128, 10000);
    CAmVmConfig vm;
    // Parsing happens once, outside the loop, so only convert_vm_config is timed.
    if (vm.FromXMLText(doc) != 0) {
        state.SkipWithError("document does not parse");
        return;
    }
    for (auto _ : state) {
        // Each pass converts and then frees the result, so memory does not grow across iterations.
        tarn_vm_config *r = convert_vm_config("bench", vm, 1);
        if (!r)
            state.SkipWithError("conversion failed");
        tarn_event_free_vm_config(r);
    }
    // Reports the document size in megabytes (divided by 1e6).
    state.counters["doc_MB"] = static_cast<double>(doc.size()) / 1e6;
}
BENCHMARK(BM_ConvertGuest_128Profiles_10kItems)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
