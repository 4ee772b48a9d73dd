// Active-content scanner speed: the data-type check in files per second over
// a generated mix of text-like files, beside libmagic's MIME typing of the
// same bytes (when libmagic is there); the PDF scan in MB/s over generated
// 1 MB documents without a script key, beside memmem for "/JS" over the same
// bytes. The PDF figure follows the share of '/' bytes (each starts a set
// match), reported as the counter "slash_share".
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sapscan_bench_tables.h"
#include "sapscan_scan.h"
#include "tarn_log.h"
#include "zenta_testio.h"

#ifdef SAPSCAN_BENCH_MAGIC
#include <magic.h>
#endif

namespace {

using sapscan_bench::ensure_tables;

// type is the starting type given to the check, and ext is the extension passed with it.
struct TextFile {
    std::string bytes;
    int type;
    const char *ext;
};

// Adds random lines until the string reaches size, so it can run over by at most one line.
std::string repeat_to(std::mt19937 &rng, const std::vector<std::string> &lines, size_t size)
{
    std::string s;
    while (s.size() < size) s += lines[rng() % lines.size()];
    return s;
}

// HTML, XML, CSV, JavaScript, VBScript, MT940 statements and binaries of 1
// to 8 KB, typed as the engine would type them.
const std::vector<TextFile> &text_mix()
{
    static const std::vector<TextFile> files = [] {
        std::mt19937 rng(7);
        std::vector<TextFile> out;
        for (int i = 0; i < 70; ++i) {
            // There are 70 files, and i % 7 picks the kind, so each kind gets 10 files. Each body
            // target is 1,024 + rng() % 7,168, which gives 1,024 to 8,191 bytes before any head or
            // tail.
            const size_t size = 1024 + rng() % 7168;
            switch (i % 7) {
            case 0:
                out.push_back({"<html><head><title>t</title></head><body>\n" +
                                   repeat_to(rng, {"<p class=\"x\">Some text here.</p>\n", "<div><a href=\"/a\">a</a></div>\n"},
                                             size) + "</body></html>\n",
                               28, "html"});
                break;
            case 1:
                out.push_back({"<catalog>\n" + repeat_to(rng, {"  <item id=\"1\"><name>n</name></item>\n"}, size) +
                                   "</catalog>\n",
                               28, "xml"});
                break;
            case 2: out.push_back({repeat_to(rng, {"2024-01-02;ACME;\"12,5\";EUR\n"}, size), 28, "csv"}); break;
            case 3:
                out.push_back({repeat_to(rng, {"var total = 0;\n", "function add(a, b) {\n  return a + b;\n}\n",
                                               "total = add(total, 1);\n"},
                                         size),
                               18, "txt"});
                break;
            case 4:
                out.push_back({repeat_to(rng, {"Dim x\r\n", "Sub Main()\r\n", "  x = x + 1\r\n", "End Sub\r\n"}, size),
                               18, "txt"});
                break;
            case 5:
                out.push_back({":20:STMT\r\n:25:DE44500105175407324931\r\n:28C:1/1\r\n:60F:C231231EUR1,00\r\n" +
                                   repeat_to(rng, {":61:2401020102D12,50NTRF\r\n:86:Payment\r\n"}, size) +
                                   ":62F:C240102EUR1,00\r\n\x1A",
                               -2, "txt"});
                break;
            default: {
                // Random bytes from the same generator, so the binaries are the same on every run.
                std::string bin(size, '\0');
                for (char &c : bin) c = char(rng());
                out.push_back({bin, 5, "dat"});
                break;
            }
            }
        }
        return out;
    }();
    return files;
}

void BM_CheckDtype(benchmark::State &state)
{
    ensure_tables();
    const auto &files = text_mix();
    std::vector<XQIOPlugIn *> ios;
    // The plug-ins are created once, before timing, and freed after the loop, so only the check
    // itself is timed.
    for (const TextFile &f : files) ios.push_back(zenta_testio_mem_new(f.bytes.data(), f.bytes.size()));
    int sum = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < files.size(); ++i) {
            // type and sub are reset before each call because the check writes through both
            // pointers. Without the reset, one run's result would feed into the next.
            int type = files[i].type, sub = 0;
            sapscan_check_dtype(ios[i], files[i].ext, &type, &sub);
            sum += type + sub;
        }
    }
    benchmark::DoNotOptimize(sum);
    for (XQIOPlugIn *io : ios) zenta_testio_mem_free(io);
    // Each iteration checks all 70 files, so this counts items as files, which reports files per
    // second.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(files.size()));
}
BENCHMARK(BM_CheckDtype);

