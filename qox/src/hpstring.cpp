// Boyer-Moore-Horspool fixed-string search with optional case folding.
#include "qox/bpstring.h"
#include "qox/globals.h"

// Builds the Horspool shift table. Every byte shifts by len, and each pattern byte except the last
// shifts by its distance from the end, with later occurrences winning. "abc" gives a=2, b=1 and 3
// for all other bytes. With fold set, the pattern is lower-cased in place and both cases get the
// same shift.
extern "C" void hp_prep(unsigned char* pattern, int len, qox_bmh* rec, int fold) {
    int32_t* w = rec->w;
    if (len < 0) len = 0;
    if (fold)
        for (int i = 0; i < len; ++i) pattern[i] = trlower[pattern[i]];
    for (int b = 0; b < 256; ++b) w[b] = len;
    for (int i = 0; i + 1 < len; ++i) {
        w[pattern[i]] = len - 1 - i;
        if (fold) w[trupper[pattern[i]]] = len - 1 - i;
    }
    w[qox::bmh::length] = len;
}

// Returns the offset just past the first match at or after start, or -1 if there is none. The
// window moves by the shift of its last data byte, and always by at least 1.
extern "C" int hp_scan(const qox_bmh* rec, const unsigned char* pattern, const unsigned char* data, int length,
                       int start) {
    const int32_t* w = rec->w;
    const int m = w[qox::bmh::length];
    const bool fold = w[qox::bmh::fold] != 0;
    if (m <= 0 || start < 0) return -1;
    for (long pos = start; pos + m <= length;) {
        int j = m - 1;
        if (fold)
            while (j >= 0 && trlower[data[pos + j]] == pattern[j]) --j;
        else
            while (j >= 0 && data[pos + j] == pattern[j]) --j;
        if (j < 0) return int(pos + m);
        const int skip = w[data[pos + m - 1]];
        pos += skip > 0 ? skip : 1;
    }
    return -1;
}
