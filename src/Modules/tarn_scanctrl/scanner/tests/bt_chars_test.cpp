// Code points, unit conversion, numbers and class tables of the text toolkit.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sapscan_bt.h"

namespace {

// Builds a byte string from int values, each cut to a char, so cases can hold NULs and bytes above
// 0x7F without escape sequences.
std::string B(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes) s.push_back(char(b));
    return s;
}

// UTF-16 bytes of an ASCII text in the given encoding.
std::string W(const std::string &ascii, int enc)
{
    // Widens each ASCII character to one two-byte unit: little-endian puts the character first and
    // 0 second, and every other enc value gives the big-endian order, so callers here pass only
    // the wide encodings; "<" in encoding 1 becomes 0x3C 0x00.
    std::string s;
    for (char c : ascii) {
        if (enc == BT_ENC_UTF16LE) {
            s.push_back(c);
            s.push_back(0);
        } else {
            s.push_back(0);
            s.push_back(c);
        }
    }
    return s;
}

// Each case lists the bytes, the encoding (0 bytes, 1 little-endian, 2 big-endian UTF-16), the
// expected code point and the bytes consumed; a byte that starts no valid form comes back as
// 0xDC00 plus that byte with one byte used, so a stray 0x80 gives 0xDC80.
TEST(BtGetValue, DecodesEveryFormAndMapsInvalidBytes)
{
    struct Case {
        std::string data;
        int enc;
        uint32_t cp;
        size_t used;
    } cases[] = {
        {"A", 0, 'A', 1},
        {B({0xC3, 0xA9}), 0, 0xE9, 2},
        {B({0xC0, 0x80}), 0, 0xDCC0, 1},          // overlong lead byte
        {B({0x80}), 0, 0xDC80, 1},                // stray continuation
        {B({0xE2, 0x82, 0xAC}), 0, 0x20AC, 3},
        {B({0xE0, 0x9F, 0x80}), 0, 0xDCE0, 1},    // overlong three-byte form
        {B({0xED, 0xA0, 0x80}), 0, 0xD800, 3},    // surrogate range accepted
        {B({0xF0, 0x9F, 0x98, 0x80}), 0, 0x1F600, 4},
        {B({0xF0, 0x8F, 0x80, 0x80}), 0, 0xDCF0, 1},
        {B({0xF4, 0x90, 0x80, 0x80}), 0, 0xDCF4, 1},  // above U+10FFFF
        {B({0xF5, 0x80}), 0, 0xDCF5, 1},
        {B({0xE2, 0x82}), 0, 0xDCE2, 1},          // cut short by the end
        {B({0xC3, 0x41}), 0, 0xDCC3, 1},          // broken by a non-continuation
        {B({0x3D, 0xD8, 0x00, 0xDE}), 1, 0x1F600, 4},
        {B({0xD8, 0x3D, 0xDE, 0x00}), 2, 0x1F600, 4},
        {B({0x00, 0xD8, 0x41, 0x00}), 1, 0xD800, 2},  // unpaired high surrogate
        {B({0x00, 0xDC}), 1, 0xDC00, 2},
        {B({0x41, 0x00, 0x42}), 1, 'A', 2},       // odd trailing byte ignored
        {B({0x41}), 1, 0, 0},
        {"", 0, 0, 0},
    };
    for (const Case &c : cases) {
        // Starts from a value no case expects, so the cases that want 0 with nothing consumed show
        // that cp is still written.
        uint32_t cp = 12345;
        EXPECT_EQ(bt_get_value(c.data.data(), c.data.size(), &cp, c.enc), c.used) << testing::PrintToString(c.data);
        EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.data);
    }
}

