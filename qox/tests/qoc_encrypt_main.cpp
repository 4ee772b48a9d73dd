// qoc_encrypt: test-only tool that encrypts a plain policy for the compiler.
//   qoc_encrypt <plain.xml> <out> [seed]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "qoc_crypt.h"

// Reads a plain policy file in binary, enciphers it through qoctest::encrypt_policy and writes the
// bytes to the output path, replacing any old content. The optional seed is parsed by strtoul with
// base 0, so decimal, 0x hex or leading-0 octal all work; without it the seed is 1. Returns 2 on
// wrong usage and 1 when the input can't be read or the write fails.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <plain.xml> <out> [seed]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "can't open %s\n", argv[1]);
        return 1;
    }
    const std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const unsigned seed = argc > 3 ? unsigned(std::strtoul(argv[3], nullptr, 0)) : 1;
    const auto bytes = qoctest::encrypt_policy(plain, seed);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "can't write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
