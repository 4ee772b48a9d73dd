// A reference walker over the emitted pattern tables, written from the table
// encodings alone: it follows full rows and sparse words, failure links for
// sparse states, and reports every rule record of each state it reaches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qox/model.h"

namespace payload_walker {

struct hit {
    std::string pattern;  // the record's searched bytes
    size_t end;           // offset just past the match
    uint32_t filter_id;
};

// Writes the configuration to a temporary file and returns its bytes.
std::vector<uint8_t> write(qox_config_header& h);
// Every rule of the tag's tables that the text matches.
std::vector<hit> scan(const qox_program& p, int tag, const std::string& text);
// Rule numbers set in the row of a byte of the forward or backward table.
std::vector<int> first_byte(const qox_program& p, bool forward, unsigned char byte);

}  // namespace payload_walker
