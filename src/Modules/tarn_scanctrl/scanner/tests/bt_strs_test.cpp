// Single patterns and pattern sets of the text toolkit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sapscan_bt.h"
#include "sapscan_test_util.h"

namespace {

using sapscan_test::W;

// Maps encoding numbers 1 and 2 to the wide pattern flags; 0 gets no flag.
uint32_t enc_flag(int enc) { return enc == 1 ? BT_STR_UTF16LE : (enc == 2 ? BT_STR_UTF16BE : 0); }

// Builds the pattern, expecting bt_str_init to return 0, and frees it when the wrapper goes out of
// scope.
struct Str {
    bt_str s{};
    Str(const std::string &text, uint32_t flags) { EXPECT_EQ(bt_str_init(&s, text.data(), text.size(), flags), 0); }
    ~Str() { bt_str_fini(&s); }
};

struct Set {
    bt_gstrs g{};
    std::vector<std::string> texts;
    // The texts are reserved first so that push_back never reallocates and moves the strings whose
    // c_str pointers are already stored in the rows; each length is cut to uint8_t.
    Set(std::vector<std::pair<std::string, uint16_t>> rows, uint32_t flags)
    {
        std::vector<bt_gstrs_row> r;
        texts.reserve(rows.size());
        for (auto &[t, id] : rows) {
            texts.push_back(t);
            r.push_back({texts.back().c_str(), uint8_t(t.size()), id});
        }
        EXPECT_EQ(bt_gstrs_init(&g, r.data(), r.size(), flags), 0);
    }
    ~Set() { bt_gstrs_fini(&g); }
    // Returns the result code; *id is -1 when out stays none, -2 when untouched.
    int match(const std::string &data, int final, int *id) const
    {
        // Out starts at a static sentinel, so a call that never writes out can be told apart from
        // one that sets it to null.
        static const bt_str sentinel{};
        const bt_str *out = &sentinel;
        int rc = bt_gstrs_match(&g, data.data(), data.size(), final, &out);
        *id = out == &sentinel ? -2 : (out ? out->id : -1);
        return rc;
    }
};

TEST(BtStr, InitBuildsFoldedWidePatternsAndRefusesTooLong)
{
    // NOCASE stores the pattern in lower case and a mask with 0x20 on the letter bytes only; a
    // wide pattern takes two bytes for each character, so "Ab1" gives 6 bytes.
    Str le("Ab1", BT_STR_NOCASE | BT_STR_UTF16LE);
    ASSERT_EQ(le.s.len, 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(le.s.pat), 6), W("ab1", 1));
    const uint8_t mask_le[] = {0x20, 0, 0x20, 0, 0, 0};
    EXPECT_EQ(std::memcmp(le.s.mask, mask_le, 6), 0);
    Str be("Ab1", BT_STR_NOCASE | BT_STR_UTF16BE);
    const uint8_t mask_be[] = {0, 0x20, 0, 0x20, 0, 0};
    EXPECT_EQ(std::memcmp(be.s.mask, mask_be, 6), 0);
    Str exact("Ab1", 0);
    EXPECT_EQ(exact.s.mask, nullptr);

    bt_str s;
    std::string long_text(128, 'x');
    // 128 characters wide would take 256 bytes and are refused with -22 and a null pat; 127 give
    // 254 bytes and are accepted.
    EXPECT_EQ(bt_str_init(&s, long_text.data(), long_text.size(), BT_STR_UTF16LE), -22);
    EXPECT_EQ(s.pat, nullptr);
    EXPECT_EQ(bt_str_init(&s, long_text.data(), 127, BT_STR_UTF16LE), 0);
    EXPECT_EQ(s.len, 254);
    bt_str_fini(&s);
}

