// Bit-parallel regular expressions (at most 31 positions) and Horspool
// fixed-string search, as compiled into the program record's arrays.
#pragma once

#include <cstdint>

#include "qox/model.h"

// Matcher record words.
namespace qox::bpreg {
inline constexpr int optional = 0;
inline constexpr int run_start = 1;
inline constexpr int run_end = 2;
inline constexpr int table = 3;  // 256 words
inline constexpr int repeat = 259;
inline constexpr int initial = 260;
inline constexpr int accepting = 261;
inline constexpr int flags = 262;
inline constexpr uint32_t anchored = 0x80000000u;
inline constexpr int max_positions = 31;
}  // namespace qox::bpreg

// Search record words.
namespace qox::bmh {
inline constexpr int length = 256;
inline constexpr int pool_offset = 257;
inline constexpr int fold = 258;
}  // namespace qox::bmh

extern "C" {
// 0, -1 for a syntax error, or the complement of the last position for an
// unterminated bracket class.
int bpreg_compile(const char* text, int length, struct qox_regex* rec);
// Index of the byte where an accepting position is reached (state stored),
// or -1 at the end of the data (state stored, so the scan can continue over
// the next piece); anchored: a state that becomes empty returns that index
// with state 0.
int bpreg_scan(const struct qox_regex* rec, uint32_t* state, const unsigned char* data, int count);
// Adds every byte of class letter c to position pos, or, with a set, collects
// the bytes into the set (bracket classes).
void fillspecial(struct qox_regex* rec, int pos, int c, unsigned char* set);

// Skip table; with fold the pattern is lower-cased in place.
void hp_prep(unsigned char* pattern, int length, struct qox_bmh* rec, int fold);
// Offset just after the first match at or after start, or -1.
int hp_scan(const struct qox_bmh* rec, const unsigned char* pattern, const unsigned char* data, int length,
            int start);
}
