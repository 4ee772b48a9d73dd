// Bit-parallel regular expressions against std::regex, Horspool against the
// standard searcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <regex>
#include <string>

#include "qox/bpstring.h"
#include "qox/globals.h"

namespace {

// Earliest index at which a match of a compiled expression ends, or -1.
int earliest_end(const qox_regex& re, const std::string& text, uint32_t* state_out = nullptr) {
    // A zero state starts the scan fresh; bpreg_scan updates it in place, so a caller that passes
    // state_out can inspect where the automaton was left, for example to tell an anchored dead end
    // from a live partial match.
    uint32_t st = 0;
    // Passing the bytes as unsigned char keeps high bytes such as "\xff" in the range 0 to 255
    // when the scanner indexes its per-byte table.
    const int r = bpreg_scan(&re, &st, reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (state_out) *state_out = st;
    return r;
}

qox_regex compile_ok(const std::string& expr) {
    qox_regex re;
    // EXPECT rather than ASSERT, so a refused expression is reported with its text and the caller
    // still gets the record; a return of 0 means compiled.
    EXPECT_EQ(bpreg_compile(expr.data(), int(expr.size()), &re), 0) << expr;
    return re;
}

// Each case gives the index of the last byte of the earliest match, not its start: "ab*c" on
// "xabbbc" ends at 5, and "x|a*b" on "b" ends at 0 because every position before b may be skipped.
TEST(Regex, MatchTable) {
    struct {
        std::string expr, text;
        int end;
    } cases[] = {
        {"ab*c", "ac", 1},         {"ab*c", "abc", 2},       {"ab*c", "abbc", 3},     {"ab+c", "ac", -1},
        {"ab+c", "xabbbc", 5},     {"ab?c", "abbc", -1},     {"ab?c", "zac", 2},      {"[^0-9]x", "ax", 1},
        {"[^0-9]x", "5x", -1},     {"[a-c]+z", "bcaz", 3},   {"a|bc", "xbc", 2},      {"a|bc", "xxa", 2},
        {"\\d\\d", "a12", 2},      {"\\D", "123x", 3},       {"\\s", "ab\rc", 2},     {"\\s", "a\fb", -1},
        {"\\a\\w", "1a2", 2},      {"\\W", "abc9_", 4},      {"\\p", "ab_", 2},       {"\\P", "!!a", 2},
        {"\\.", "\xff", 0},        {"\\c", "\x01\x02", -1},  {"\\C", "x", 0},         {"\\x41\\xff", "zA\xff", 2},
        {"a\\|b", "a|b", 2},       {"\\[\\]\\?\\*\\+\\^\\-", "[]?*+^-", 6},            {"a^-]", "a^-]", 3},
        {"[\\d.]x", "..x", 2},     {"[\\x41-\\x43]", "zB", 1}, {"\\n\\r\\\"\\\\", "\n\r\"\\", 3},
        {"^ab", "abx", 1},         {"^ab", "xab", 0},        {"^a+b", "aaab", 3},     {"a*b", "b", 0},
        {"a?b?c", "c", 0},         {"x|a*b", "b", 0},        {"^a?b", "b", 0},        {"a*b", "aab", 2},
        {"^a?b", "9b", 0},         {"^a*b", "aaab", 3},      {"^a?b?c", "bc", 1},
    };
    for (const auto& c : cases) {
        const qox_regex re = compile_ok(c.expr);
        uint32_t st = 0;
        EXPECT_EQ(earliest_end(re, c.text, &st), c.end) << c.expr << " on " << c.text;
        // "^ab" on "xab" returns 0, the first byte that kills the anchor, together with a zero
        // state; a non-negative result is therefore only a match when the state is non-zero.
        if (c.expr == "^ab" && c.text == "xab") {
            EXPECT_EQ(st, 0u) << "anchored mismatch reports an empty state";
        }
    }
}

// Plain syntax refusals return -1, while an unterminated bracket returns the bitwise complement of
// the bracket's offset ("ab[cd" gives ~2). The length cases show at most 31 positions: 31 literals
// or 30 plus one class compile, one more is refused.
TEST(Regex, Refusals) {
    struct {
        std::string expr;
        int rc;
    } cases[] = {
        {"ab*", -1},   {"a+", -1},    {"?a", -1},    {"a??b", -1},      {"|a", -1},      {"a*|b", -1},
        {"^a|b", -1},  {"\\q", -1},   {"a\\", -1},   {"\\x4", -1},      {"\\xg1", -1},   {"", -1},
        {"[ab", ~0},   {"ab[cd", ~2}, {"abc[\\d", ~3}, {"[a\\q]", -1},
        {std::string(31, 'a'), 0},    {std::string(32, 'a'), -1},       {std::string(30, 'a') + "[xy]", 0},
        {std::string(31, 'a') + "[xy]", -1},
    };
    for (const auto& c : cases) {
        qox_regex re;
        EXPECT_EQ(bpreg_compile(c.expr.data(), int(c.expr.size()), &re), c.rc) << c.expr;
    }
}

TEST(Regex, RecordLayoutAndPieces) {
    const qox_regex re = compile_ok("a?b*c");
    using namespace qox::bpreg;
    // Positions are a=0, b=1, c=2: a? and b* may both be absent, so bits 0 and 1 are optional, and
    // only b may repeat.
    EXPECT_EQ(re.w[optional], 0b011u);
    EXPECT_EQ(re.w[repeat], 0b010u);
    EXPECT_EQ(re.w[initial], 0b111u);  // the leading optional run may be skipped
    EXPECT_EQ(re.w[accepting], 0b100u);
    // Position 0 optional: its run starts at the wrapped bit 31; 1 continues it.
    EXPECT_EQ(re.w[run_start], 0x80000000u);
    // The optional run covering positions 0 and 1 ends at position 1.
    EXPECT_EQ(re.w[run_end], 0b010u);
    // Each byte's table entry holds the bit of every position that accepts it: 'a' is position 0,
    // 'c' position 2.
    EXPECT_EQ(re.w[table + 'a'], 1u);
    EXPECT_EQ(re.w[table + 'c'], 4u);
    EXPECT_EQ(compile_ok("^x").w[flags], anchored);
    // Anchored, an optional first position is left to the initial mask.
    const qox_regex an = compile_ok("^a?b?c");
    // Only position 1 is marked optional here, so its run starts and ends at bit 1's neighbours as
    // shown by run_start bit 0 and run_end bit 1.
    EXPECT_EQ(an.w[optional], 0b010u);
    EXPECT_EQ(an.w[run_start], 0b001u);
    EXPECT_EQ(an.w[run_end], 0b010u);
    EXPECT_EQ(an.w[initial], 0b111u);
    // Without an optional lead only the first position may begin a match under the anchor.
    EXPECT_EQ(compile_ok("^ab").w[initial], 1u);

    // A scan continues over the next piece with the stored state.
    const qox_regex abc = compile_ok("abc");
    uint32_t st = 0;
    const unsigned char p1[] = {'x', 'a', 'b'}, p2[] = {'c', 'z'};
    // The first piece ends after "ab", so no match is reported but the state carries the partial
    // match.
    EXPECT_EQ(bpreg_scan(&abc, &st, p1, 3), -1);
    EXPECT_NE(st, 0u);
    // The result index is relative to the current piece: the c at offset 0 of the second piece
    // completes "abc".
    EXPECT_EQ(bpreg_scan(&abc, &st, p2, 2), 0);
}

// ---- Property test against std::regex on the shared subset ----

struct gen_expr {
    // The same expression written twice: in this library's syntax and in the std::regex ECMAScript
    // form with equal meaning.
    std::string ours, std;
};

// One token: a byte, a class or a bracket class.
gen_expr token(std::mt19937& rng) {
    static const char lits[] = "abc019 xX!";
    // Cases 0 to 6 each pick one class; only remainder 7 falls to the literal branch, so one token
    // in eight is a literal byte.
    switch (rng() % 8) {
    // The std forms mirror the classes as MatchTable exercises them: \w has no underscore and \s
    // lacks \f.
    case 0: return {"\\d", "[0-9]"};
    case 1: return {"\\w", "[A-Za-z0-9]"};
    case 2: return {"\\s", "[ \\t\\n\\r]"};
    case 3: return {"\\a", "[A-Za-z]"};
    case 4: return {"\\p", "[!-/:-@\\[-`{-~]"};
    case 5: return {"[^a-c0]", "[^a-c0]"};
    case 6: return {"[b-x1]", "[b-x1]"};
    default: {
        // sizeof lits - 1 leaves out the terminating NUL, so only the ten listed bytes are drawn.
        const char c = lits[rng() % (sizeof lits - 1)];
        if (c == '!') return {"!", "!"};
        return {std::string(1, c), std::string(1, c)};
    }
    }
}

// Expressions of up to three alternatives; an alternative never ends with a
// quantifier (the syntax refuses it).
gen_expr expression(std::mt19937& rng) {
    gen_expr out;
    // One to three alternatives, each of one to five tokens.
    const int alts = 1 + int(rng() % 3);
    for (int a = 0; a < alts; ++a) {
        if (a) {
            out.ours += "|";
            out.std += "|";
        }
        const int n = 1 + int(rng() % 5);
        for (int i = 0; i < n; ++i) {
            gen_expr t = token(rng);
            out.ours += t.ours;
            out.std += t.std;
            // The last token of an alternative never gets a quantifier, as Refusals shows "ab*"
            // and "a*|b" are rejected.
            if (i + 1 < n) {
                // Values 0 to 2 add ?, * or +, and 3 to 5 add nothing, so about half the inner
                // tokens are plain.
                const int q = int(rng() % 6);
                const char* qs = q == 0 ? "?" : q == 1 ? "*" : q == 2 ? "+" : "";
                out.ours += qs;
                out.std += qs;
            }
        }
    }
    return out;
}

TEST(Regex, AgreesWithStdRegexOnTheSubset) {
    // A fixed seed keeps the 400 expressions and their texts the same on every run.
    std::mt19937 rng(4242);
    static const char alphabet[] = "abc019 \t\nxX!._";
    int compared = 0, matched = 0;
    for (int round = 0; round < 400; ++round) {
        const gen_expr e = expression(rng);
        qox_regex re;
        ASSERT_EQ(bpreg_compile(e.ours.data(), int(e.ours.size()), &re), 0) << e.ours;
        // The non-capturing group makes $ apply to every alternative, not just the last one; a
        // search on a prefix then finds only matches ending exactly at that prefix's end.
        const std::regex at_end("(?:" + e.std + ")$");
        for (int t = 0; t < 6; ++t) {
            std::string text;
            const size_t len = rng() % 24;
            // The alphabet adds bytes no token names literally, such as '.', '_', tab and newline,
            // to test the classes and negations.
            for (size_t i = 0; i < len; ++i) text.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
            int expect = -1;
            // The shortest prefix that has a match ending at its end gives the earliest end;
            // subtracting 1 turns its length into the index of its last byte, and an empty text
            // leaves -1.
            for (size_t end = 1; end <= text.size() && expect < 0; ++end)
                if (std::regex_search(text.begin(), text.begin() + long(end), at_end)) expect = int(end) - 1;
            EXPECT_EQ(earliest_end(re, text), expect) << e.ours << " (" << e.std << ") on '" << text << "'";
            ++compared;
            matched += expect >= 0;
        }
    }
    // At least one compared text in ten must actually match, so the agreement is not only on
    // failures.
    EXPECT_GT(matched, compared / 10);  // the generator produces real matches too
}

TEST(Regex, AnchoredAgreesWithPrefixMatch) {
    std::mt19937 rng(77);
    static const char alphabet[] = "abc019 x";
    for (int round = 0; round < 200; ++round) {
        gen_expr e = expression(rng);
        const size_t bar = e.ours.find('|');
        // Anchored expressions with alternatives are refused ("^a|b" in Refusals), so such draws
        // are skipped.
        if (bar != std::string::npos) continue;  // no alternatives when anchored
        const std::string ours = "^" + e.ours;
        qox_regex re;
        ASSERT_EQ(bpreg_compile(ours.data(), int(ours.size()), &re), 0) << ours;
        const std::regex whole(e.std);
        for (int t = 0; t < 6; ++t) {
            std::string text;
            const size_t len = rng() % 12;
            for (size_t i = 0; i < len; ++i) text.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
            int expect = -1;
            for (size_t end = 1; end <= text.size() && expect < 0; ++end)
                if (std::regex_match(text.begin(), text.begin() + long(end), whole)) expect = int(end) - 1;
            uint32_t st = 0;
            const int got = earliest_end(re, text, &st);
            // As in MatchTable, a result with a zero state is the anchor failing, so it counts as
            // no match.
            const int got_match = (got >= 0 && st != 0) ? got : -1;
            EXPECT_EQ(got_match, expect) << ours << " on '" << text << "'";
        }
    }
}

// ---- Horspool ----

TEST(Horspool, TableAndFolding) {
    // The pattern is a mutable array because hp_prep with folding on lowercases it in place, as
    // the next check shows.
    unsigned char pat[] = "HeLLo";
    qox_bmh rec;
    hp_prep(pat, 5, &rec, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pat)), "hello");
    EXPECT_EQ(rec.w[qox::bmh::length], 5);
    // Each shift is the distance from a byte's last occurrence among the first m-1 bytes to the
    // pattern end: h at 0 gives 5-1-0=4 and l at 3 gives 1; with folding both cases get the entry.
    EXPECT_EQ(rec.w['h'], 4);
    EXPECT_EQ(rec.w['H'], 4);
    EXPECT_EQ(rec.w['l'], 1);
    EXPECT_EQ(rec.w['L'], 1);
    EXPECT_EQ(rec.w['o'], 5);  // the last byte keeps the full length
    EXPECT_EQ(rec.w['z'], 5);
    // The scan reads folding from the record's fold slot, which the test sets itself after prep.
    rec.w[qox::bmh::fold] = 1;
    const std::string text = "say hello, HELLO";
    // hp_scan begins searching at start and returns the index just past the match: "hello" at 4
    // gives 9, "HELLO" at 11 gives 16, and from 12 nothing fits.
    auto scan = [&](int start) {
        return hp_scan(&rec, pat, reinterpret_cast<const unsigned char*>(text.data()), int(text.size()), start);
    };
    EXPECT_EQ(scan(0), 9);
    EXPECT_EQ(scan(5), 16);
    EXPECT_EQ(scan(12), -1);
    rec.w[qox::bmh::fold] = 0;
    unsigned char exact[] = "HELLO";
    // Prepared without folding, only the uppercase occurrence at 11 matches, giving 16.
    hp_prep(exact, 5, &rec, 0);
    EXPECT_EQ(hp_scan(&rec, exact, reinterpret_cast<const unsigned char*>(text.data()), int(text.size()), 0), 16);
}