#ifdef SAPSCAN_BENCH_MAGIC
void BM_MagicMimeType(benchmark::State &state)
{
    const auto &files = text_mix();
    // Passing nullptr to magic_load loads the default database. If opening or loading fails, the
    // case is skipped, and the handle is closed only when it was opened.
    magic_t m = magic_open(MAGIC_MIME_TYPE);
    if (!m || magic_load(m, nullptr) != 0) {
        state.SkipWithError("libmagic database not loadable");
        if (m) magic_close(m);
        return;
    }
    size_t sum = 0;
    for (auto _ : state) {
        for (const TextFile &f : files) {
            const char *t = magic_buffer(m, f.bytes.data(), f.bytes.size());
            // Summing the length of each returned type string keeps the calls from being optimised
            // away.
            sum += t ? std::strlen(t) : 0;
        }
    }
    benchmark::DoNotOptimize(sum);
    magic_close(m);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(files.size()));
}
BENCHMARK(BM_MagicMimeType);
#endif

// A 1 MB PDF body of dictionaries, names and streams, with no script key.
const std::string &pdf_body()
{
    // Seeded with 3 and started with the PDF header. Pieces are added until the body passes
    // 1,048,576 bytes, then it is cut to exactly that size, so the last piece may be cut short.
    static const std::string body = [] {
        static const char *pieces[] = {
            "1 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>\nendobj\n",
            "4 0 obj\n<< /Length 44 >>\nstream\nBT /F1 24 Tf 100 700 Td (Hello World) Tj ET\nendstream\nendobj\n",
            "5 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>\nendobj\n",
            "6 0 obj\n<< /JSX 1 /Justify 2 /Annots [7 0 R 8 0 R] >>\nendobj\n",
            "stream\nx\x9c\xed\x9d\x5b\x8f\x1c\xc7\x75\xc7\xff\xc3\x3c\x14\x50\x20\x91\x10\x30" "endstream\n",
        };
        std::mt19937 rng(3);
        std::string s = "%PDF-1.7\n";
        while (s.size() < (1u << 20)) s += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
        s.resize(1u << 20);
        return s;
    }();
    return body;
}

// Counts the '/' bytes and divides by the length; for example, 30,000 slashes in 1,048,576 bytes
// gives about 0.0286.
double slash_share(const std::string &s)
{
    size_t n = 0;
    for (char c : s) n += c == '/';
    return double(n) / double(s.size());
}

void BM_ScanPdf(benchmark::State &state)
{
    ensure_tables();
    const std::string &body = pdf_body();
    XQIOPlugIn *io = zenta_testio_mem_new(body.data(), body.size());
    int found = 0;
    // found adds up the return values of all runs. Any nonzero total after the loop marks the case
    // as failed, because the corpus was built without a script key.
    for (auto _ : state) found += sapscan_scan_pdf(io, "bench.pdf", 0, 0);
    zenta_testio_mem_free(io);
    if (found != 0) state.SkipWithError("a script key was found in the clean corpus");
    state.counters["slash_share"] = slash_share(body);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_ScanPdf);

void BM_MemmemJs(benchmark::State &state)
{
    const std::string &body = pdf_body();
    size_t hits = 0;
    for (auto _ : state) {
        const char *p = body.data(), *end = body.data() + body.size();
        // Searching again one byte past each hit counts every occurrence. Every "/JSX" name in the
        // body also counts here, because it begins with "/JS".
        while (const void *h = memmem(p, size_t(end - p), "/JS", 3)) {
            ++hits;
            p = static_cast<const char *>(h) + 1;
        }
        // Keeping p alive stops the compiler from dropping the search loop.
        benchmark::DoNotOptimize(p);
    }
    benchmark::DoNotOptimize(hits);
    state.counters["slash_share"] = slash_share(body);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_MemmemJs);

} // namespace

// Supplies main, which runs the registered cases, including the libmagic case when it is compiled
// in.
BENCHMARK_MAIN();
