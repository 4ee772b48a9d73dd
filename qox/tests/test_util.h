// Shared helpers of the qox tests: a sample configuration with distinctive
// values everywhere and an independent file walker.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qox/model.h"
#include "tarn_test/files.h"
#include "tarn_test/process.h"
#include "tarn_test/temp_dir.h"

namespace qoxtest {

// A configuration touching every table of the file; `tags` pattern blocks
// in use (0 = none), `macs` MAC entries.
qox_config_header sample_config(int tags = 2, int macs = 3);

// Writes the configuration with the real writer and returns the file bytes.
std::vector<uint8_t> write_bytes(qox_config_header& h, int* rc = nullptr);

// An independent look at a written file: the sections as found, with the
// plain bytes after descrambling (own scrambler, not the library's).
struct walked_section {
    size_t data_off;   // file offset of the data
    size_t data_len;
    uint32_t tag;      // 0 for unmarked blocks
    bool hashed;
};
struct walk_result {
    std::vector<uint8_t> plain;  // whole file, descrambled from 4352 to len-4
    std::vector<walked_section> sections;
    bool digest_ok = false;
    std::string error;  // empty when the frame is right
};
walk_result walk_file(const std::vector<uint8_t>& file);

// Re-scrambles a plain image (as walk_file gives it) back to file form.
std::vector<uint8_t> rescramble(const std::vector<uint8_t>& plain);

uint32_t be32(const uint8_t* p);
uint16_t be16(const uint8_t* p);

}  // namespace qoxtest