// Space is the room allowed for the write; an empty expected output means nothing was written and
// 0 was returned. Case 0x110000 shows encoding 0 writing U+10FFFF (F4 8F BF BF) in its place.
TEST(BtPutValue, WritesEachFormAndRefusesWhatDoesNotFit)
{
    struct Case {
        uint32_t cp;
        int enc;
        size_t space;
        std::string out;
    } cases[] = {
        {'A', 0, 1, "A"},
        {0xE9, 0, 4, B({0xC3, 0xA9})},
        {0xD800, 0, 4, B({0xED, 0xA0, 0x80})},
        {0x1F600, 0, 4, B({0xF0, 0x9F, 0x98, 0x80})},
        {0x1F600, 0, 3, ""},
        {0x110000, 0, 4, B({0xF4, 0x8F, 0xBF, 0xBF})},
        {0x1F600, 1, 4, B({0x3D, 0xD8, 0x00, 0xDE})},
        {0x1F600, 2, 4, B({0xD8, 0x3D, 0xDE, 0x00})},
        {0x1F600, 1, 3, ""},
        {0x263A, 1, 2, B({0x3A, 0x26})},
        {0x263A, 2, 2, B({0x26, 0x3A})},
        {'A', 1, 1, ""},
    };
    for (const Case &c : cases) {
        // Eight zeroed bytes are more than the four any case allows.
        uint8_t buf[8] = {};
        size_t n = bt_put_value(buf, c.space, c.cp, c.enc);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n), c.out) << std::hex << c.cp << " enc " << c.enc;
    }
}

// Nine code points at four bytes at most take 36 bytes, so every one fits in the 64-byte buffer in
// each encoding.
TEST(BtGetValue, WalksMixedTextAndRoundTripsThroughPutValue)
{
    // Every valid code point class, written in each encoding and walked back.
    const uint32_t cps[] = {0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFD, 0x10000, 0x10FFFF, 0x1F600};
    for (int enc = 0; enc < 3; ++enc) {
        uint8_t buf[64];
        size_t n = 0;
        for (uint32_t cp : cps) n += bt_put_value(buf + n, sizeof(buf) - n, cp, enc);
        size_t pos = 0;
        for (uint32_t cp : cps) {
            uint32_t got;
            // ASSERT ends the run on a zero step, because every later position would then be wrong
            // too.
            size_t k = bt_get_value(buf + pos, n - pos, &got, enc);
            ASSERT_GT(k, 0u);
            EXPECT_EQ(got, cp) << "enc " << enc;
            pos += k;
        }
        // Equal positions prove the walk used every byte the writes produced, with nothing left
        // over.
        EXPECT_EQ(pos, n);
    }
}

TEST(BtConvert, WidensAndNarrowsByLowBits)
{
    std::string in = "<script";
    for (int enc = 1; enc <= 2; ++enc) {
        uint8_t out[32];
        size_t out_len = sizeof(out);
        // bt_convert returns the input bytes consumed and sets out_len to the bytes written, so
        // "<script" widened gives 7 consumed and 14 written.
        EXPECT_EQ(bt_convert(in.data(), in.size(), 0, out, &out_len, enc), in.size());
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), out_len), W(in, enc));
        uint8_t back[16];
        size_t back_len = sizeof(back);
        EXPECT_EQ(bt_convert(out, out_len, enc, back, &back_len, 0), out_len);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(back), back_len), in);
    }
    // The destination fills up: stop and report what was consumed.
    uint8_t small[5];
    size_t small_len = sizeof(small);
    // In encoding 1 each character needs two bytes: "ab" fills 4 of the 5 bytes, "c" would need 6,
    // so 2 input bytes are consumed and 4 written.
    EXPECT_EQ(bt_convert("abcdef", 6, 0, small, &small_len, 1), 2u);
    EXPECT_EQ(small_len, 4u);
    // A code point above 0xFF keeps its low byte in encoding 0.
    std::string euro = B({0xE2, 0x82, 0xAC});
    uint8_t one[4];
    size_t one_len = sizeof(one);
    // All three input bytes are consumed even though only one byte is written.
    EXPECT_EQ(bt_convert(euro.data(), euro.size(), 0, one, &one_len, 0), 3u);
    ASSERT_EQ(one_len, 1u);
    EXPECT_EQ(one[0], 0xAC);
}

