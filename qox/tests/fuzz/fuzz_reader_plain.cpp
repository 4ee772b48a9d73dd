// Fuzz target for the filter file reader over descrambled images: the input
// is a file whose scrambled part is given in plain, so that mutations reach
// the section structure rather than garbling everything after them. The
// target scrambles it and runs the full and the mini reader.
// "qox_fuzz_reader_plain -descramble OUT_DIR FILE..." turns real compiler
// outputs into such a corpus.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qox/filter_file.h"
#include "qox/format.h"
#include "qox/globals.h"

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qoc_stdout = 0;
    if (*argc >= 3 && std::strcmp((*argv)[1], "-descramble") == 0) {
        for (int i = 3; i < *argc; ++i) {
            std::vector<uint8_t> b = read_all((*argv)[i]);
            if (b.size() < qox::QOX_SCRAMBLE_START + 4) continue;
            qox::scrambler s;
            s.descramble(b.data() + qox::QOX_SCRAMBLE_START, b.size() - qox::QOX_SCRAMBLE_START - 4);
            std::string out = std::string((*argv)[2]) + "/" + std::to_string(i) + ".plain";
            if (FILE* f = std::fopen(out.c_str(), "wb")) {
                std::fwrite(b.data(), 1, b.size(), f);
                std::fclose(f);
            }
        }
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> buf(data, data + size);
    if (buf.size() >= qox::QOX_SCRAMBLE_START + 4) {
        qox::scrambler s;
        s.scramble(buf.data() + qox::QOX_SCRAMBLE_START, buf.size() - qox::QOX_SCRAMBLE_START - 4);
    }
    std::vector<uint8_t> copy = buf;
    qox_config_header out;
    qox_read_filters_into(copy.size(), copy.data(), 0, &out);
    qox_free_config(out);
    copy = buf;
    qox_read_filters_mini(copy.size(), copy.data());
    return 0;
}
