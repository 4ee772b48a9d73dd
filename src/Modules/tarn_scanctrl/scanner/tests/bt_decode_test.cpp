// Decoders and encoders of the text toolkit: tables of cases, round trips and
// differential checks against GLib where the semantics agree.
#include <gtest/gtest.h>
#include <glib.h>

#include <random>
#include <string>
#include <vector>

#include "sapscan_bt.h"
#include "sapscan_test_util.h"

namespace {

using sapscan_test::W;

class DecodeTables : public testing::Test {
protected:
    // Every test of the suite runs between bt_decode_init, which must return 0, and
    // bt_decode_fini.
    static void SetUpTestSuite() { ASSERT_EQ(bt_decode_init(), 0); }
    static void TearDownTestSuite() { bt_decode_fini(); }
};

using Fn = size_t (*)(const void *, size_t, void *, size_t *, int, int);

// Gives the encoder the shared Fn signature; the flags argument is dropped.
size_t b64_encode(const void *in, size_t len, void *out, size_t *out_len, int enc, int)
{
    return bt_base64_encode(in, len, out, out_len, enc);
}

// Gives the URL decoder the shared Fn signature; the flags argument is dropped.
size_t url_decode(const void *in, size_t len, void *out, size_t *out_len, int enc, int)
{
    return bt_url_decode(in, len, out, out_len, enc);
}

struct Res {
    size_t used;
    std::string out;
};

// Gives the function a zeroed buffer of cap bytes, passes cap in n, and keeps the returned
// consumed count and the n bytes that were written.
Res run(Fn fn, const std::string &in, int enc, int flags, size_t cap = 256)
{
    std::string buf(cap, '\0');
    size_t n = cap;
    size_t used = fn(in.data(), in.size(), buf.data(), &n, enc, flags);
    return {used, buf.substr(0, n)};
}

struct Case {
    std::string in;
    int flags;
    size_t used;   // in characters of the input
    std::string out;
};

// Runs each case in all three encodings, scaling the expected consumed count by the unit size;
// out_in_enc says whether the expected output is in the input encoding or stays as bytes.
void check_table(Fn fn, const std::vector<Case> &cases, bool out_in_enc)
{
    for (int enc = 0; enc < 3; ++enc) {
        size_t u = enc == 0 ? 1 : 2;
        for (const Case &c : cases) {
            Res r = run(fn, W(c.in, enc), enc, c.flags);
            EXPECT_EQ(r.used, c.used * u) << testing::PrintToString(c.in) << " enc " << enc;
            EXPECT_EQ(r.out, out_in_enc ? W(c.out, enc) : c.out) << testing::PrintToString(c.in) << " enc " << enc;
        }
    }
}

TEST_F(DecodeTables, HtmlReferences)
{
    // Flag bit 1 lets a reference cut short by the end be decoded or copied instead of waiting:
    // "&lt" consumes 0 without it and 3 with it. Unknown names such as "&zz" are copied as they
    // stand.
    check_table(bt_html_decode,
                {
                    {"&lt;", 0, 4, "<"},
                    {"a&lt;b", 0, 6, "a<b"},
                    {"&lt", 0, 0, ""},        // may be followed by ";" or more
                    {"&lt", 1, 3, "<"},
                    {"&LT&GT;&AMP;", 1, 12, "<>&"},
                    {"&#60;", 0, 5, "<"},
                    {"&#x3C;x", 0, 7, "<x"},
                    {"&#x3c", 1, 5, "<"},
                    {"&#60x", 0, 5, "<x"},
                    {"&#", 0, 0, ""},
                    {"&#;", 0, 3, std::string(1, '\0')},   // a reference without digits gives 0
                    {"&zz", 0, 3, "&zz"},
                    {"a&", 0, 1, "a"},
                    {"a&", 1, 2, "a&"},
                    {"&am", 0, 0, ""},
                    {"&am", 1, 3, "&am"},
                    {"&midast;&ast;", 1, 13, "**"},
                    {"&Tab;&NewLine;", 1, 14, "\t\n"},
                    {"&Tab;a\r\nb&#10;", 3, 14, "ab"},       // flag 2 drops TAB, CR, LF
                    {"&percnt;&num;&plus;", 1, 19, "%#+"},
                },
                true);
    // Large numeric references wrap or clamp instead of overflowing.
    Res big = run(bt_html_decode, "&#99999999999;", 0, 1);
    EXPECT_EQ(big.used, 14u);
    EXPECT_EQ(big.out, "\xF4\x8F\xBF\xBF");
    Res wide = run(bt_html_decode, "&#x1F600;", 0, 1);
    EXPECT_EQ(wide.out, "\xF0\x9F\x98\x80");
    Res wide_le = run(bt_html_decode, W("&#x1F600;", 1), 1, 1);
    EXPECT_EQ(wide_le.out, std::string("\x3D\xD8\x00\xDE", 4));
    // A full output stops before the reference.
    Res full = run(bt_html_decode, "ab&lt;", 0, 1, 2);
    EXPECT_EQ(full.used, 2u);
    EXPECT_EQ(full.out, "ab");

    // The type of a reference prefix: 3 for "&quot;", 20 for a hex numeric one, 21 for a decimal
    // numeric one in UTF-16LE, and -1 for an unknown name.
    EXPECT_EQ(bt_html_decode_get_type("&quot;", 6, 0), 3);
    EXPECT_EQ(bt_html_decode_get_type("&#x41", 5, 0), 20);
    std::string le = W("&#65", 1);
    EXPECT_EQ(bt_html_decode_get_type(le.data(), le.size(), 1), 21);
    EXPECT_EQ(bt_html_decode_get_type("&bogus", 6, 0), -1);
}

TEST_F(DecodeTables, HtmlEncodeRoundTrips)
{
    const std::string text = "<a href=\"x?y=1&z=(2)\">it's 100%; #1 + *\t/!:,</a>\n\xC3\xA9\xE2\x82\xAC";
    const int flag_sets[] = {0, BT_HTML_ENC_HEX, BT_HTML_ENC_DEC};
    for (int enc = 0; enc < 3; ++enc) {
        std::string in;
        if (enc == 0) {
            in = text;
        } else {   // transcode the UTF-8 text to UTF-16 for the wide runs
            uint32_t cp;
            // Reads UTF-8 code points until bt_get_value returns 0 at the end, and writes each one
            // again in the wide encoding.
            for (size_t i = 0, n; (n = bt_get_value(text.data() + i, text.size() - i, &cp, 0)); i += n) {
                char b[4];
                in.append(b, bt_put_value(b, 4, cp, enc));
            }
        }
        for (int flags : flag_sets) {
            Res enc_run = run(bt_html_encode, in, enc, flags, 4096);
            EXPECT_EQ(enc_run.used, in.size());
            // Decoding with flag 1 must take all of the encoded text and give back the exact input
            // for every flag set.
            Res dec_run = run(bt_html_decode, enc_run.out, enc, 1, 4096);
            EXPECT_EQ(dec_run.used, enc_run.out.size());
            EXPECT_EQ(dec_run.out, in) << "enc " << enc << " flags " << flags;
        }
    }
    Res named = run(bt_html_encode, "a<b", 0, 0);
    EXPECT_EQ(named.out, "a&lt;b");
    Res hex = run(bt_html_encode, "a<", 0, BT_HTML_ENC_HEX);
    // With BT_HTML_ENC_HEX, "a" becomes a hex reference while "<" still gets its named form.
    EXPECT_EQ(hex.out, "&#x61;&lt;");
    Res dec = run(bt_html_encode, "a", 0, BT_HTML_ENC_DEC);
    EXPECT_EQ(dec.out, "&#97;");
    Res tight = run(bt_html_encode, "a<", 0, 0, 4);   // "&lt;" does not fit after "a"
    EXPECT_EQ(tight.used, 1u);
    EXPECT_EQ(tight.out, "a");
}

TEST_F(DecodeTables, Base64)
{
    // Flag 1 marks the input as final. Spaces, CR and LF between characters are skipped unless
    // BT_B64_SPACE_ENDS is set; with it, "QU JD" ends after the incomplete "QU" and waits,
    // consuming 0.
    check_table(bt_base64_decode,
                {
                    {"QQ==", 0, 4, "A"},
                    {"QQ", 0, 0, ""},          // cut short, not final
                    {"QQ", 1, 2, ""},          // final: consumed without output
                    {"QUI=", 0, 4, "AB"},
                    {"QUJD", 0, 4, "ABC"},
                    {"QU JD\r\n", 0, 7, "ABC"},
                    {"QU JD", BT_B64_SPACE_ENDS, 0, ""},
                    {"QUJD QUJD", BT_B64_SPACE_ENDS, 4, "ABC"},
                    {"QUJD%51UJD", 0, 10, "ABCABC"},   // %51 is "Q"
                    {"QUJD%51UJD", BT_B64_PERCENT_ENDS, 4, "ABC"},
                    {"QUJD%5", 0, 4, "ABC"},           // escape cut short waits
                    {"QUJD%zz", 0, 4, "ABC"},          // invalid escape ends the input
                    {"QQ==QUJD", 0, 4, "A"},           // nothing follows a padded group
                    {"Q=QQ", 0, 0, ""},                // "=" too early
                    {"QUJD\"rest", 0, 4, "ABC"},
                },
                false);
    // No room for a whole group: stop before it.
    Res tight = run(bt_base64_decode, "QUJDQUJD", 0, 0, 5);
    EXPECT_EQ(tight.used, 4u);
    EXPECT_EQ(tight.out, "ABC");
}

TEST_F(DecodeTables, Base64AgreesWithGlib)
{
    std::mt19937 rng(7);
    // Random data of 0 to 63 bytes covers each padding length many times.
    for (int len = 0; len < 64; ++len) {
        std::string raw(size_t(len), '\0');
        for (char &c : raw) c = char(rng());
        gchar *ref = g_base64_encode(reinterpret_cast<const guchar *>(raw.data()), raw.size());
        for (int enc = 0; enc < 3; ++enc) {
            Res e = run(b64_encode, raw, enc, 0, 512);
            EXPECT_EQ(e.used, raw.size());
            EXPECT_EQ(e.out, W(ref, enc)) << "len " << len << " enc " << enc;
            // Decoding must use flag 1 so that a last group cut short is still counted as the end.
            Res d = run(bt_base64_decode, e.out, enc, 1, 512);
            EXPECT_EQ(d.out, raw) << "len " << len;
        }
        gsize glen = 0;
        guchar *gdec = g_base64_decode(ref, &glen);
        // Decodes the GLib text as plain bytes and compares the result with g_base64_decode.
        Res d = run(bt_base64_decode, ref, 0, 1, 512);
        EXPECT_EQ(d.out, std::string(reinterpret_cast<char *>(gdec), glen));
        g_free(gdec);
        g_free(ref);
    }
}

TEST_F(DecodeTables, UrlDecode)
{
    // The output is always bytes (UTF-8), whatever the input encoding.
    check_table(url_decode,
                {
                    {"%41", 0, 3, "A"},
                    {"a%3cb", 0, 5, "a<b"},
                    {"%zz", 0, 3, "%zz"},
                    {"%4", 0, 0, ""},
                    {"ab%", 0, 2, "ab"},
                    {"100%", 0, 3, "100"},
                    {"%e2%82%ac", 0, 9, "\xE2\x82\xAC"},
                    {"javascript%3Aalert(1)", 0, 21, "javascript:alert(1)"},
                },
                false);
    std::string le = W("\xE9", 1);   // U+00E9 as one UTF-16 unit becomes two UTF-8 bytes
    Res r = run(url_decode, le, 1, 0);
    EXPECT_EQ(r.out, "\xC3\xA9");
}

TEST_F(DecodeTables, UrlDecodeAgreesWithGlib)
{
    std::mt19937 rng(11);
    // The alphabet is heavy in "%" and hex digits so that many escapes form; the two bytes of "é"
    // can also appear alone.
    const char alphabet[] = "ab%%%0123456789ABCDEFxyz/:?=&\xC3\xA9";
    int compared = 0;
    for (int i = 0; i < 500; ++i) {
        std::string s;
        for (int k = int(rng() % 24); k > 0; --k) s.push_back(alphabet[rng() % (sizeof(alphabet) - 1)]);
        gchar *ref = g_uri_unescape_segment(s.data(), s.data() + s.size(), nullptr);
        if (!ref || s.find("%00") != std::string::npos) {   // GLib refuses bad escapes and NULs
            g_free(ref);
            continue;
        }
        Res r = run(url_decode, s, 0, 0, 256);
        EXPECT_EQ(r.used, s.size()) << s;
        EXPECT_EQ(r.out, std::string(ref)) << s;
        ++compared;
        g_free(ref);
    }
    // Demands enough compared strings that the test cannot pass by skipping nearly all of them.
    EXPECT_GT(compared, 50);
}

// Like run, but passes the state word that bt_utf7_decode reads and updates.
Res utf7(const std::string &in, int enc, uint32_t *state, size_t cap = 256)
{
    std::string buf(cap, '\0');
    size_t n = cap;
    size_t used = bt_utf7_decode(in.data(), in.size(), buf.data(), &n, enc, state);
    return {used, buf.substr(0, n)};
}

TEST_F(DecodeTables, Utf7Decode)
{
    // The state carries between calls: value 1 marks final input and value 2 an open run. "+AGE"
    // from state 0 consumes only "+" and leaves 2; "AGE-x" from state 2 then gives "ax" and
    // returns to 0.
    struct U7 {
        std::string in;
        uint32_t state_in;
        size_t used;
        std::string out;    // in the same encoding as the input, given as ASCII
        uint32_t state_out;
    } cases[] = {
        {"+AGEAYgBj-", 0, 10, "abc", 0},
        {"+-", 0, 2, "+", 0},
        {"a+", 0, 1, "a", 0},
        {"a+", 1, 2, "a+", 1},
        {"+AGE", 0, 1, "", 2},                 // run opened, group waits
        {"AGE-x", 2, 5, "ax", 0},              // continues an open run
        {"+AGE", 1, 4, "a", 3},                // final: partial group decoded
        {"+AGEAYg!", 0, 8, "ab!", 0},          // "!" closes the run and is copied
        {"+AGEAYgBjAGQ-", 0, 13, "abcd", 0},
    };
    for (int enc = 0; enc < 3; ++enc) {
        size_t u = enc == 0 ? 1 : 2;
        for (const U7 &c : cases) {
            uint32_t st = c.state_in;
            Res r = utf7(W(c.in, enc), enc, &st);
            EXPECT_EQ(r.used, c.used * u) << c.in << " enc " << enc;
            EXPECT_EQ(r.out, W(c.out, enc)) << c.in << " enc " << enc;
            EXPECT_EQ(st, c.state_out) << c.in << " enc " << enc;
        }
    }
    // Each 16-bit value is its own code point: a surrogate pair decodes to two
    // three-byte forms in encoding 0 but to the exact pair in UTF-16.
    uint32_t st = 1;
    Res pair = utf7("+2D3eAA-", 0, &st);
    EXPECT_EQ(pair.out, "\xED\xA0\xBD\xED\xB8\x80");
    st = 1;
    Res pair_le = utf7(W("+2D3eAA-", 1), 1, &st);
    EXPECT_EQ(pair_le.out, std::string("\x3D\xD8\x00\xDE", 4));
}

TEST_F(DecodeTables, Utf7EncodeRoundTrips)
{
    struct E7 {
        std::string in;   // UTF-8
        int flags;
        std::string out;
    } cases[] = {
        {"Hi Mom -\xE2\x98\xBA-!", 0, "Hi+ACA-Mom+ACA--+Jjo--!"},
        {"a+b", 0, "a+-b"},
        {"a!b", 0, "a!b"},
        {"a!b", BT_UTF7_OPTIONAL, "a+ACE-b"},
        {"abc.", 0, "abc."},
        {"<x>", BT_UTF7_OPTIONAL, "+ADw-x+AD4-"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 0, "+ZeVnLIqe-"},
    };
    for (const E7 &c : cases) {
        Res e = run(bt_utf7_encode, c.in, 0, c.flags, 512);
        EXPECT_EQ(e.used, c.in.size()) << c.in;
        EXPECT_EQ(e.out, c.out) << c.in;
        // The encoded text is decoded as final input and must give back the UTF-8 original.
        uint32_t st = 1;
        Res d = utf7(e.out, 0, &st, 512);
        EXPECT_EQ(d.out, c.in);
    }
    // UTF-16 text, a surrogate pair included, comes back byte for byte.
    std::string le;
    // Builds UTF-16LE text with a supplementary code point and "+", which the encoder must escape.
    for (uint32_t cp : {0x41u, 0x1F600u, 0x20ACu, 0x2Bu, 0x42u}) {
        char b[4];
        le.append(b, bt_put_value(b, 4, cp, 1));
    }
    Res e = run(bt_utf7_encode, le, 1, 0, 512);
    EXPECT_EQ(e.used, le.size());
    uint32_t st = 1;
    Res d = utf7(e.out, 1, &st, 512);
    EXPECT_EQ(d.out, le);
    // A run that does not fit is not started.
    Res tight = run(bt_utf7_encode, "a\xE2\x98\xBA", 0, 0, 3);
    EXPECT_EQ(tight.used, 1u);
    EXPECT_EQ(tight.out, "a");
}

} // namespace
