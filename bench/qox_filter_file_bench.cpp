// Writing and reading a 50 MB compiled filter file against SHA-1 alone over
// the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qox/filter_file.h"
#include "qox/globals.h"

namespace {

// (50 << 20) is 52,428,800, and dividing by 12 gives 4,369,066 instructions, so each writer and
// reader run handles the same large array.
constexpr size_t kInstrs = (50u << 20) / 12;  // about 50 MB of instructions

// Builds a header with one program and one rule set. Both string pools are set up before use, and
// only the instruction array carries bulk data.
qox_config_header big_config() {
    qox_config_header h;
    h.num_settings = 1024;
    h.ut_count = 1;
    h.inbound.resize(32);
    h.outbound.resize(32);
    h.program = std::make_unique<qox_program>();
    h.rules = std::make_unique<qox_rule_set>();
    qox_init_pool(h.program->strpool);
    qox_init_pool(h.rules->strpool);
    h.program->instrs.resize(kInstrs);
    // The first field cycles 0 to 121 through i % 122. The second is i cut to 16 bits, so it wraps
    // every 65,536 entries, and the third is i itself.
    for (size_t i = 0; i < kInstrs; ++i) h.program->instrs[i] = {uint16_t(i % 122), uint16_t(i), int32_t(i), -1};
    return h;
}

// The size comes from ftell after writing, and rewind is needed before fread reads from the start.
// A short read returns an empty vector rather than partial bytes.
std::vector<uint8_t> write_to_memory(qox_config_header& h) {
    FILE* f = std::tmpfile();
    qox_write_filters(h, f);
    std::vector<uint8_t> out(size_t(std::ftell(f)));
    std::rewind(f);
    if (std::fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
    std::fclose(f);
    return out;
}

void BM_WriteFilterFile(benchmark::State& st) {
    qoc_stdout = 0;
    size_t bytes = 0;
    // Only qox_write_filters and the fflush are timed. The fflush makes sure the buffered tail of
    // the file counts toward the write time, while building the header and opening and closing the
    // file stay paused.
    for (auto _ : st) {
        st.PauseTiming();
        qox_config_header h = big_config();
        FILE* f = std::tmpfile();  // page cache; the same for every run
        st.ResumeTiming();
        qox_write_filters(h, f);
        std::fflush(f);
        st.PauseTiming();
        bytes = size_t(std::ftell(f));
        std::fclose(f);
        st.ResumeTiming();
    }
    // The byte count comes from the last run. Every run writes the same header, so that one size
    // stands for all iterations.
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes));
    st.counters["file_MB"] = double(bytes) / (1 << 20);
}
BENCHMARK(BM_WriteFilterFile)->Unit(benchmark::kMillisecond);

void BM_ReadFilterFile(benchmark::State& st) {
    qoc_stdout = 0;
    qox_config_header h = big_config();
    const std::vector<uint8_t> file = write_to_memory(h);
    std::vector<uint8_t> buf(file.size());
    int rc = 0;
    for (auto _ : st) {
        st.PauseTiming();
        // The buffer is refilled outside the timing so that each read starts from the same bytes,
        // which were written only once.
        std::memcpy(buf.data(), file.data(), file.size());
        st.ResumeTiming();
        // out lives inside the loop, so freeing the read records at the end of each run is part of
        // the timed cost.
        qox_config_header out;
        rc = qox_read_filters_into(buf.size(), buf.data(), 0, &out);
        benchmark::DoNotOptimize(out.program);
    }
    // rc holds only the last run's result, and it is checked once after timing so the check adds
    // no cost inside the loop.
    if (rc != 0) st.SkipWithError("reader refused the file");
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_ReadFilterFile)->Unit(benchmark::kMillisecond);

// The in-place check alone (no native records kept).
void BM_CheckFilterFile(benchmark::State& st) {
    qoc_stdout = 0;
    qox_config_header h = big_config();
    const std::vector<uint8_t> file = write_to_memory(h);
    std::vector<uint8_t> buf(file.size());
    for (auto _ : st) {
        st.PauseTiming();
        std::memcpy(buf.data(), file.data(), file.size());
        st.ResumeTiming();
        benchmark::DoNotOptimize(qox_read_filters(buf.size(), buf.data()));
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_CheckFilterFile)->Unit(benchmark::kMillisecond);

void BM_Sha1Only(benchmark::State& st) {
    qox_config_header h = big_config();
    const std::vector<uint8_t> file = write_to_memory(h);
    unsigned char md[20];
    for (auto _ : st) {
        // A fresh digest context is made and freed in each run. The 20-byte md buffer fits a SHA-1
        // digest.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
        EVP_DigestUpdate(ctx, file.data(), file.size());
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx, md, &n);
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(md);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_Sha1Only)->Unit(benchmark::kMillisecond);

}  // namespace
