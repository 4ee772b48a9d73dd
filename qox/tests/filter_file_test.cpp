// Compiled filter file: record images, frame, digest, scrambler, reader.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "qox/codec.h"
#include "qox/filter_file.h"
#include "qox/globals.h"
#include "test_util.h"

using namespace qoxtest;

namespace {

// Fixture that sets qoc_stdout to 0 before each test and back to 1 afterwards; the FilterFile
// tests below use it through an alias.
struct QuietDiagnostics : ::testing::Test {
    void SetUp() override { qoc_stdout = 0; }
    void TearDown() override { qoc_stdout = 1; }
};

// Starts from a zero-filled buffer of image_size_v<T> bytes, so any byte that encode leaves alone
// reads as 0, which is what the stray-byte pass of expect_fields checks.
template <class T>
std::vector<uint8_t> image(const T& rec) {
    std::vector<uint8_t> out(qox::codec::image_size_v<T>, 0);
    qox::codec::encode(rec, out.data());
    return out;
}

// One expected field in an encoded image: its byte offset, its width, and the unsigned value its
// bytes must decode to.
struct field_check {
    size_t off;
    int width;  // 1, 2, 4 or 8
    uint64_t value;
};

// Decodes each listed field most-significant byte first and marks its bytes as covered, then
// requires every uncovered byte to be zero. The listed fields must lie inside the image, and
// overlapping fields are allowed.
void expect_fields(const std::vector<uint8_t>& img, size_t size, const std::vector<field_check>& fields,
                   const char* what) {
    // A failed ASSERT here returns only from this helper, before any out-of-range indexing. The
    // calling test goes on to its next record.
    ASSERT_EQ(img.size(), size) << what;
    std::vector<bool> covered(img.size(), false);
    for (const auto& f : fields) {
        uint64_t v = 0;
        for (int i = 0; i < f.width; ++i) {
            // Big-endian accumulation: for width 2, bytes 0x82 0x00 give (0x82 << 8) | 0x00 =
            // 0x8200, the value expected for pr.flags at offset 142.
            v = (v << 8) | img[f.off + size_t(i)];
            covered[f.off + size_t(i)] = true;
        }
        EXPECT_EQ(v, f.value) << what << " offset " << f.off;
    }
    // Every byte not named above is zero: nothing leaks into reserved space.
    for (size_t i = 0; i < img.size(); ++i) {
        if (!covered[i]) {
            EXPECT_EQ(img[i], 0) << what << " stray byte at " << i;
        }
    }
}

// Each record is filled with distinct values so that a field landing at the wrong offset or width
// shows up as a mismatch or a stray byte.
TEST(RecordImages, EachRecordAtItsOffsets) {
    qox_packet_rule pr;
    pr.type = 1;
    pr.id = 0x01020304;
    pr.proto = 0x0111;
    pr.proto2 = 0x0002;
    // A negative int must come out as its 32-bit two's-complement value, so -1 is expected as
    // 0xffffffff at offset 12.
    pr.interfaces = -1;
    pr.frame_type = 34525;
    pr.schedule = 5;
    pr.context = 6;
    pr.action = 4;
    pr.priority = 4;
    pr.src.ipmask_first = 0x11;
    // src starts at offset 40, and its flags word lies 32 bytes in, at offset 72. The dst block
    // follows at 76, so dst.port_first is expected at 76+16 and dst.mac_count at 76+28.
    pr.src.flags = 0x80000000u;
    pr.dst.port_first = 0x22;
    pr.dst.mac_count = 0x33;
    pr.luser_first = 7;
    pr.ruser_count = 8;
    pr.proc_first = 9;
    pr.icmp_type = 3;
    pr.icmp_code = 4;
    pr.tcp_flags = 2;
    pr.flags = 0x8200;
    pr.pdu_period = 0xabcdef01;
    expect_fields(image(pr), 152,
                  {{0, 4, 1},       {4, 4, 0x01020304}, {8, 2, 0x0111},   {10, 2, 2},        {12, 4, 0xffffffff},
                   {16, 4, 34525},  {20, 4, 5},         {28, 4, 6},       {32, 4, 4},        {36, 2, 4},
                   {40, 4, 0x11},   {72, 4, 0x80000000}, {76 + 16, 4, 0x22}, {76 + 28, 4, 0x33}, {112, 4, 7},
                   {124, 4, 8},     {128, 4, 9},        {136, 2, 3},      {138, 2, 4},       {140, 2, 2},
                   {142, 2, 0x8200}, {144, 4, 0xabcdef01}},
                  "packet rule");

    // first[3] at offset 12 shows that first holds 4-byte words starting at 0. second follows at
    // 16 and flags at 32, which makes the record 36 bytes.
    qox_ip_entry ip;
    ip.first[0] = 0xc0a80001;
    ip.first[3] = 0x01;
    ip.second[0] = 0xffffff00;
    ip.flags = 0x80000000u;
    expect_fields(image(ip), 36, {{0, 4, 0xc0a80001}, {12, 4, 1}, {16, 4, 0xffffff00}, {32, 4, 0x80000000}}, "ip");

    qox_mac_entry mac;
    mac.len = 6;
    mac.addr[0] = 0xaa;
    // addr[7] is expected at offset 9, so addr is byte-wide and starts right after the 2-byte len.
    mac.addr[7] = 0xbb;
    expect_fields(image(mac), 10, {{0, 2, 6}, {2, 1, 0xaa}, {9, 1, 0xbb}}, "mac");

    expect_fields(image(qox_user_entry{1, 2, 3, 4}), 16, {{0, 4, 1}, {4, 4, 2}, {8, 4, 3}, {12, 4, 4}}, "user");
    expect_fields(image(qox_process_entry{5, 6}), 8, {{0, 4, 5}, {4, 4, 6}}, "process");
    expect_fields(image(qox_port_range{20, 21}), 4, {{0, 2, 20}, {2, 2, 21}}, "port range");

    qox_contype ct;
    ct.port_low = 1;
    ct.port_high = 20000;
    ct.interfaces = 0x10;
    ct.ip = 0x0a000001;
    // Bytes 26 and 27, between ctype and fwd_init, are not listed, so they must stay zero.
    ct.flags = 0xE0800000u;
    ct.ssl_id = 3;
    ct.ctype = 0x0102;
    ct.fwd_init = 0x44;
    ct.bwd_init = 0x55;
    expect_fields(image(ct), 36,
                  {{0, 4, 1}, {4, 4, 20000}, {8, 4, 0x10}, {12, 4, 0x0a000001}, {16, 4, 0xE0800000},
                   {20, 4, 3}, {24, 2, 0x0102}, {28, 4, 0x44}, {32, 4, 0x55}},
                  "contype");

    qox_pattern_rule rule;
    rule.ordinal = 0x0201;
    rule.ctype = 7;
    rule.len = 5;
    rule.pat_off = 0x1234;
    rule.code = 0x99;
    rule.dmin = 10;
    rule.dmax = 20;
    rule.lead = 1;
    rule.trail = 2;
    // gap, ext and endpos are single bytes at 18, 19 and 20. Bytes 21 to 23 are unlisted padding.
    rule.gap = 253;
    rule.ext = 1;
    rule.endpos = 6;
    rule.mask_a = 0x21;
    rule.mask_b = 0x3;
    rule.state = 4;
    rule.counter = 8191;
    rule.flags = 0x00408000;
    expect_fields(image(rule), 44,
                  {{0, 2, 0x0201}, {2, 1, 7},  {3, 1, 5},    {4, 4, 0x1234}, {8, 4, 0x99},   {12, 2, 10},
                   {14, 2, 20},    {16, 1, 1}, {17, 1, 2},   {18, 1, 253},   {19, 1, 1},     {20, 1, 6},
                   {24, 4, 0x21},  {28, 4, 3}, {32, 2, 4},   {34, 2, 8191},  {36, 4, 0x00408000}},
                  "pattern rule");

    qox_filter_def fd;
    fd.ctype = 2;
    fd.ordinal = 3;
    fd.init_state = 4;
    fd.id = 5;
    fd.context = 6;
    fd.interfaces = -1;
    fd.flags = 0x01000000;
    // hours is byte-wide from offset 26, so hours[20] is expected at 26+20 = 46.
    fd.hours[0] = 0x01;
    fd.hours[20] = 0x80;
    fd.start_hour = 8;
    fd.start_min = 30;
    // The words at 54, 56, 58 and 60 are expected as 0xffff even though this test sets none of
    // those fields.
    fd.negate = 0x8000;
    fd.weekday_end = 5;
    fd.pdu_period = 60;
    fd.strbase = 77;
    expect_fields(image(fd), 104,
                  {{0, 2, 2},   {2, 2, 3},      {4, 4, 4},        {8, 4, 5},        {12, 4, 6},  {16, 4, 0xffffffff},
                   {20, 4, 0x01000000}, {26, 1, 1}, {46, 1, 0x80}, {50, 2, 8},  {52, 2, 30},
                   {54, 2, 0xffff}, {56, 2, 0xffff}, {58, 2, 0xffff}, {60, 2, 0xffff}, {62, 2, 0x8000},
                   {74, 2, 5},  {76, 4, 60},    {80, 4, 77}},
                  "filter def");

    qox_context cx;
    cx.id = 1;
    cx.cache = 2;
    cx.str = 3;
    cx.code = 4;
    cx.dep = 5;
    cx.varname = 6;
    cx.flags = 0x70000000;
    expect_fields(image(cx), 40,
                  {{0, 4, 1}, {4, 4, 2}, {20, 4, 3}, {24, 4, 4}, {28, 4, 5}, {32, 4, 6}, {36, 4, 0x70000000}},
                  "context");

    // A negative last operand, -2, must encode as 0xfffffffe at offset 8.
    expect_fields(image(qox_instr{130, 0x1000, 5, -2}), 12,
                  {{0, 2, 130}, {2, 2, 0x1000}, {4, 4, 5}, {8, 4, 0xfffffffe}}, "instr");
    expect_fields(image(qox_type_node{35, -1}), 8, {{0, 4, 35}, {4, 4, 0xffffffff}}, "type node");

    qox_log_policy lp;
    lp.id = 100;
    lp.priority = 7;
    lp.memory = 42;
    lp.pdu_count = 3;
    lp.flags = 0xC0000000u;
    // Each log field entry is 24 bytes and the entries start at offset 24, so fields[20] begins at
    // 24+20*24 = 504. Within an entry, rank is at +2, kind at +3 and flags at +4, and v holds
    // 4-byte words from +8, so v[1] sits at +12 and v[3] at +20.
    lp.fields[0].kind = 1;
    lp.fields[0].v[1] = 0x08000601;
    lp.fields[20].rank = 19;
    lp.fields[20].kind = 20;
    lp.fields[20].flags = 1;
    lp.fields[20].v[3] = 0x00050002;
    // nfields follows the 22 entries: 24+22*24 = 552 would pass the 536-byte image, but nfields is
    // expected at 528 = 24+21*24.
    lp.nfields = 21;
    expect_fields(image(lp), 536,
                  {{0, 2, 100}, {2, 2, 7}, {4, 4, 42}, {8, 4, 3}, {16, 4, 0xC0000000}, {24 + 3, 1, 1},
                   {24 + 12, 4, 0x08000601}, {504 + 2, 1, 19}, {504 + 3, 1, 20}, {504 + 4, 4, 1},
                   {504 + 20, 4, 0x00050002}, {528, 4, 21}},
                  "log policy");

    qox_interface_config ic;
    // w holds 4-byte words, so w[11] is at 44 and the whole record is 14 words (56 bytes).
    ic.w[0] = 11;
    ic.w[11] = 1;
    expect_fields(image(ic), 56, {{0, 4, 11}, {44, 4, 1}}, "interface config");

    qox_schedule sc;
    sc.hours[0] = 1;
    sc.hours[20] = 0x80;
    expect_fields(image(sc), 24, {{0, 1, 1}, {20, 1, 0x80}}, "schedule");

    qox_bmh bmh;
    // w[256] at 1024 and w[258] at 1032 give 259 words, or 1036 bytes.
    bmh.w[0] = 3;
    bmh.w[256] = 3;
    bmh.w[258] = 1;
    expect_fields(image(bmh), 1036, {{0, 4, 3}, {1024, 4, 3}, {1032, 4, 1}}, "bmh");
    qox_regex re;
    // Same word layout with 263 words: w[3+'a'] is at 4*(3+'a'), and w[262] is the last word, at
    // 1048.
    re.w[3 + 'a'] = 1;
    re.w[262] = 0x80000000u;
    expect_fields(image(re), 1052, {{4 * (3 + 'a'), 4, 1}, {1048, 4, 0x80000000}}, "regex");
}

// Bit n of each bit array is stored in 32-bit word n/32 at bit position n%32. proto is 256 bits at
// offset 0, so bit 255 is the top bit of the word at 28. tcp follows at 32, so bit 33 is bit 1 of
// the word at 36. udp starts at 32+8192, so bit 65535 is the top bit of its last word.
TEST(RecordImages, MicrotableBitNumbering) {
    qox_microtable mt;
    // wq_bitarray_set_bit returns the bit's previous value: 0 the first time bit 21 is set, 1 the
    // second time.
    EXPECT_EQ(wq_bitarray_set_bit(mt.tcp, 21), 0);
    EXPECT_EQ(wq_bitarray_set_bit(mt.tcp, 21), 1);  // reports it was already set
    wq_bitarray_set_bit(mt.tcp, 33);
    wq_bitarray_set_bit(mt.udp, 65535);
    wq_bitarray_set_bit(mt.proto, 6);
    wq_bitarray_set_bit(mt.proto, 255);
    expect_fields(image(mt), 16416,
                  {{0, 4, 1u << 6}, {28, 4, 0x80000000u}, {32, 4, 1u << 21}, {36, 4, 1u << 1},
                   {32 + 8192 + 8188, 4, 0x80000000u}},
                  "microtable");
}

// qox_init_pool seeds each pool with the single byte 28, so the first string added lands at offset
// 1.
TEST(RecordImages, StringPoolsStartWithPlaceholder) {
    qox_program p;
    qox_rule_set r;
    qox_init_pool(p.strpool);
    qox_init_pool(r.strpool);
    EXPECT_EQ(addstr_nt(p, "ab"), 1u);
    EXPECT_EQ(addpktstrn(r, "xyz", 3), 1u);
    // addstr_nt appends a terminating 0: "ab" occupies 1 to 3, so the empty string gets offset 4
    // and adds only its 0. addpktstrn appends exactly n bytes with no terminator.
    EXPECT_EQ(addstr_nt(p, ""), 4u);
    EXPECT_EQ(p.strpool, (std::vector<uint8_t>{28, 'a', 'b', 0, 0}));
    EXPECT_EQ(r.strpool, (std::vector<uint8_t>{28, 'x', 'y', 'z'}));
}

TEST(RecordImages, HeaderAndProgramWords) {
    qox_config_header h = sample_config();
    // The header image is 4344 bytes, and the settings words start at 56, so setting 172 is at
    // 56+4*172. The 8-byte bands listed in the loop below must encode as zeros.
    std::vector<uint8_t> img(4344);
    qox::codec::encode_header(h, img.data());
    EXPECT_EQ(be32(&img[52]), 1024u);
    EXPECT_EQ(be32(&img[56]), 0x5000u);
    EXPECT_EQ(be32(&img[56 + 4 * 172]), 0x5000u + 172);
    EXPECT_EQ(be32(&img[4152]), 2u);
    EXPECT_EQ(be32(&img[4156 + 12]), 1u);
    EXPECT_EQ(be32(&img[4312]), 3u);
    for (size_t off : {4288, 4296, 4304, 4320, 4328})
        for (size_t i = 0; i < 8; ++i) EXPECT_EQ(img[off + i], 0) << off;

    // The program image is 3152 bytes. Per-tag blocks start at offset 8, and the damage cases
    // below treat the word at 4 as the tag count and the words at 3064 and 3116 as the instruction
    // and context counts.
    std::vector<uint8_t> pi(3152);
    qox::codec::encode_program(*h.program, pi.data());
    EXPECT_EQ(be32(&pi[4]), 2u);
    EXPECT_EQ(be32(&pi[8 + 108]), 1u);          // tag 0 full-state count
    EXPECT_EQ(be32(&pi[8 + 40]), 3u);           // tag 0 state count
    EXPECT_EQ(be32(&pi[1800]), 2u);
    EXPECT_EQ(be32(&pi[1832]), 3u);
    EXPECT_EQ(be32(&pi[1848]), 2u);
    EXPECT_EQ(be32(&pi[1864 + 8]), 1u);
    EXPECT_EQ(be32(&pi[2896]), 2u);
    EXPECT_EQ(be32(&pi[2912]), 3u);
    EXPECT_EQ(be32(&pi[2936]), 7u);
    EXPECT_EQ(be32(&pi[2940 + 4]), 0xE0000000u);
    EXPECT_EQ(be16(&pi[2976]), 1u);
    EXPECT_EQ(be32(&pi[2992]), 122u);
    EXPECT_EQ(be32(&pi[3016]), 1u);
    EXPECT_EQ(be32(&pi[3032]), 2u);
    EXPECT_EQ(be32(&pi[3048]), 2u);
    EXPECT_EQ(be32(&pi[3064]), 3u);
    EXPECT_EQ(be32(&pi[3080]), 1u);
    EXPECT_EQ(be32(&pi[3096]), 1u);
    EXPECT_EQ(be32(&pi[3112]), 2u);
    EXPECT_EQ(be32(&pi[3116]), 2u);
    EXPECT_EQ(be32(&pi[3144]), 0xA0000000u);
}

using FilterFile = QuietDiagnostics;

// sample_config(2, 3) gives 2 tags and 3 MAC entries; the other tests confirm the second argument
// through macs.size().
TEST_F(FilterFile, FrameMarksPaddingScramblerAndDigest) {
    qox_config_header h = sample_config(2, 3);
    int rc = 1;
    const auto file = write_bytes(h, &rc);
    ASSERT_EQ(rc, 0);
    // After a write, h no longer owns its tables, so it cannot be written a second time.
    EXPECT_FALSE(h.program);  // the writer releases the tables
    const walk_result w = walk_file(file);
    ASSERT_EQ(w.error, "");
    EXPECT_TRUE(w.digest_ok);

    // Header and mark 1 are plain; the first scrambled byte is at 4352.
    EXPECT_EQ(be32(&file[0]), 5063u);
    EXPECT_EQ(be32(&file[8]), 12u);
    EXPECT_EQ(be32(&file[20]), 5894u);
    // The file as written carries 0 at offset 48; the reader stores the mini length there, as the
    // tests further down show.
    EXPECT_EQ(be32(&file[48]), 0u);
    EXPECT_EQ(be32(&file[4344]), 0xacfeedacu);
    EXPECT_EQ(be32(&file[4348]), 1u);
    // Comparing the raw file against the descrambled copy from walk_file proves that the
    // scrambling starts at 4352.
    EXPECT_NE(std::memcmp(&file[4352], &w.plain[4352], 16), 0);
    EXPECT_EQ(be32(&file[file.size() - 4]), 0xacfeedacu);

    // 32 marked sections; 3 MAC entries (30 bytes) are followed by 2 zero bytes.
    int marked = 0;
    for (const auto& s : w.sections) {
        if (s.tag) ++marked;
        if (s.tag == 16) {
            EXPECT_EQ(s.data_len, 30u);
            const size_t end = s.data_off + s.data_len;
            // Section data is padded with zeros so that the next mark word starts on an 8-byte
            // boundary: 30 data bytes plus 2 pad bytes end on a multiple of 8.
            EXPECT_EQ((end + 2) % 8, 0u);
            EXPECT_EQ(w.plain[end], 0);
            EXPECT_EQ(w.plain[end + 1], 0);
            EXPECT_EQ(be32(&w.plain[end + 2]), 0xacfeedacu);
        }
        // walk_file reports every section as hashed except tags 5 and 6.
        EXPECT_EQ(s.hashed, s.tag != 5 && s.tag != 6);
    }
    EXPECT_EQ(marked, 32);
}

TEST_F(FilterFile, NoTagsMeansTrailerRightAfterLastMark) {
    qox_config_header h = sample_config(0, 1);
    const auto file = write_bytes(h);
    const walk_result w = walk_file(file);
    ASSERT_EQ(w.error, "");
    const auto& last = w.sections.back();
    EXPECT_EQ(last.tag, 32u);
    size_t end = last.data_off + last.data_len;
    // Example: a data end of 1001 rounds up to 1008, and 8 more bytes give 1016, which must equal
    // the file size minus the 4-byte trailer.
    end = (end + 7) / 8 * 8 + 8;
    EXPECT_EQ(end, file.size() - 4);
}

// Writing, reading and writing again must reproduce the bytes exactly, for 0, 2 and 3 tags.
TEST_F(FilterFile, WriteReadWriteGivesSameBytes) {
    for (int tags : {0, 2, 3}) {
        qox_config_header h = sample_config(tags, 5);
        auto file = write_bytes(h);
        // The reader writes into the buffer it is given (offset 48 gets the mini length), so
        // reading a copy keeps file unchanged for the final comparison.
        auto buf = file;
        qox_config_header back;
        ASSERT_EQ(qox_read_filters_into(buf.size(), buf.data(), 0, &back), 0) << tags;
        ASSERT_TRUE(back.program && back.rules);
        EXPECT_EQ(back.program->filters.at(1).id, 4242u);
        EXPECT_EQ(back.rules->packet_rules.at(1).id, 31338u);
        EXPECT_EQ(back.rules->macs.size(), 5u);
        EXPECT_EQ(back.program->strpool.at(0), 28);
        EXPECT_EQ(back.settings[172], 0x5000u + 172);
        EXPECT_NE(back.mini_len, 0u);
        EXPECT_EQ(be32(&buf[48]), back.mini_len);
        if (tags) {
            EXPECT_EQ(back.program->blocks[0].sparse.at(0) & 0xff, uint32_t('b'));
        }
        const auto again = write_bytes(back);
        EXPECT_EQ(again, file) << "tags " << tags;
    }
}

TEST_F(FilterFile, MiniPartReadsAlone) {
    qox_config_header h = sample_config();
    const auto file = write_bytes(h);
    auto full = file;
    // A full read of the copy stores the mini length at offset 48. It must lie past the header and
    // mark 1 (4352) and before the end of the file.
    ASSERT_EQ(qox_read_filters(full.size(), full.data()), 0);
    const uint32_t mini_len = be32(&full[48]);
    ASSERT_GT(mini_len, 4352u);
    ASSERT_LT(mini_len, file.size());

    std::vector<uint8_t> mini(file.begin(), file.begin() + mini_len);
    qox_config_header back;
    // Mode 1 reads only the mini prefix: tags and instructions stay empty, but packet rules and
    // contexts are loaded.
    ASSERT_EQ(qox_read_filters_into(mini.size(), mini.data(), 1, &back), 0);
    auto mini2 = std::vector<uint8_t>(file.begin(), file.begin() + mini_len);
    EXPECT_EQ(qox_read_filters_mini(mini2.size(), mini2.data()), 0);
    EXPECT_EQ(back.program->ntags, 0u);
    EXPECT_TRUE(back.program->instrs.empty());
    EXPECT_EQ(back.rules->packet_rules.size(), 2u);
    EXPECT_EQ(back.program->contexts.at(1).id, 9u);

    // A mini buffer cut anywhere else does not end on the mini mark.
    for (size_t cut : {size_t(mini_len - 4), size_t(mini_len + 4), file.size()}) {
        std::vector<uint8_t> m(file.begin(), file.begin() + long(cut));
        const int rc = qox_read_filters_mini(m.size(), m.data());
        EXPECT_TRUE(rc == -28 || rc == -1) << cut << " gave " << rc;
        EXPECT_NE(rc, 0) << cut;
    }
}

// Changes to a file and the reader's answer.
struct damage_case {
    const char* name;
    // Receives the image together with the data offsets of tags 5 and 6.
    std::function<void(std::vector<uint8_t>& plain, size_t prog, size_t rules)> change;  // on the plain image
    bool plain_edit;  // true: change the descrambled image and re-scramble; false: change the raw file
    // The reader's return value that this change must produce.
    int expected;
};

TEST_F(FilterFile, DamagedFilesAreRefused) {
    qox_config_header h = sample_config(2, 3);
    const auto file = write_bytes(h);
    const walk_result w = walk_file(file);
    ASSERT_EQ(w.error, "");
    // Data offsets of tags 5, 6 and 14 in the plain image, which the cases below edit relative to.
    size_t prog = 0, rules = 0, tag14 = 0;
    for (const auto& s : w.sections) {
        if (s.tag == 5) prog = s.data_off;
        if (s.tag == 6) rules = s.data_off;
        if (s.tag == 14) tag14 = s.data_off;
    }
    // Writes v big-endian, matching the encoding checked by be32.
    auto put32 = [](std::vector<uint8_t>& b, size_t off, uint32_t v) {
        b[off] = uint8_t(v >> 24);
        b[off + 1] = uint8_t(v >> 16);
        b[off + 2] = uint8_t(v >> 8);
        b[off + 3] = uint8_t(v);
    };
    const std::vector<damage_case> cases = {
        {"last byte", [](auto& b, size_t, size_t) { b.back() ^= 1; }, false, -28},
        {"trailer only", [](auto& b, size_t, size_t) { b.assign(b.end() - 4, b.end()); }, false, -1},
        {"empty", [](auto& b, size_t, size_t) { b.clear(); }, false, -28},
        {"cut to header", [](auto& b, size_t, size_t) { b.resize(4344); b.insert(b.end(), {0xac, 0xfe, 0xed, 0xac}); }, false, -1},
        {"cut in the middle", [](auto& b, size_t, size_t) { b.erase(b.begin() + 30000, b.end() - 4); }, false, -1},
        {"mark 1 tag", [](auto& b, size_t, size_t) { b[4351] = 2; }, false, -1},
        {"revision word", [](auto& b, size_t, size_t) { b[3] ^= 1; }, false, -1},
        {"digest byte", [](auto& b, size_t, size_t) { b[40] ^= 1; }, false, -1},
        {"hashed packet rule byte", [tag14](auto& b, size_t, size_t) { b[tag14 + 5] ^= 0x10; }, true, -1},
        {"scrambled byte", [tag14](auto& b, size_t, size_t) { b[tag14 + 5] ^= 0x10; }, false, -1},
        {"program log band (not hashed)", [](auto& b, size_t p, size_t) { b[p + 2940 + 7] ^= 1; }, true, 0},
        {"rule record pad (not hashed)", [](auto& b, size_t, size_t r) { b[r + 12] ^= 1; }, true, 0},
        {"tag count 17", [&](auto& b, size_t p, size_t) { put32(b, p + 4, 17); }, true, -1},
        {"huge instruction count", [&](auto& b, size_t p, size_t) { put32(b, p + 3064, 0x7fffffff); }, true, -1},
        {"negative context count", [&](auto& b, size_t p, size_t) { put32(b, p + 3116, 0xffffffff); }, true, -1},
        {"negative packet rules", [&](auto& b, size_t, size_t r) { put32(b, r + 16 + 8, 0x80000000u); }, true, -1},
        {"huge rule pool", [&](auto& b, size_t, size_t r) { put32(b, r + 64 + 8, 0xfffffff0u); }, true, -1},
        {"block rows count", [&](auto& b, size_t p, size_t) { put32(b, p + 8 + 108, 0x01000000); }, true, -1},
        {"block negative rules", [&](auto& b, size_t p, size_t) { put32(b, p + 8 + 84, 0xfffffffe); }, true, -1},
        {"microtable count 33", [&](auto& b, size_t, size_t) { put32(b, 4152, 33); }, true, -1},
        {"microtable count 3", [&](auto& b, size_t, size_t) { put32(b, 4152, 3); }, true, -1},
        {"log policies -1", [&](auto& b, size_t, size_t) { put32(b, 4312, 0xffffffff); }, true, -1},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes;
        // Plain edits go through rescramble, so after descrambling only the targeted byte differs.
        // Raw edits change scrambled bytes directly. The two tag-14 cases flip the same bit at
        // each of these layers, and both are refused.
        if (c.plain_edit) {
            auto plain = w.plain;
            c.change(plain, prog, rules);
            bytes = rescramble(plain);
        } else {
            bytes = file;
            c.change(bytes, prog, rules);
        }
        // Most damage gives -1. Flipping the last byte or passing an empty buffer gives -28, and
        // changes inside unhashed bytes are accepted with 0.
        EXPECT_EQ(qox_read_filters(bytes.size(), bytes.data()), c.expected) << c.name;
    }
}

// Every write to /dev/full fails. With buffering turned off, the failure reaches the writer's own
// write calls instead of waiting for fclose, and the writer must return -1.
TEST_F(FilterFile, ShortWriteFailsTheWriter) {
    qox_config_header h = sample_config();
    FILE* f = std::fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    EXPECT_EQ(qox_write_filters(h, f), -1);
    std::fclose(f);
}

TEST_F(FilterFile, InconsistentBlockFailsTheWriter) {
    qox_config_header h = sample_config();
    // A block claiming more records than it holds makes the writer return -1.
    h.program->blocks[0].n_further = 5;  // more records than the block holds
    int rc = 0;
    write_bytes(h, &rc);
    EXPECT_EQ(rc, -1);
    // A microtable count far beyond the blocks held writes only what exists.
    qox_config_header big = sample_config();
    // With ut_count far past the blocks that exist, the writer still returns -1, and its output
    // stays under 4 MiB because only existing blocks are written.
    big.ut_count = 0xffffffffu;
    const auto bytes = write_bytes(big, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_LT(bytes.size(), size_t(4u << 20));
}

TEST_F(FilterFile, DebugTraceNamesTheFailingTag) {
    qox_config_header h = sample_config();
    auto file = write_bytes(h);
    const walk_result w = walk_file(file);
    auto plain = w.plain;
    for (const auto& s : w.sections) {
        // Flips one bit in the byte four past the end of tag 20's data rounded up to 8. Example: a
        // data end of 1003 pads to 1008, so byte 1012 is flipped.
        if (s.tag == 20) plain[s.data_off + s.data_len + 4 + ((s.data_off + s.data_len) % 8 ? 8 - (s.data_off + s.data_len) % 8 : 0)] ^= 1;
    }
    auto bytes = rescramble(plain);
    // With qox_debug set, the refused read prints a trace to stdout. The trace is captured and
    // must contain "check @" and name tag 20. qox_debug is reset to 0 afterwards so later tests
    // stay quiet.
    qox_debug = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(qox_read_filters(bytes.size(), bytes.data()), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    qox_debug = 0;
    EXPECT_NE(out.find("check @"), std::string::npos);
    EXPECT_NE(out.find("structure integrity check failed at tag 20"), std::string::npos) << out;
}

}  // namespace
