/*
 * Gives tests a reference reading of compiled filter tables: write runs the real writer into a
 * temporary file and returns its bytes, scan walks one tag's pattern automaton over a text, and
 * first_byte lists the rule bits set in one byte's row.
 */
#include "payload_walker.h"

#include <cstdio>
#include <cstdlib>

#include "qox/filter_file.h"

namespace payload_walker {

std::vector<uint8_t> write(qox_config_header& h) {
    FILE* f = std::tmpfile();
    if (!f) std::abort();
    if (qox_write_filters(h, f) != 0) std::abort();
    std::fflush(f);
    // Flushed and rewound so the reads below start at byte zero and see everything written.
    std::rewind(f);
    std::vector<uint8_t> bytes;
    for (int ch; (ch = std::fgetc(f)) != EOF;) bytes.push_back(uint8_t(ch));
    std::fclose(f);
    return bytes;
}

namespace {
unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
}  // namespace

std::vector<hit> scan(const qox_program& p, int tag, const std::string& text) {
    std::vector<hit> out;
    const qox_pattern_block& b = p.blocks[tag];
    if (b.n_states == 0) return out;
    int32_t s = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char x = (unsigned char)text[i];
        for (;;) {
            // States below n_full have a 256-entry row; the next state is the entry shifted right
            // by 2.
            if (s < b.n_full) {
                s = b.rows[size_t(s) * 256 + x] >> 2;
                break;
            }
            bool found = false;
            // Sparse words end at 256; the low 8 bits hold the byte, bits from 14 up the next
            // state.
            for (size_t w = size_t(b.sparse_start[size_t(s)]); b.sparse[w] != 256; ++w) {
                if ((b.sparse[w] & 0xFF) == lower(x)) {
                    s = int32_t(b.sparse[w] >> 14);
                    found = true;
                    break;
                }
            }
            if (found) break;
            // No word matched, so follow the failure link and retry the same byte.
            s = b.fail[size_t(s)] >> 1;
        }
        const int32_t first = b.first_rule[size_t(s)];
        // Zero marks a state with no rules, so record 0 is never reported.
        if (first == 0) continue;
        // A state's records are consecutive; the one with flag bit 20 ends them.
        for (int32_t r = first;; ++r) {
            const qox_pattern_rule& rec = b.rules[size_t(r)];
            const uint32_t fi = b.side[size_t(r)].filter;
            hit h;
            h.pattern.assign(reinterpret_cast<const char*>(&p.strpool[rec.pat_off + rec.lead]),
                             size_t(rec.len - rec.lead - rec.trail));
            h.end = i + 1;
            h.filter_id = fi < p.filters.size() ? p.filters[fi].id : 0;
            out.push_back(h);
            if (rec.flags & (1u << 20)) break;
        }
    }
    return out;
}

std::vector<int> first_byte(const qox_program& p, bool forward, unsigned char byte) {
    const auto& t = forward ? p.fwd_first_byte : p.bwd_first_byte;
    std::vector<int> out;
    if (t.empty()) return out;
    for (int r = 0; r < 256; ++r)
        if (t[size_t(byte) * 8 + size_t(r / 32)] & (1u << (r % 32))) out.push_back(r);
    return out;
}

}  // namespace payload_walker
