// Compiled filter file writer and reader.
//
// File frame: the header (plain) and mark 1, then every further section
// scrambled with a keyed running sum, each section padded to a multiple of 8
// of the file offset and closed by {0xacfeedac, tag}; a SHA-1 over the plain
// bytes of every section but the program and rule records sits in the header;
// a plain 0xacfeedac trailer ends the file. qox/format.h has the constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "qox/model.h"

extern "C" {
// Full check of a whole file held in memory. Works in place: the buffer is
// descrambled, its digest bytes are zeroed and header word 48 receives the
// length of the mini part. 0 valid, -28 bad trailing mark, -1 anything else.
int qox_read_filters(size_t length, unsigned char* buffer);
// Check of a buffer that holds only the mini part (the leading bytes up to
// and including the end-of-mini mark). 0, -28 (bad mini mark) or -1.
int qox_read_filters_mini(size_t length, unsigned char* buffer);
int qox_read_filters_gen(size_t length, unsigned char* buffer, int mini);
}

// Writes the whole file for the configuration and releases every table
// hanging from the header. Returns 0, or -1 when a write came up short (or
// the model was inconsistent; the file is then not to be used).
int qox_write_filters(qox_config_header& header, FILE* out);

// The reader proper: as qox_read_filters_gen, and on success (result 0) the
// decoded configuration in *out (never pointers into the buffer). A mini read
// leaves the arrays after tag 22 empty and the tag count 0.
int qox_read_filters_into(size_t length, unsigned char* buffer, int mini, qox_config_header* out);

namespace qox {
// The scrambler, for writers of other tools and for tests: scrambles or
// descrambles n bytes in place, continuing from state {k, i}.
struct scrambler {
    uint32_t k = 0;
    unsigned i = 0;
    void scramble(uint8_t* data, size_t n);
    void descramble(uint8_t* data, size_t n);
};
}  // namespace qox
