// Global tables of the active-content scanner: built and released whole (the
// sanitizer build checks nothing leaks), with the row counts and the ids that
// matches report, and the GIF/JAR signature callback.
#include <gtest/gtest.h>

#include <string>

#include "sapscan_scan.h"
#include "sapscan_test_util.h"


namespace {

using sapscan_test::W;

// Returns the id of the entry that bt_gstrs_match reports, or -1 when the call returns nonzero or
// reports no entry, so -1 covers both outcomes. final is passed through unchanged, and every call
// in this file leaves it at 1.
int match_id(const bt_gstrs &set, const std::string &data, int final = 1)
{
    const bt_str *out = nullptr;
    if (bt_gstrs_match(&set, data.data(), data.size(), final, &out) != 0 || !out) return -1;
    return out->id;
}

// Each test gets freshly built tables in SetUp and releases them in TearDown, so no test sees
// tables left over from another.
class ScannerTables : public testing::Test {
protected:
    void SetUp() override { sapscan_scan_init(); }
    void TearDown() override { sapscan_scan_fini(); }
};

// The two byte-only sets are single structs, while every set in rows is an array of three, indexed
// by the same encoding number that W takes.
TEST_F(ScannerTables, EverySetIsBuiltWithItsRowCountInEveryEncoding)
{
    EXPECT_EQ(bt_gstrs_file_type_tags.count, 9u);
    EXPECT_EQ(bt_gstrs_pdf_js.count, 6u);
    struct Row {
        const bt_gstrs *sets;
        uint32_t count;
    } rows[] = {
        {bt_gstrs_html_script_tags, 26},   {bt_gstrs_html_xsl_script_tags, 6}, {bt_gstrs_html_event_tags, 189},
        {bt_gstrs_html_attr_tags, 22},     {bt_gstrs_html_pcdata_end_tags, 8}, {bt_gstrs_html_file_tags, 14},
        {bt_gstrs_html_file_leading_tags, 34}, {bt_gstrs_vbs_tags, 2},         {bt_gstrs_uri_scheme_tags, 5},
        {bt_gstrs_uri_charset_tags, 4},    {bt_gstrs_asp_tags, 3},             {bt_gstrs_css_tags, 2},
        {bt_gstrs_swift_tags, 5},          {bt_gstrs_swift_mt940_tags, 9},
    };
    // Element e of each set must carry flags[e], so a set built for the wrong encoding slot fails
    // here even when its count is right.
    const uint32_t flags[3] = {0x8, 0x18, 0x28};
    for (const Row &r : rows)
        for (int e = 0; e < 3; ++e) {
            EXPECT_EQ(r.sets[e].count, r.count);
            EXPECT_EQ(r.sets[e].flags, flags[e]);
            ASSERT_NE(r.sets[e].strs, nullptr);
        }
    // Each of these is also an array of three, one per encoding, and each element needs both a
    // pattern and a mask built.
    bt_str *singles[] = {bt_str_html_comment_end, bt_str_html_comment_excl_end, bt_str_html_style_end,
                         bt_str_html_cond_reveal_end, bt_str_uri_charset, bt_str_uri_base64,
                         bt_str_meta_content_url, bt_str_meta_content_charset, bt_str_meta_content_utf7,
                         bt_str_js_var, bt_str_js_function, bt_str_vbs_dim, bt_str_vbs_end, bt_str_asp_rem,
                         bt_str_asp_comment, bt_str_asp_comment_end, bt_str_asp_php};
    for (bt_str *s : singles)
        for (int e = 0; e < 3; ++e) {
            ASSERT_NE(s[e].pat, nullptr);
            EXPECT_NE(s[e].mask, nullptr);
        }
    // bt_str_pkzip and bt_str_gif_87 are single structs, and the GIF one is built without a mask.
    EXPECT_EQ(bt_str_pkzip.len, 4);
    EXPECT_EQ(bt_str_gif_87.mask, nullptr);
}

// The same ASCII case text must give the same id in all three encodings. "<scriptx" still gives 1,
// so no delimiter is needed after the name. "utf-16be;" gives 25 and not the 24 of its prefix
// "utf-16".
TEST_F(ScannerTables, SetsReportTheirIds)
{
    struct Case {
        const bt_gstrs *set;
        std::string data;
        int id;
    } cases[] = {
        {bt_gstrs_html_script_tags, "<SCRIPT src=x>", 1},
        {bt_gstrs_html_script_tags, "<!--!>", 12},
        {bt_gstrs_html_script_tags, "<!--[if IE]>", 13},
        {bt_gstrs_html_script_tags, "<![endif]-->", 15},
        {bt_gstrs_html_script_tags, "</XSL:attribute>", 47},
        {bt_gstrs_html_script_tags, "<scriptx", 1},
        {bt_gstrs_html_event_tags, "ONMouseOver=", 10},
        {bt_gstrs_html_attr_tags, "srcdoc=", 17},
        {bt_gstrs_html_attr_tags, "src=", 18},
        {bt_gstrs_html_attr_tags, "charset=", 36},
        {bt_gstrs_html_file_tags, "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0", 64},
        {bt_gstrs_html_file_tags, "<hta:application id=x", 256},
        {bt_gstrs_html_file_leading_tags, "<blockquote>", 2},
        {bt_gstrs_uri_scheme_tags, "JavaScript:alert(1)", 21},
        {bt_gstrs_uri_charset_tags, "utf-16be;", 25},
        {bt_gstrs_uri_charset_tags, "utf-16;", 24},
        {bt_gstrs_asp_tags, "<%-- c --%>", 37},
        {bt_gstrs_css_tags, "Expression(alert(1))", 42},
        {bt_gstrs_swift_mt940_tags, ":25A:123", 57},
        {bt_gstrs_vbs_tags, "If x", 128},
    };
    // Case text is widened with W to encoding e and matched against element e of its set. The
    // stream message names the text and the encoding of a failing case.
    for (int e = 0; e < 3; ++e)
        for (const Case &c : cases) EXPECT_EQ(match_id(c.set[e], W(c.data, e)), c.id) << c.data << " enc " << e;

    // The byte-only sets are case-sensitive and hold binary signatures.
    EXPECT_EQ(match_id(bt_gstrs_file_type_tags, std::string("CAR\0" "2.01", 8)), 1);
    // Raw bytes are matched as given, with no widening. "itut" and the lower-case "/js" find
    // nothing.
    EXPECT_EQ(match_id(bt_gstrs_file_type_tags, "\xEF\xBB\xBF<html>"), 4);
    EXPECT_EQ(match_id(bt_gstrs_file_type_tags, "\xFE\xFF\x00<"), 6);
    EXPECT_EQ(match_id(bt_gstrs_file_type_tags, "itut"), -1);
    EXPECT_EQ(match_id(bt_gstrs_pdf_js, "/#4A#53 (x)"), 7);
    EXPECT_EQ(match_id(bt_gstrs_pdf_js, "/js"), -1);
}

// Each table is indexed by an unsigned char value and holds a bit set per character. Some
// characters carry more than one bit: ' ' in the URI table is 0x14, which is 0x10 | 0x4.
TEST_F(ScannerTables, ClassTablesHoldTheirBits)
{
    struct Case {
        const uint16_t *table;
        unsigned char c;
        uint16_t bits;
    } cases[] = {
        {bt_chars_html_chars, '>', 0x1},   {bt_chars_html_chars, '\f', 0x2},   {bt_chars_html_chars, 0, 0xC0},
        {bt_chars_html_chars, '\v', 0x40}, {bt_chars_html_chars, '`', 0x200},  {bt_chars_html_chars, 'a', 0},
        {bt_chars_uri_chars, 'J', 0x1},    {bt_chars_uri_chars, ' ', 0x14},    {bt_chars_uri_chars, 0x1F, 0x10},
        {bt_chars_uri_chars, ';', 0x8},    {bt_chars_uri_chars, '!', 0},       {bt_chars_meta_content_chars, ',', 0x2},
        {bt_chars_js_chars, 'v', 0x3},     {bt_chars_js_chars, 'V', 0x2},      {bt_chars_js_chars, 'E', 0x3},
        {bt_chars_js_chars, '$', 0x2},     {bt_chars_js_chars, '\n', 0x8},     {bt_chars_js_chars, '{', 0x10},
        {bt_chars_asp_chars, 0x01, 0x1},   {bt_chars_asp_chars, '\t', 0},      {bt_chars_asp_chars, '\n', 0x4},
        {bt_chars_asp_chars, 0xFF, 0x1},   {bt_chars_asp_chars, '"', 0x22},    {bt_chars_asp_chars, '%', 0x82},
        {bt_chars_asp_chars, 'R', 0x2},    {bt_chars_asp_chars, '<', 0x42},    {bt_chars_asp_chars, '\\', 0x102},
        {bt_chars_css_chars, 'U', 0x1},    {bt_chars_css_chars, ')', 0x10},    {bt_chars_pdf_chars, '\v', 0x1},
        {bt_chars_swift_chars, '}', 0x4},  {bt_chars_swift_chars, '\n', 0x2},  {bt_chars_swift_chars, '\r', 0},
    };
    // The character is printed as an int so that control bytes show up readably in a failure
    // message.
    for (const Case &c : cases) EXPECT_EQ(c.table[c.c], c.bits) << int(c.c);
}

// The callback answers from a fixed prefix. It returns 1 for both GIF headers without moving. It
// returns -1 and advances the in/out pointer by user + 1 for a lower-case header or a PK header.
// It returns 0 without moving while the data is too short to decide, or empty.
TEST_F(ScannerTables, GifJarCallbackDecidesOnTheFirstSixBytes)
{
    // This assignment makes the compiler check that scan_gifar_jar has the scan_state_cb
    // signature.
    scan_state_cb cb = scan_gifar_jar;   // it is a state callback of the framework
    ASSERT_NE(cb, nullptr);
    struct Case {
        std::string data;
        int user;
        int rc;
        ptrdiff_t moved;
    } cases[] = {
        {"GIF89a....", 0, 1, 0},
        {"GIF87a", 0, 1, 0},
        {"gif89a", 0, -1, 1},   // case-sensitive
        {"GIF8", 0, 0, 0},      // cannot tell yet
        {"PK\x03\x04zzzz", 0, -1, 1},
        {"PK\x03\x04zzzz", 1, -1, 2},
        {"", 0, 0, 0},
    };
    // Each case is copied into a mutable buffer because the callback takes non-const pointers. io
    // starts at cur, so io - cur after the call is how far the callback advanced it.
    for (const Case &c : cases) {
        std::string buf = c.data;
        uint8_t *cur = reinterpret_cast<uint8_t *>(buf.data());
        uint8_t *io = cur;
        EXPECT_EQ(scan_gifar_jar(nullptr, cur, cur, int32_t(buf.size()), &io, c.user), c.rc) << c.data;
        EXPECT_EQ(io - cur, c.moved) << c.data;
    }
}

// W(..., 1) gives the little-endian form, so only element 1 matches it, and it matches in any
// letter case.
TEST_F(ScannerTables, WideScriptSetMatchesAnyCase)
{
    const std::string le = W("<ScRiPt>", 1);
    EXPECT_EQ(match_id(bt_gstrs_html_script_tags[1], le), 1);
    EXPECT_EQ(match_id(bt_gstrs_html_script_tags[2], le), -1);   // wrong byte order
    EXPECT_EQ(match_id(bt_gstrs_html_script_tags[0], le), -1);
}

/* The HTML scanner's style-sheet step counts on this: a transformation
 * succeeds without producing output, so the step only runs its final empty
 * feed and finds nothing in a document that merely names a style sheet; and
 * the scanner's start and end go on whatever the hooks are given. */
TEST(ScannerHooks, XsltTransformSucceedsWithoutOutput)
{
    EXPECT_EQ(xslt_init(), 0);
    int calls = 0;
    // A capture-less lambda converts to the plain function pointer xslt_output_cb. It counts calls
    // through the user pointer and reports the whole len as consumed.
    xslt_output_cb count = [](const void *, size_t len, void *user) -> int {
        ++*static_cast<int *>(user);
        return static_cast<int>(len);
    };
    // The 7 is the length of "doc.xml".
    EXPECT_EQ(xslt_transform("doc.xml", 7, "sheet.xsl", count, &calls), 0);
    EXPECT_EQ(calls, 0) << "no output reaches the scanner";
    // xslt_fini hands back the value it is given, here -7.
    EXPECT_EQ(xslt_fini(-7), -7);
}

// This test has no fixture, so it drives init and fini itself. Each round checks that a second
// init keeps the built tables and a second fini is harmless.
TEST(ScannerTablesLifecycle, InitAndFiniRepeatCleanly)
{
    for (int i = 0; i < 3; ++i) {
        sapscan_scan_init();
        const bt_str *first = bt_gstrs_html_script_tags[0].strs;
        sapscan_scan_init();   // a second start keeps (and does not leak) the tables
        EXPECT_EQ(bt_gstrs_html_script_tags[0].strs, first);
        // The HTML entity decoder works while the tables are built.
        EXPECT_EQ(bt_html_decode_get_type("&lt;", 4, 0), 1);
        sapscan_scan_fini();
        sapscan_scan_fini();
        // After fini, the set arrays and single patterns are reset to null.
        EXPECT_EQ(bt_gstrs_html_event_tags[2].strs, nullptr);
        EXPECT_EQ(bt_str_asp_php[1].pat, nullptr);
    }
    // Released (or never built) patterns match nothing rather than everything.
    int matched = 1;
    // On a released pattern, bt_str_match returns 1 and clears matched. bt_gstrs_match also
    // returns 1, which match_id would turn into -1.
    EXPECT_EQ(bt_str_match(&bt_str_gif_89, "GIF89a", 6, &matched), 1);
    EXPECT_EQ(matched, 0);
    const bt_str *out = nullptr;
    EXPECT_EQ(bt_gstrs_match(&bt_gstrs_html_script_tags[0], "<script", 7, 1, &out), 1);
    uint8_t *cur = reinterpret_cast<uint8_t *>(const_cast<char *>("GIF89a"));
    uint8_t *io = cur;
    // With the tables released, a valid GIF header gets -1, where the fixture tests above get 1.
    EXPECT_EQ(scan_gifar_jar(nullptr, cur, cur, 6, &io, 0), -1);
}

} // namespace