TEST(BtStr, MatchAndSearchAnswerThreeWays)
{
    Str gif("GIF87a", 0);
    // bt_str_match returns 1 for a certain mismatch; 0 with matched 1 is a match, and 0 with
    // matched 0 means the data is too short to tell.
    int matched = 7;
    EXPECT_EQ(bt_str_match(&gif.s, "zzzz", 4, &matched), 0);   // too short: nothing compared
    EXPECT_EQ(matched, 0);
    EXPECT_EQ(bt_str_match(&gif.s, "GIF87a!", 7, &matched), 0);
    EXPECT_EQ(matched, 1);
    EXPECT_EQ(bt_str_match(&gif.s, "gif87a", 6, &matched), 1);
    EXPECT_EQ(matched, 0);

    struct Case {
        std::string text;
        uint32_t flags;
        std::string ascii;
        size_t pos;
        int matched;
    } cases[] = {
        {"-->", 0, "ab-->", 2, 1},
        {"-->", 0, "ab--", 2, 0},
        {"-->", 0, "a-b-x->", 5, 0},   // "->" at the end may still grow
        {"-->", 0, "", 0, 0},
        {"</style", BT_STR_NOCASE, "x</STyle>", 1, 1},
        {"</style", 0, "x</STyle>", 9, 0},
        {"script", BT_STR_NOCASE, "<<SCRIPT", 2, 1},
    };
    for (int enc = 0; enc < 3; ++enc) {
        size_t u = enc == 0 ? 1 : 2;
        for (const Case &c : cases) {
            Str p(c.text, c.flags | enc_flag(enc));
            std::string d = W(c.ascii, enc);
            int m = -1;
            EXPECT_EQ(bt_str_search(&p.s, d.data(), d.size(), enc, &m), c.pos * u) << c.ascii << " enc " << enc;
            EXPECT_EQ(m, c.matched) << c.ascii << " enc " << enc;
        }
    }
    // Wide candidates must sit on unit boundaries with a zero high byte.
    Str dash("-", BT_STR_UTF16LE);
    // In UTF-16LE the first unit is "x" with high byte "-", so it is no "-"; the second unit is
    // "-" with high byte 0, which matches at byte 2.
    std::string tricky = {'x', '-', '-', 0};
    int m = -1;
    EXPECT_EQ(bt_str_search(&dash.s, tricky.data(), tricky.size(), 1, &m), 2u);
    EXPECT_EQ(m, 1);
}

TEST(BtGstrs, LongestWinsAndLongerCandidatesWithdrawUntilFinal)
{
    for (int enc = 0; enc < 3; ++enc) {
        // The longest full match wins, but while the input is not final a longer pattern that
        // could still match leaves out null; final input settles on the shorter match.
        Set set({{"<!--", 1}, {"<!--!>", 2}}, enc_flag(enc));
        int id;
        EXPECT_EQ(set.match(W("<!--!", enc), 0, &id), 0);
        EXPECT_EQ(id, -1) << "enc " << enc;   // a longer pattern may still match
        EXPECT_EQ(set.match(W("<!--!", enc), 1, &id), 0);
        EXPECT_EQ(id, 1);
        EXPECT_EQ(set.match(W("<!--!>", enc), 0, &id), 0);
        EXPECT_EQ(id, 2);
        EXPECT_EQ(set.match(W("<!--x>", enc), 0, &id), 0);
        EXPECT_EQ(id, 1);
        EXPECT_EQ(set.match(W("<!", enc), 0, &id), 0);   // shorter than every pattern
        EXPECT_EQ(id, -2);
        EXPECT_EQ(set.match(W("<?xml", enc), 1, &id), 1);
    }
}

TEST(BtGstrs, FlagsChooseCaseShortestAndOptimistic)
{
    // BT_STR_SHORTEST picks the shortest full match ("<s", id 5). A certain mismatch returns 1
    // with out untouched, and BT_STR_OPTIMISTIC turns that mismatch into 0, still untouched.
    std::vector<std::pair<std::string, uint16_t>> rows = {
        {"<script", 1}, {"<style", 30}, {"<scr", 9}, {"<object", 3}, {"<s", 5}};
    struct Case {
        uint32_t flags;
        std::string data;
        int final;
        int rc, id;
    } cases[] = {
        {BT_STR_NOCASE, "<ScRiPt>", 0, 0, 1},
        {0, "<ScRiPt>", 0, 1, -2},            // case-sensitive: no run for 'S'
        {0, "<script>", 0, 0, 1},
        {BT_STR_NOCASE | BT_STR_SHORTEST, "<SCRIPT>", 0, 0, 5},
        {BT_STR_NOCASE, "<scri", 0, 0, -1},   // "<script" may still come
        {BT_STR_NOCASE, "<scri", 1, 0, 9},
        {BT_STR_NOCASE, "<scrx", 0, 0, 9},
        {BT_STR_NOCASE, "<OBJ", 0, 0, -1},
        {BT_STR_NOCASE, "<obx", 0, 1, -2},
        {BT_STR_NOCASE | BT_STR_OPTIMISTIC, "<obx", 0, 0, -2},
        {BT_STR_NOCASE, "<p", 0, 1, -2},
    };
    for (int enc = 0; enc < 3; ++enc) {
        for (const Case &c : cases) {
            Set set(rows, c.flags | enc_flag(enc));
            int id;
            EXPECT_EQ(set.match(W(c.data, enc), c.final, &id), c.rc) << c.data << " enc " << enc;
            EXPECT_EQ(id, c.id) << c.data << " enc " << enc;
        }
    }
}

