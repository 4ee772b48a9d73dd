// Fuzz target for the bit-parallel regular expression compiler and scanner
// and the Horspool search. Input: one length byte, the expression, then the
// data to scan. Horspool results are checked against a plain search.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qox/bpstring.h"
#include "qox/globals.h"
#include "qox/model.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qoc_build_case_tables();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t plen = std::min<size_t>(data[0] & 0x7f, size - 1);
    const bool fold = data[0] & 0x80;
    std::vector<char> text(data + 1, data + 1 + plen);  // exact length: overreads show
    const uint8_t* body = data + 1 + plen;
    const int blen = int(size - 1 - plen);

    qox_regex re{};
    if (bpreg_compile(text.data(), int(text.size()), &re) == 0) {
        uint32_t state = 0;
        int at = 0;
        while (at < blen) {
            const int r = bpreg_scan(&re, &state, body + at, blen - at);
            if (r < 0) break;
            if (r >= blen - at) std::abort();
            at += r + 1;
        }
    }

    if (plen == 0) return 0;
    std::vector<unsigned char> pat(text.begin(), text.end());
    qox_bmh rec{};
    hp_prep(pat.data(), int(pat.size()), &rec, fold);
    rec.w[qox::bmh::fold] = fold;  // the caller's part of the record
    std::vector<unsigned char> hay(body, body + blen);
    const int r = hp_scan(&rec, pat.data(), hay.data(), blen, 0);
    int want = -1;
    for (int i = 0; i + int(plen) <= blen && want < 0; ++i) {
        bool eq = true;
        for (size_t k = 0; k < plen && eq; ++k) {
            const unsigned char d = fold ? trlower[hay[size_t(i) + k]] : hay[size_t(i) + k];
            eq = d == pat[k];
        }
        if (eq) want = i + int(plen);
    }
    if (r != want) {
        std::fprintf(stderr, "hp_scan %d, plain search %d\n", r, want);
        std::abort();
    }
    return 0;
}
