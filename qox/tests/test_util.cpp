/*
 * Builds and inspects filter file images for the tests. sample_config fills a qox_config_header
 * with small, known contents in every part. write_bytes serializes it with qox_write_filters and
 * reads the result back. walk_file checks that layout on its own terms: it tests the trailer,
 * descrambles everything after the 4352-byte header, walks marked sections, unmarked blocks and
 * per-tag arrays, and recomputes the SHA-1 digest. rescramble turns a plain image back into file
 * form.
 */
#include "test_util.h"

#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qox/filter_file.h"

namespace qoxtest {

// Reads four bytes as a big-endian word, so 00 00 13 C7 gives 5063.
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

qox_config_header sample_config(int tags, int macs) {
    qox_config_header h;
    h.num_settings = 1024;
    // Slots 0 to 172 get 0x5000 plus their index, so each holds a distinct word; slot 5 holds
    // 0x5005.
    for (int i = 0; i < 173; ++i) h.settings[i] = 0x5000 + i;
    h.ut_count = 2;
    h.ut_index[3] = 1;
    h.inbound.resize(32);
    h.outbound.resize(32);
    wq_bitarray_set_bit(h.inbound[0].tcp, 21);
    wq_bitarray_set_bit(h.inbound[1].udp, 53);
    wq_bitarray_set_bit(h.outbound[1].proto, 17);
    for (int i = 0; i < 3; ++i) {
        qox_log_policy lp;
        lp.id = uint16_t(100 + i);
        lp.priority = uint16_t(7 - i);
        lp.memory = 0xffffffff;
        lp.flags = 0x40000000;
        lp.fields[0].kind = 1;
        lp.fields[0].v[1] = (2048u << 16) | (6u << 8) | 3u;
        lp.fields[1].rank = 0;
        lp.fields[1].kind = 11;
        lp.fields[1].v[0] = 80;
        lp.fields[1].v[1] = 81;
        lp.nfields = 2;
        h.log_policies.push_back(lp);
    }

    h.program = std::make_unique<qox_program>();
    qox_program& p = *h.program;
    p.ntags = uint32_t(tags);
    for (int t = 0; t < tags; ++t) {
        qox_pattern_block& b = p.blocks[t];
        if (t == 1) continue;  // a tag in use without patterns writes nothing
        b.n_full = b.n_full_a = b.n_full_b = 1;
        b.n_states = b.n_states2 = 3;
        b.rows.assign(256, 0);
        b.rows['a'] = 1 * 4 + 2;
        b.sparse_start = {0, 0, 0};
        // The sparse word packs 'b' in the low bits with bits 12 and 13 set and the value 2 from
        // bit 14: 0x62 | 0x1000 | 0x2000 | 0x8000 = 0xB062.
        b.sparse = {uint32_t('b') | (1u << 12) | (1u << 13) | (2u << 14), 256, 256};
        b.n_sparse = 3;
        b.fail = {0, 0, 0};
        b.first_rule = {0, 0, 1};
        b.n_auto_rules = 1;
        b.n_further = 1;
        b.n_ext = 2;
        b.rules.resize(3);
        b.rules[1].len = 2;
        b.rules[1].flags = 0x100000 | uint32_t(t);
        b.rules[2].counter = 7;
        b.side.resize(3);
        b.side[1].key = 1;
        b.ext_index = {0, 5, 6};
    }
    p.ct_first_filter = {0, 1};
    p.ct_nfilters = {0, 2};
    p.ct_nvars = {0, 1};
    p.gvars = {0, 0, 0};
    qox_contype ct;
    ct.port_low = 80;
    ct.port_high = 80;
    ct.flags = 1u << 29;
    ct.ctype = 1;
    p.contypes = {ct, ct};
    p.contypes[1].port_low = p.contypes[1].port_high = 65537;
    p.ct_first_record[1] = 0;
    p.ct_first_record[2] = 1;
    p.dports = {77, 65537};
    p.filters.resize(3);
    p.filters[1].id = 4242;
    p.filters[2].id = 4343;
    p.filters[2].hours[0] = 0x81;
    qox_init_pool(p.strpool);
    addstr_nt(p, "hello");
    for (int i = 1; i < 9; ++i) p.log_bands[i] = 0xE0000000u;
    p.pairs = {1, 0};
    p.uriopt.assign(122, 0);
    p.uriopt[96] = 0x12;
    p.event_index = {1};
    p.event_rules.resize(2);
    p.event_rules[0].pat_off = 0;
    p.event_rules[1].pat_off = 2;
    p.type_nodes = {{55, 1}, {36, 0}};
    p.instrs = {{1, 0, 0, 0}, {130, 0x1000, 5, 0}, {64, 0, 3, 0}};
    p.class_sets.resize(1);
    p.class_sets[0].b['x'] = 1;
    p.regexes.resize(1);
    p.regexes[0].w[262] = 0x80000000u;
    p.bmhs.resize(2);
    p.bmhs[1].w[256] = 5;
    p.contexts.resize(2);
    p.contexts[1].id = 9;
    p.fwd_first_byte.assign(2048, 0);
    wq_bitarray_set_bit(p.fwd_first_byte.data() + 8 * 'a', 3);
    p.flags = 0xA000000000000000ull;

    h.rules = std::make_unique<qox_rule_set>();
    qox_rule_set& r = *h.rules;
    r.interfaces.resize(2);
    r.interfaces[0].w[0] = 11;
    r.interfaces[1].w[0] = 11;
    r.interfaces[1].w[1] = 1;
    qox_packet_rule pr;
    pr.type = 1;
    pr.id = 31337;
    pr.proto = 6;
    pr.action = 2;
    pr.priority = 4;
    pr.dst.port_first = 0;
    pr.dst.port_count = 1;
    pr.flags = 0x4008;
    r.packet_rules = {pr, pr};
    r.packet_rules[1].id = 31338;
    r.schedules.resize(2);
    r.schedules[1].hours[20] = 0x80;
    for (int i = 0; i < macs; ++i) {
        qox_mac_entry m;
        m.len = 6;
        m.addr[0] = uint8_t(0x10 + i);
        r.macs.push_back(m);
    }
    qox_init_pool(r.strpool);
    addpktstrn(r, "root", 4);
    r.users = {{1, 4, 0, 0}};
    r.processes = {{1, 4}};
    r.ports = {{20, 21}, {443, 443}};
    qox_ip_entry ip;
    ip.first[0] = 0x0a000001;
    ip.second[0] = 0xffffff00;
    r.ip_masks = {ip};
    ip.flags = 0x80000000u;
    r.ip_ranges = {ip, ip};
    return h;
}

// Writes into an anonymous temporary file and returns the whole file, passing the writer's return
// code to rc when one is given. The size comes from seeking to the end, and a short read yields an
// empty vector.
std::vector<uint8_t> write_bytes(qox_config_header& h, int* rc) {
    FILE* f = std::tmpfile();
    const int r = qox_write_filters(h, f);
    if (rc) *rc = r;
    std::fflush(f);
    std::vector<uint8_t> out;
    std::fseek(f, 0, SEEK_END);
    out.resize(size_t(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    if (!out.empty() && std::fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
    std::fclose(f);
    return out;
}

namespace {
// Nine key bytes, cycled by position in both stream functions below.
const uint8_t kKeyLow[9] = {0x3b, 0xf7, 0x63, 0xa8, 0x24, 0xe5, 0x4f, 0xd0, 0x13};

// The running value k starts at 0. Each byte is XORed with k plus the current key byte, and k then
// grows by that key byte and the recovered plain byte, so each mask depends on every plain byte
// before it.
void descramble_ref(uint8_t* d, size_t n) {
    unsigned k = 0, i = 0;
    for (size_t x = 0; x < n; ++x) {
        const uint8_t p = uint8_t(d[x] ^ uint8_t(k + kKeyLow[i]));
        d[x] = p;
        k = (k + kKeyLow[i] + p) & 0xff;
        i = (i + 1) % 9;
    }
}
// Uses the same stream, with k advancing by the plain byte read before it is overwritten. This
// keeps both functions in step and makes each the inverse of the other.
void scramble_ref(uint8_t* d, size_t n) {
    unsigned k = 0, i = 0;
    for (size_t x = 0; x < n; ++x) {
        const uint8_t p = d[x];
        d[x] = uint8_t(p ^ uint8_t(k + kKeyLow[i]));
        k = (k + kKeyLow[i] + p) & 0xff;
        i = (i + 1) % 9;
    }
}
}  // namespace

// Scrambles everything between the first 4352 bytes and the 4-byte trailer; a file of 4356 bytes
// or fewer comes back unchanged.
std::vector<uint8_t> rescramble(const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> f = plain;
    if (f.size() > 4352 + 4) scramble_ref(f.data() + 4352, f.size() - 4352 - 4);
    return f;
}

// Reports the first failure in error, the spans it found in sections, and whether the stored
// digest matches.
walk_result walk_file(const std::vector<uint8_t>& file) {
    walk_result w;
    w.plain = file;
    auto& b = w.plain;
    const size_t len = b.size();
    if (len < 4352 + 4) {
        w.error = "too short";
        return w;
    }
    // The trailer is checked on the still scrambled copy; only then is the body descrambled in
    // place in w.plain.
    if (be32(&b[len - 4]) != 0xacfeedac) {
        w.error = "trailer";
        return w;
    }
    descramble_ref(b.data() + 4352, len - 4352 - 4);
    size_t pos = 0;
    // Marked sections are numbered from 1 in file order, and each mark must carry the next number.
    uint32_t tag = 1;
    auto fail = [&](const std::string& e) {
        if (w.error.empty()) w.error = e + " at " + std::to_string(pos);
        return false;
    };
    // Written as a subtraction so it cannot overflow. pos never passes len - 4, because it only
    // advances after need succeeds.
    auto need = [&](size_t n) { return n <= len - 4 - pos; };
    // A section is n data bytes, zero padding up to a multiple of 8, then an 8-byte mark of
    // 0xacfeedac and the tag. The 4344-byte header is already aligned, so its mark ends at 4352,
    // where scrambling starts.
    auto section = [&](size_t n, bool hashed) {
        if (!need(n)) return fail("section overruns");
        const size_t start = pos;
        pos += n;
        while (pos % 8) {
            if (!need(1) || b[pos] != 0) return fail("non-zero padding");
            ++pos;
        }
        if (!need(8) || be32(&b[pos]) != 0xacfeedac || be32(&b[pos + 4]) != tag) return fail("bad mark");
        pos += 8;
        w.sections.push_back({start, n, tag, hashed});
        ++tag;
        return true;
    };
    // Unmarked blocks are recorded with tag 0 and counted as hashed; they have no mark, and
    // padding is optional.
    auto unmarked = [&](size_t n, bool padded) {
        if (!need(n)) return fail("block overruns");
        w.sections.push_back({pos, n, 0, true});
        pos += n;
        if (padded)
            while (pos % 8) {
                if (!need(1) || b[pos] != 0) return fail("non-zero padding");
                ++pos;
            }
        return true;
    };
    // Counts are read as signed words. A negative count gives a negative size, which becomes a
    // huge size_t and fails need.
    auto s32 = [&](size_t off) { return int64_t(int32_t(be32(&b[off]))); };
    if (!section(4344, true)) return w;
    const size_t ut = be32(&b[4152]);
    // Two sections of ut * 16416 bytes, with ut taken from header offset 4152, then a section of
    // 536-byte records counted at offset 4312.
    if (!section(ut * 16416, true) || !section(ut * 16416, true) || !section(be32(&b[4312]) * 536, true)) return w;
    // The 3152-byte prog section and the 160-byte rules section are not hashed; their fields give
    // the counts for the rest of the file.
    const size_t prog = pos;
    if (!section(3152, false)) return w;
    const size_t rules = pos;
    if (!section(160, false)) return w;
    // The count at offset 8 of the s-th 16-byte entry in the rules section.
    auto slot = [&](int s) { return s32(rules + 16 * s + 8); };
    const int64_t nct = s32(prog + 1800);
    const int64_t sizes[][2] = {{nct, 4},
                                {nct, 4},
                                {nct, 4},
                                {s32(prog + 1832), 4},
                                {s32(prog + 1848), 36},
                                {s32(prog + 2896), 4},
                                {slot(0), 56},
                                {slot(1), 152},
                                {slot(2), 24},
                                {slot(3), 10},
                                {slot(7), 4},
                                {slot(8), 36},
                                {slot(9), 36},
                                {s32(prog + 3116), 40},
                                {256, 32},
                                {256, 32}};
    for (auto& s : sizes)
        if (!section(size_t(s[0] * s[1]), true)) return w;
    // A lone mark word with no tag closes this run and is then taken as a 4-byte unmarked block.
    if (!need(4) || be32(&b[pos]) != 0xacfeedac) {
        fail("end of mini");
        return w;
    }
    if (!unmarked(4, false) || !unmarked(size_t(slot(4)), true)) return w;
    if (!section(size_t(slot(5) * 16), true) || !section(size_t(slot(6) * 8), true)) return w;
    if (!unmarked(size_t(s32(prog + 2936)), true)) return w;
    if (!unmarked(size_t(be16(&b[prog + 2976])) * 8, false) || !unmarked(be32(&b[prog + 2992]), true)) return w;
    const int64_t tail[][2] = {{s32(prog + 3016), 4},    {s32(prog + 3032), 44},  {s32(prog + 3064), 12},
                               {s32(prog + 3048), 8},    {s32(prog + 3080), 256}, {s32(prog + 3096), 1052},
                               {s32(prog + 3112), 1036}, {s32(prog + 2912), 104}};
    for (auto& s : tail)
        if (!section(size_t(s[0] * s[1]), true)) return w;
    const uint32_t ntags = be32(&b[prog + 4]);
    // At most 16 tag records, 112 bytes each, start 8 bytes into prog. A record whose word at +40
    // is zero is skipped.
    for (uint32_t t = 0; t < ntags && t < 16; ++t) {
        const size_t bo = prog + 8 + 112 * t;
        if (s32(bo + 40) == 0) continue;
        // Eight arrays per used tag, written back to back without padding or marks.
        const int64_t parts[] = {s32(bo + 108) * 1024,
                                 s32(bo + 96) * 4,
                                 s32(bo + 24) * 4,
                                 s32(bo + 40) * 4,
                                 s32(bo + 40) * 4,
                                 (s32(bo + 84) + s32(bo + 88) + 1) * 44,
                                 (s32(bo + 84) + s32(bo + 88) + 1) * 16,
                                 (s32(bo + 80) + 1) * 4};
        for (int64_t n : parts)
            if (!unmarked(size_t(n), false)) return w;
    }
    if (pos != len - 4) {
        fail("bytes before the trailer");
        return w;
    }
    // Digest: every hashed span in file order, with the digest bytes as zero.
    std::vector<uint8_t> hashed;
    // The header and its mark are hashed with the 20 stored digest bytes at offset 28 zeroed.
    std::vector<uint8_t> hdr(b.begin(), b.begin() + 4352);
    std::memset(&hdr[28], 0, 20);
    hashed.insert(hashed.end(), hdr.begin(), hdr.end());
    size_t cursor = 4352;
    // The end of the rules section's mark. rules is a multiple of 8 and so is 160, so the padding
    // term is 0 and prog_end is rules + 168.
    const size_t prog_end = rules + 160 + ((rules + 160) % 8 ? 8 - (rules + 160) % 8 : 0) + 8;
    hashed.insert(hashed.end(), b.begin() + long(cursor), b.begin() + long(prog));
    // Hashing skips prog up to prog_end, which holds the two unhashed sections and their marks,
    // and stops before the trailer.
    hashed.insert(hashed.end(), b.begin() + long(prog_end), b.begin() + long(len - 4));
    uint8_t md[20];
    SHA1(hashed.data(), hashed.size(), md);
    w.digest_ok = std::memcmp(md, &b[28], 20) == 0;
    return w;
}

}  // namespace qoxtest