TEST(BtNumbers, ParsersStopAndWrap)
{
    const char *end = nullptr;
    // The 64-bit parsers stop at the first non-digit or at the length and point end there; "12ab"
    // gives 12 with end at "ab".
    EXPECT_EQ(bt_dec("12ab", 4, &end), 12u);
    EXPECT_STREQ(end, "ab");
    EXPECT_EQ(bt_hex("1fZ", 3, &end), 31u);
    EXPECT_STREQ(end, "Z");
    EXPECT_EQ(bt_dec("123456", 3, &end), 123u);
    EXPECT_STREQ(end, "456");
    EXPECT_EQ(bt_hex("DEADbeef", 8, nullptr), 0xDEADBEEFu);
    // 4294967297 is 2^32 + 1, so the 32-bit parser keeps 1.
    EXPECT_EQ(bt_dec32("4294967297", 10, nullptr), 1u);                    // wraps
    EXPECT_EQ(bt_dec("4294967297", 10, nullptr), 4294967297ull);           // 64-bit from 10 digits
    EXPECT_EQ(bt_dec("4294967297", 9, nullptr), 429496729ull);
    EXPECT_EQ(bt_hex("123456789", 9, nullptr), 0x123456789ull);
    EXPECT_EQ(bt_hex32("123456789", 9, nullptr), 0x23456789u);
    // 18446744073709551617 is 2^64 + 1, which wraps to 1.
    EXPECT_EQ(bt_dec64("18446744073709551617", 20, nullptr), 1ull);
    EXPECT_EQ(bt_hex("", 5, &end), 0u);

    // bt_decode_number adds digits to the value it is given and returns the bytes consumed;
    // starting at 7, "123" gives 7123, so each digit works as v = v * 10 + digit.
    struct Case {
        std::string data;
        int enc, hex;
        uint32_t start, value;
        size_t used;
    } cases[] = {
        {"60;", 0, 0, 0, 60, 2},
        {"3Cx", 0, 1, 0, 0x3C, 2},
        {W("3c;", 1), 1, 1, 0, 0x3C, 4},
        {W("123", 2), 2, 0, 7, 7123, 6},
        {W("12", 1) + "3", 1, 0, 0, 12, 4},        // odd trailing byte ignored
        {B({'1', 0x01}), 1, 0, 0, 0, 0},            // high byte not 0: not a digit
        {"99999999999", 0, 0, 0, uint32_t(99999999999ull), 11},
    };
    for (const Case &c : cases) {
        uint32_t v = c.start;
        EXPECT_EQ(bt_decode_number(c.data.data(), c.data.size(), &v, c.enc, c.hex), c.used);
        EXPECT_EQ(v, c.value);
    }
}

TEST(BtChars, FindSkipAndBackwardWalksInEveryEncoding)
{
    // The table gives space class 0x1 and "<" class 0x2; a mask of 0x3 therefore takes in both.
    bt_chars t;
    bt_chars_init(t);
    bt_chars_add(t, " ", 1, 0x1);
    bt_chars_add(t, "<", 1, 0x2);
    struct Case {
        std::string text;
        uint16_t bits;
        size_t find, skip, rfind, rskip;   // in characters, scaled by the unit below
    } cases[] = {
        {"ab c", 0x1, 2, 0, 2, 1},
        {"abc", 0x1, 3, 0, 4, 1},     // rfind without a stop: one character before the data
        {"ab  ", 0x1, 2, 0, 1, 3},
        {"  <", 0x1, 0, 2, 2, 1},
        {"  <", 0x3, 0, 3, 1, 4},
        {"", 0x1, 0, 0, 1, 1},
    };
    for (int enc = 0; enc < 3; ++enc) {
        // Turns the character counts of the cases into bytes.
        size_t u = enc == 0 ? 1 : 2;
        for (const Case &c : cases) {
            std::string d = enc == 0 ? c.text : W(c.text, enc);
            EXPECT_EQ(bt_chars_find(t, c.bits, d.data(), d.size(), enc), c.find * u) << c.text << " enc " << enc;
            EXPECT_EQ(bt_chars_skip(t, c.bits, d.data(), d.size(), enc), c.skip * u) << c.text;
            EXPECT_EQ(bt_chars_rfind(t, c.bits, d.data(), d.size(), enc), c.rfind * u) << c.text;
            EXPECT_EQ(bt_chars_rskip(t, c.bits, d.data(), d.size(), enc), c.rskip * u) << c.text;
        }
    }
    // In UTF-16 a unit belongs to a class only when its high byte is 0.
    std::string le = B({'a', 0, ' ', 1, ' ', 0});
    EXPECT_EQ(bt_chars_find(t, 0x1, le.data(), le.size(), 1), 4u);
    std::string be = B({0, 'a', 1, ' ', 0, ' '});
    EXPECT_EQ(bt_chars_find(t, 0x1, be.data(), be.size(), 2), 4u);
    // An odd length ignores the last byte.
    std::string odd = B({'a', 0, ' '});
    EXPECT_EQ(bt_chars_find(t, 0x1, odd.data(), odd.size(), 1), 2u);
}