TEST(BtGstrs, IndexesPrefixAndRejectsBadRowLists)
{
    Set set({{"<script", 1}, {"<style", 2}, {"<svg", 3}}, BT_STR_NOCASE);
    // prefix_len is the prefix shared by every pattern, min_len the shortest pattern ("<svg") and
    // max_len the longest ("<script").
    EXPECT_EQ(set.g.prefix_len, 2u);   // "<s"
    EXPECT_EQ(set.g.min_len, 4u);
    EXPECT_EQ(set.g.max_len, 7u);
    // The index is keyed on the byte after the shared prefix; under NOCASE both cases of a letter
    // get the same entry.
    EXPECT_NE(set.g.index[uint8_t('c')], 0);
    EXPECT_EQ(set.g.index[uint8_t('C')], set.g.index[uint8_t('c')]);

    bt_gstrs g;
    // A null row list gives -22; an empty text, or 200 characters that would take 400 bytes wide,
    // gives -1 with nothing kept.
    EXPECT_EQ(bt_gstrs_init(&g, nullptr, 0, 0), -22);
    bt_gstrs_row empty_text[] = {{"ab", 2, 1}, {"", 0, 2}};
    EXPECT_EQ(bt_gstrs_init(&g, empty_text, 2, 0), -1);
    EXPECT_EQ(g.strs, nullptr);
    std::string big(200, 'a');
    bt_gstrs_row too_wide[] = {{big.c_str(), 200, 1}};
    EXPECT_EQ(bt_gstrs_init(&g, too_wide, 1, BT_STR_UTF16BE), -1);
    EXPECT_EQ(g.count, 0u);
}

TEST(BtGstrs, AgreesWithBruteForceOnEveryPrefixOfEveryPattern)
{
    std::vector<std::pair<std::string, uint16_t>> rows = {
        {"&amp", 0}, {"&AMP", 0}, {"&lt", 1}, {"&#x", 20}, {"&#", 21}, {"&num", 19}, {"&NewLine", 12}};
    Set set(rows, 0);
    for (auto &[text, id] : rows) {
        for (size_t n = 1; n <= text.size() + 1; ++n) {
            // Tries every prefix of each pattern, plus the pattern followed by ";".
            std::string data = (text + ";").substr(0, n);
            // Brute force: longest full match; none when a longer pattern is still possible.
            int want = -2;
            bool possible = false, any = false;
            size_t best = 0;
            for (auto &[t, i] : rows) {
                if (t.size() <= data.size() && data.compare(0, t.size(), t) == 0) {
                    any = true;
                    if (t.size() > best) {
                        best = t.size();
                        want = i;
                    }
                } else if (t.size() > data.size() && t.compare(0, data.size(), data) == 0) {
                    possible = any = true;
                }
            }
            // Input shorter than min_len leaves out untouched, which the brute force does not
            // model, so those prefixes are skipped.
            if (data.size() < set.g.min_len) continue;
            int got;
            int rc = set.match(data, 0, &got);
            EXPECT_EQ(rc, any ? 0 : 1) << data;
            // Any longer pattern still possible means out is null, and so does a possible match
            // without a full one.
            if (possible) want = -1;
            if (!any) continue;
            if (want == -2) want = -1;
            EXPECT_EQ(got, want) << data;
        }
    }
}

} // namespace