TEST(Horspool, AgreesWithStdSearcher) {
    std::mt19937 rng(99);
    // The high bytes 0xff and 0x80 check that shift lookups use unsigned byte values; the six
    // bytes match the rng() % 6 draws below.
    static const char alphabet[] = "abAB\xff\x80";
    for (int round = 0; round < 2000; ++round) {
        const bool fold = round % 2;
        std::string pat, text;
        const size_t m = 1 + rng() % 6, n = rng() % 60;
        for (size_t i = 0; i < m; ++i) pat.push_back(alphabet[rng() % 6]);
        for (size_t i = 0; i < n; ++i) text.push_back(alphabet[rng() % 6]);
        // start ranges over 0 to n inclusive, so a search beginning at the very end is also
        // covered.
        const int start = n ? int(rng() % (n + 1)) : 0;
        // A separate copy goes to hp_prep because it may lowercase the pattern, while the std
        // searcher needs the original bytes.
        std::vector<unsigned char> p(pat.begin(), pat.end());
        qox_bmh rec;
        hp_prep(p.data(), int(m), &rec, fold);
        rec.w[qox::bmh::fold] = fold;
        const int got = hp_scan(&rec, p.data(), reinterpret_cast<const unsigned char*>(text.data()), int(n), start);

        // The predicate and hash must agree for the std searcher: with folding, bytes are compared
        // and hashed by their trlower value.
        auto eq = [fold](char a, char b) {
            return fold ? trlower[uint8_t(a)] == trlower[uint8_t(b)] : a == b;
        };
        auto hash = [fold](char c) { return std::hash<int>()(fold ? trlower[uint8_t(c)] : uint8_t(c)); };
        std::boyer_moore_horspool_searcher searcher(pat.begin(), pat.end(), hash, eq);
        const auto it = std::search(text.begin() + start, text.end(), searcher);
        // The iterator is converted to the same just-past-the-end index that hp_scan returns.
        const int expect = it == text.end() ? -1 : int(it - text.begin()) + int(m);
        ASSERT_EQ(got, expect) << "pattern '" << pat << "' text '" << text << "' start " << start << " fold " << fold;
    }
}

}  // namespace