// The searches walk a whole encoding at once and look bytes up four at a
// time; the unit-by-unit walks they replaced are kept here as the reference.
namespace reference {

// A wide unit is looked up by its low byte only when its high byte is 0; any other unit has class
// 0.
uint16_t class_at(const uint16_t *table, const uint8_t *p, int enc)
{
    switch (enc) {
    case BT_ENC_BYTES: return table[p[0]];
    case BT_ENC_UTF16LE: return p[1] == 0 ? table[p[0]] : 0;
    default: return p[0] == 0 ? table[p[1]] : 0;
    }
}

// Rounds a wide length down to whole units, so a trailing odd byte is never read.
size_t even(size_t len, int enc) { return enc == 0 ? len : (len & ~size_t(1)); }

size_t find(const uint16_t *table, uint16_t bits, const uint8_t *p, size_t len, int enc)
{
    size_t unit = enc == BT_ENC_BYTES ? 1 : 2;
    len = even(len, enc);
    for (size_t i = 0; i + unit <= len; i += unit)
        if (class_at(table, p + i, enc) & bits) return i;
    return len;
}

size_t skip(const uint16_t *table, uint16_t bits, const uint8_t *p, size_t len, int enc)
{
    size_t unit = enc == BT_ENC_BYTES ? 1 : 2;
    len = even(len, enc);
    size_t i = 0;
    while (i + unit <= len && (class_at(table, p + i, enc) & bits)) i += unit;
    return i;
}

size_t rfind(const uint16_t *table, uint16_t bits, const uint8_t *p, size_t len, int enc)
{
    size_t unit = enc == BT_ENC_BYTES ? 1 : 2;
    len = even(len, enc);
    // Walks back from the end one unit at a time; the result counts bytes from the end to the
    // start of the matching unit.
    for (size_t i = len; i >= unit; i -= unit)
        if (class_at(table, p + i - unit, enc) & bits) return len - (i - unit);
    return len + unit;
}

size_t rskip(const uint16_t *table, uint16_t bits, const uint8_t *p, size_t end, int enc)
{
    size_t unit = enc == BT_ENC_BYTES ? 1 : 2;
    end = even(end, enc);
    for (size_t i = end; i >= unit; i -= unit)
        if (!(class_at(table, p + i - unit, enc) & bits)) return end - (i - unit);
    // As with rfind, no stopping unit gives one unit past the start.
    return end + unit;
}

} // namespace reference

TEST(BtChars, SearchesGiveWhatTheUnitByUnitWalksGave)
{
    // A fixed seed makes every failure repeat with the same tables and data.
    std::mt19937 rng(99);
    for (int round = 0; round < 400; ++round) {
        // Classes on a few bytes (0 among them), so that runs of every kind occur.
        bt_chars t;
        bt_chars_init(t);
        const uint8_t alphabet[] = {0, ' ', '\t', 'a', 'b', '<', '>', 0xE9, 0xFF, 1};
        for (uint8_t c : alphabet)
            if (rng() % 3) bt_chars_add(t, &c, 1, uint16_t(1u << (rng() % 4)));
        std::string data(rng() % 70, '\0');
        const bool runs = round % 2;
        for (size_t k = 0; k < data.size(); ++k)
            data[k] = char(runs && k > 0 && rng() % 4 ? data[k - 1] : alphabet[rng() % std::size(alphabet)]);
        const auto *p = reinterpret_cast<const uint8_t *>(data.data());
        for (int enc = 0; enc < 3; ++enc)
            for (uint16_t bits : {uint16_t(1), uint16_t(3), uint16_t(0xF), uint16_t(0x8)})
                for (size_t len : {data.size(), data.size() / 2, size_t(rng() % (data.size() + 1))}) {
                    EXPECT_EQ(bt_chars_find(t, bits, p, len, enc), reference::find(t, bits, p, len, enc))
                        << round << " enc " << enc << " len " << len;
                    EXPECT_EQ(bt_chars_skip(t, bits, p, len, enc), reference::skip(t, bits, p, len, enc))
                        << round << " enc " << enc << " len " << len;
                    EXPECT_EQ(bt_chars_rfind(t, bits, p, len, enc), reference::rfind(t, bits, p, len, enc))
                        << round << " enc " << enc << " len " << len;
                    EXPECT_EQ(bt_chars_rskip(t, bits, p, len, enc), reference::rskip(t, bits, p, len, enc))
                        << round << " enc " << enc << " len " << len;
                }
    }
}

} // namespace
