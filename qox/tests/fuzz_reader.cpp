// Fuzz target for the filter file reader. Built with libFuzzer under clang
// (QOX_LIBFUZZER=ON); otherwise the replay driver below runs it over seed
// files written by the real writer and a deterministic stream of mutations.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qox/filter_file.h"
#include "qox/globals.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> buf(data, data + size);
    qox_config_header out;
    qox_read_filters_into(buf.size(), buf.data(), 0, &out);
    std::vector<uint8_t> mini(data, data + size);
    qox_read_filters_mini(mini.size(), mini.data());
    return 0;
}

#ifndef QOX_LIBFUZZER
#include "tarn_test/files.h"
#include "test_util.h"

namespace {

std::vector<uint8_t> read_all(const char* path) {
    std::vector<uint8_t> b;
    if (FILE* f = std::fopen(path, "rb")) {
        uint8_t chunk[65536];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) b.insert(b.end(), chunk, chunk + n);
        std::fclose(f);
    }
    return b;
}

void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    if (off + 4 > b.size()) return;
    b[off] = uint8_t(v >> 24);
    b[off + 1] = uint8_t(v >> 16);
    b[off + 2] = uint8_t(v >> 8);
    b[off + 3] = uint8_t(v);
}

}  // namespace

int main(int argc, char** argv) {
    qoc_stdout = 0;
    size_t runs = 0;
    // "--seeds DIR" writes seed files for a libFuzzer corpus.
    if (argc == 3 && std::strcmp(argv[1], "--seeds") == 0) {
        int n = 0;
        for (int tags : {0, 1, 3})
            for (int macs : {0, 3}) {
                qox_config_header h = qoxtest::sample_config(tags, macs);
                tarn_test::WriteFile(std::string(argv[2]) + "/seed" + std::to_string(n++) + ".wqf",
                                    qoxtest::write_bytes(h));
            }
        return 0;
    }
    // Files named on the command line are replayed as they are.
    for (int i = 1; i < argc; ++i) {
        const auto b = read_all(argv[i]);
        LLVMFuzzerTestOneInput(b.data(), b.size());
        ++runs;
    }
    if (argc > 1) {
        std::printf("replayed %zu inputs\n", runs);
        return 0;
    }
    std::vector<std::vector<uint8_t>> plains;  // seed files, descrambled
    for (int tags : {0, 1, 3})
        for (int macs : {0, 3}) {
            qox_config_header h = qoxtest::sample_config(tags, macs);
            plains.push_back(qoxtest::walk_file(qoxtest::write_bytes(h)).plain);
        }
    std::mt19937_64 rng(20261212);
    const uint32_t interesting[] = {0, 1, 2, 7, 8, 0x7fffffff, 0x80000000u, 0xffffffffu, 0xfffffff0u, 16, 17, 32, 33,
                                    0x01000000, 4344, 0xacfeedacu};
    for (int iter = 0; iter < 4000; ++iter) {
        std::vector<uint8_t> plain = plains[rng() % plains.size()];
        const int kind = int(rng() % 6);
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t off = size_t(rng() % plain.size()) & ~size_t(3);
            switch (kind) {
            case 0:  // a count-sized word anywhere in the plain image
            case 1:
                put32(plain, off, interesting[rng() % (sizeof interesting / sizeof interesting[0])]);
                break;
            case 2:  // a single bit
                plain[off] ^= uint8_t(1u << (rng() % 8));
                break;
            case 3:  // truncate (keeping a valid trailer)
                plain.resize(std::max<size_t>(4, off));
                put32(plain, plain.size() - 4, 0xacfeedacu);
                break;
            case 4:  // grow with garbage before the trailer
                plain.insert(plain.end() - 4, size_t(rng() % 64), uint8_t(rng()));
                break;
            default:  // random bytes
                for (int k = 0; k < 8 && off + size_t(k) < plain.size(); ++k) plain[off + size_t(k)] = uint8_t(rng());
                break;
            }
        }
        std::vector<uint8_t> file = rng() % 4 ? qoxtest::rescramble(plain) : plain;
        LLVMFuzzerTestOneInput(file.data(), file.size());
        // Prefixes of the file also go through the mini reader.
        const size_t cut = file.empty() ? 0 : size_t(rng() % file.size());
        LLVMFuzzerTestOneInput(file.data(), cut);
        runs += 2;
    }
    std::printf("ran %zu inputs\n", runs);
    return 0;
}
#endif
