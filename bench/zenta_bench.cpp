// Engine stand-in speed: a folder of generated text and binary files scanned
// with 1,000 literal signatures, single files of growing size to show that the
// time grows linearly with the content, and the pattern load at 1,000, 10,000
// and 100,000 signatures to show that it grows linearly with them. With
// ZENTA_BENCH_DIR set the corpus is written there and kept (files/, the
// pattern file and literals.txt), so bench/zenta_grep.sh can run zenta_scan
// and grep -F -f over the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "zenta.h"
#include "zenta_testio.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSignatures = 1000;
constexpr int kFiles = 64;
constexpr size_t kFileSize = 1 << 20;

std::string random_word(std::mt19937 &rng, size_t len)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::string s;
    for (size_t i = 0; i < len; ++i) s.push_back(alphabet[rng() % (sizeof(alphabet) - 1)]);
    return s;
}

// Text of words and spaces; every 97th file holds one signature.
std::string make_text(std::mt19937 &rng, size_t size)
{
    std::string s;
    s.reserve(size + 32);
    while (s.size() < size) {
        s += random_word(rng, 3 + rng() % 8);
        s.push_back(rng() % 12 == 0 ? '\n' : ' ');
    }
    s.resize(size);
    return s;
}

// Something like an executable: random bytes, runs of zeros and short
// lower-case strings.
std::string make_binary(std::mt19937 &rng, size_t size)
{
    std::string s;
    s.reserve(size + 64);
    while (s.size() < size) {
        switch (rng() % 3) {
        case 0:
            for (int i = 0, n = 16 + int(rng() % 256); i < n; ++i) s.push_back(char(rng() & 0xff));
            break;
        case 1:
            s.append(size_t(8 + rng() % 64), '\0');
            break;
        default:
            s += random_word(rng, 4 + rng() % 12);
            s.push_back('\0');
            break;
        }
    }
    s.resize(size);
    return s;
}

// Upper case never appears in the text, so hits are only the planted ones.
std::vector<std::string> make_signatures(std::mt19937 &rng, int n)
{
    std::vector<std::string> sigs;
    for (int i = 0; i < n; ++i) {
        std::string w = "SIG" + random_word(rng, 9 + rng() % 8);
        for (char &c : w) c = char(std::toupper(static_cast<unsigned char>(c)));
        sigs.push_back(w);
    }
    return sigs;
}

void write_pattern_file(const std::string &path, const std::vector<std::string> &sigs)
{
    std::ofstream ptn(path);
    ptn << "zenta-pattern 1\nversion 1 0\n";
    for (size_t i = 0; i < sigs.size(); ++i) ptn << "sig Bench_" << i << " str:" << sigs[i] << "\n";
    ptn << "end\n";
}

struct Corpus {
    std::string root;
    bool keep = false;
    std::vector<std::string> files;
    uint64_t bytes = 0;

    Corpus()
    {
        const char *env = std::getenv("ZENTA_BENCH_DIR");
        if (env && *env) {
            root = env;
            keep = true;
            fs::create_directories(root);
        } else {
            std::string tmpl = (fs::temp_directory_path() / "zenta_bench.XXXXXX").string();
            root = mkdtemp(tmpl.data());
        }
        std::mt19937 rng(42);
        std::vector<std::string> sigs = make_signatures(rng, kSignatures);
        write_pattern_file(root + "/mrv$ulk.001", sigs);
        std::ofstream lit(root + "/literals.txt");
        for (const auto &w : sigs) lit << w << "\n";
        fs::create_directories(root + "/files");
        // Three text files to one binary one.
        for (int f = 0; f < kFiles; ++f) {
            const bool binary = f % 4 == 3;
            std::string text = binary ? make_binary(rng, kFileSize) : make_text(rng, kFileSize);
            if (f % 8 == 0 || f % 8 == 7) text.replace(text.size() / 2, sigs[size_t(f)].size(), sigs[size_t(f)]);
            std::string path = root + "/files/f" + std::to_string(f) + (binary ? ".bin" : ".txt");
            std::ofstream(path, std::ios::binary) << text;
            files.push_back(path);
            bytes += text.size();
        }
    }
    ~Corpus()
    {
        if (!keep) {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    }
};

Corpus &corpus()
{
    static Corpus c;
    return c;
}

int g_hits = 0;
int count_cb(XQC, XQPFCB *pf, int, int *)
{
    if (pf->pf_Status > 0) ++g_hits;
    return 0;
}

XQC loaded_context(const std::string &dir)
{
    XQC ctx = 0;
    XQInit(0, "QXV", 0, &ctx);
    XQSetPatternPath(ctx, dir.c_str());
    if (XQReadVirusPattern(ctx, 0, "mrv$ulk.", nullptr) != 0) std::fprintf(stderr, "pattern load failed\n");
    XQSetProcessFileCallBackFunc(ctx, count_cb);
    return ctx;
}

int scan_file(XQC ctx, const std::string &path)
{
    XQIOPlugIn *io = zenta_testio_file_open(path.c_str(), 0);
    RESOURCE *res = nullptr;
    int rc = XQOpenResource(io, XQRT_IOPLUGIN, XQ_OPEN_READ, 0, 0, &res);
    if (rc == 0) {
        XQSCANTARGET t{path.c_str(), path.c_str(), res, XQRT_IOPLUGIN};
        rc = XQScanResource(ctx, &t, nullptr);
        XQCloseResource(res);
    }
    zenta_testio_file_close(io);
    return rc;
}

void BM_ZentaScanFolder(benchmark::State &state)
{
    Corpus &c = corpus();
    XQC ctx = loaded_context(c.root);
    for (auto _ : state) {
        g_hits = 0;
        for (const auto &f : c.files) scan_file(ctx, f);
    }
    state.counters["hits"] = g_hits;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bytes));
    XQQuit(ctx);
}
BENCHMARK(BM_ZentaScanFolder)->Unit(benchmark::kMillisecond);

// One file of 1, 4 and 16 MB: the time per byte must stay flat.
void BM_ZentaScanOneFile(benchmark::State &state)
{
    Corpus &c = corpus();
    std::mt19937 rng(7);
    std::string path = c.root + "/one_" + std::to_string(state.range(0)) + ".txt";
    {
        std::ofstream out(path, std::ios::binary);
        out << make_text(rng, size_t(state.range(0)));
    }
    XQC ctx = loaded_context(c.root);
    for (auto _ : state) scan_file(ctx, path);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    XQQuit(ctx);
    std::remove(path.c_str());
}
BENCHMARK(BM_ZentaScanOneFile)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// Pattern load alone (parse and automaton build) at a number of signatures.
void BM_ZentaLoadPatterns(benchmark::State &state)
{
    const int n = int(state.range(0));
    const std::string dir = corpus().root + "/load_" + std::to_string(n);
    if (!fs::exists(dir + "/mrv$ulk.001")) {
        fs::create_directories(dir);
        std::mt19937 rng{uint32_t(n)};
        write_pattern_file(dir + "/mrv$ulk.001", make_signatures(rng, n));
    }
    for (auto _ : state) {
        XQC ctx = loaded_context(dir);
        XQQuit(ctx);
    }
    state.counters["per_signature"] =
        benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ZentaLoadPatterns)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
