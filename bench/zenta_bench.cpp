// Engine stand-in speed: a folder of generated files scanned with 1,000
// literal signatures, and single files of growing size to show that the time
// grows linearly with the content. With ZENTA_BENCH_DIR set the corpus is
// written there and kept (files/ and literals.txt), so bench/zenta_grep.sh can
// time grep -F -f over the same bytes.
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
        std::ofstream ptn(root + "/mrv$ulk.001");
        std::ofstream lit(root + "/literals.txt");
        ptn << "zenta-pattern 1\nversion 1 0\n";
        std::vector<std::string> sigs;
        for (int i = 0; i < kSignatures; ++i) {
            // Upper case never appears in the text, so hits are only the planted ones.
            std::string w = "SIG" + random_word(rng, 9 + rng() % 8);
            for (char &c : w) c = char(std::toupper(static_cast<unsigned char>(c)));
            sigs.push_back(w);
            ptn << "sig Bench_" << i << " str:" << w << "\n";
            lit << w << "\n";
        }
        fs::create_directories(root + "/files");
        for (int f = 0; f < kFiles; ++f) {
            std::string text = make_text(rng, kFileSize);
            if (f % 8 == 0) text.replace(text.size() / 2, sigs[size_t(f)].size(), sigs[size_t(f)]);
            std::string path = root + "/files/f" + std::to_string(f) + ".txt";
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

XQC loaded_context()
{
    XQC ctx = 0;
    XQInit(0, "QXV", 0, &ctx);
    XQSetPatternPath(ctx, corpus().root.c_str());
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
    XQC ctx = loaded_context();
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
    XQC ctx = loaded_context();
    for (auto _ : state) scan_file(ctx, path);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    XQQuit(ctx);
    std::remove(path.c_str());
}
BENCHMARK(BM_ZentaScanOneFile)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_ZentaLoadPatterns(benchmark::State &state)
{
    corpus();
    for (auto _ : state) {
        XQC ctx = loaded_context();
        XQQuit(ctx);
    }
}
BENCHMARK(BM_ZentaLoadPatterns)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
