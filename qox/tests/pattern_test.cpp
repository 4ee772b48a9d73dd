// Pattern syntax and the Aho-Corasick automaton.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "qox/ac_build.h"
#include "qox/cfg_parse.h"
#include "qox/globals.h"

namespace {

// Each test starts from a cleared parser state whose line callback always answers 3, which is why
// every expected error message begins with "3: error:". SetUp is also called by hand inside the
// loops so that each row or case starts fresh.
struct PatternSyntax : ::testing::Test {
    void SetUp() override {
        p.reset();
        p.current_line = [] { return 3; };
        erfu = qoc_erfu{};
    }
    // Parses text as the pattern of a fresh rule in tag 0.
    int parse(const std::string& text, std::string* err = nullptr, qox_pattern_rule base = {}) {
        p.rules[0].push_back(base);
        testing::internal::CaptureStderr();
        const int rc = parsepat(&p, 0, text.data(), int(text.size()), 0, 0);
        const std::string e = testing::internal::GetCapturedStderr();
        if (err) *err = e;
        return rc;
    }
    // Reads the rule's stored bytes out of the shared string pool, from pat_off for len bytes; it
    // relies on len being right, which the loop checks separately.
    std::string bytes_of(const qox_pattern_rule& r) const {
        return std::string(p.strpool.begin() + r.pat_off, p.strpool.begin() + r.pat_off + r.len);
    }
    qoc_pinfo p;
};

TEST_F(PatternSyntax, SegmentsClassesAndFolding) {
    struct expect_rule {
        std::string bytes;
        int lead, trail, ext, endpos, counter;
        uint32_t mask_a, mask_b;
        bool chained;
    };
    struct row {
        std::string text;
        int ret;
        std::vector<expect_rule> rules;
    };
    // Single stored bytes that the parser writes for class escapes, as the rows use them; a hex
    // pipe or \x escape stores the literal byte instead.
    const std::string D(1, '\x02'), W(1, '\x03'), N(1, '\xfd'), ANY(1, '\xff'), C(1, '\x10'), P(1, '\x08');
    // mask_b marks class bytes counted from the end of the segment: in "\\dabc" (length 4) the
    // class sits at position 0, so bit 3 is set (0b1000). In "abc\\d\\d" the classes at positions
    // 3 and 4 give 0b11. A class inside the text splits it: "abc\\dxyz" becomes a chained head
    // "abc" and a second rule that leads with the class.
    const std::vector<row> rows = {
        {"abc", 3, {{"abc", 0, 0, 0, 3, 0, 1, 0, false}}},
        {"abc\\d\\d", 5, {{"abc" + D + D, 0, 2, 0, 5, 1, 1, 0b11, false}}},
        {"\\dabc", 4, {{D + "abc", 1, 0, 0, 4, 0, 1, 0b1000, false}}},
        {"abc\\dxyz", 3, {{"abc", 0, 0, 1, 0, 0, 1, 0, true}, {D + "xyz", 1, 0, 1, 4, 0, 0b10001, 0b1000, false}}},
        {"a\\D\\w\\.\\cb", 1, {{"a", 0, 0, 1, 0, 0, 1, 0, true}, {N + W + ANY + C + "b", 4, 0, 1, 5, 0, 0b100001, 0b11110, false}}},
        {"ab\\Pc\\d", 2,
         {{"ab", 0, 0, 1, 0, 0, 1, 0, true}, {std::string(1, '\xf7') + "c" + D, 1, 1, 1, 3, 1, 0b1001, 0b101, false}}},
        {"x|41 42-43|\\x44\\n\\r\\\\\\|", 9, {{"xABCD\n\r\\|", 0, 0, 0, 9, 0, 1, 0, false}}},
        {"|0a|", 1, {{"\n", 0, 0, 0, 1, 0, 1, 0, false}}},
        {"\\p\\sz", 3, {{P + "\x04z", 2, 0, 0, 3, 0, 1, 0b110, false}}},
    };
    for (const auto& r : rows) {
        SetUp();
        std::string err;
        EXPECT_EQ(parse(r.text, &err), r.ret) << r.text << err;
        ASSERT_EQ(p.rules[0].size(), r.rules.size()) << r.text;
        for (size_t i = 0; i < r.rules.size(); ++i) {
            const auto& got = p.rules[0][i];
            const auto& e = r.rules[i];
            EXPECT_EQ(bytes_of(got), e.bytes) << r.text << " rule " << i;
            EXPECT_EQ(got.len, e.bytes.size()) << r.text << " rule " << i;
            EXPECT_EQ(got.lead, e.lead) << r.text << " rule " << i;
            EXPECT_EQ(got.trail, e.trail) << r.text << " rule " << i;
            EXPECT_EQ(got.ext, e.ext) << r.text << " rule " << i;
            EXPECT_EQ(got.endpos, e.endpos) << r.text << " rule " << i;
            EXPECT_EQ(got.counter, e.counter) << r.text << " rule " << i;
            EXPECT_EQ(got.mask_a, e.mask_a) << r.text << " rule " << i;
            EXPECT_EQ(got.mask_b, e.mask_b) << r.text << " rule " << i;
            // Bit 15 of flags marks a rule that is continued by the next record of the same
            // pattern.
            EXPECT_EQ((got.flags & 0x8000) != 0, e.chained) << r.text << " rule " << i;
        }
    }
}

// The segment length is added to the base rule's distance bounds: "abcd" is 4 bytes, so dmin 2
// becomes 6 and dmax 10 becomes 14.
TEST_F(PatternSyntax, BoundsGrowWithTheSegment) {
    qox_pattern_rule base;
    base.dmin = 2;
    base.dmax = 10;
    EXPECT_EQ(parse("abcd", nullptr, base), 4);
    EXPECT_EQ(p.rules[0][0].dmin, 6);
    EXPECT_EQ(p.rules[0][0].dmax, 14);
    SetUp();
    // With bit 23 set, dmax gains 3 rather than 4 (10 becomes 13) and a dmin of 0 is left at 0.
    base.flags = 1u << 23;  // offset constraint: one less
    base.dmin = 0;
    EXPECT_EQ(parse("abcd", nullptr, base), 4);
    EXPECT_EQ(p.rules[0][0].dmin, 0);
    EXPECT_EQ(p.rules[0][0].dmax, 13);
}

// Joins n copies of s; the chain cases below use it to build long patterns.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Every refused pattern must return -1, print exactly one prefixed error line, leave only the base
// rule in tag 0 and leave the filter's extended-pattern count at 0. That means no partly built
// chain may survive a failure.
TEST_F(PatternSyntax, Errors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\\d\\w", "invalid pattern: has only char class content and no fixed string part"},
        {"\\", "trailing \\ on pattern"},
        {"ab\\", "missing escape char"},
        {"ab\\x4", "missing escaped hex byte"},
        {"ab\\xz1", "invalid escaped hex byte"},
        {"ab\\q", "unrecognised escape sequence"},
        {"a|4|", "parse error in hexpipe"},
        {"a|41 42", "unterminated hexpipe"},
        {"||", "parse error in pattern"},
        {"ab\\d|4", "unterminated hexpipe"},
        {std::string(256, 'a'), "pattern too long"},
        // Chains whose end position no longer fits its byte.
        {"a" + repeat("\\db", 128), "pattern too long"},
        {"a" + repeat("\\dbb", 85) + "\\d", "pattern too long"},
        {"a" + repeat("\\db", 200000), "pattern too long"},
    };
    // Structured bindings pair each pattern text with the message expected after the "3: error: "
    // prefix.
    for (const auto& [text, msg] : cases) {
        SetUp();
        std::string err;
        EXPECT_EQ(parse(text, &err), -1) << text;
        EXPECT_EQ(err, "3: error: " + msg + "\n") << text;
        EXPECT_EQ(p.rules[0].size(), 1u) << "no chained rule left behind for " << text;
        EXPECT_EQ(p.filter_ext, 0) << text;
    }
}

// Each "a\\db" parse adds one extended pattern to the same filter, because the fixture is not
// reset inside the loop. The chained head, second from the end of the list, is numbered 1 through
// 15, and the sixteenth is refused.
TEST_F(PatternSyntax, ExtendedPatternAndCounterLimits) {
    for (int i = 1; i <= 15; ++i) {
        EXPECT_EQ(parse("a\\db"), 1);
        EXPECT_EQ(p.rules[0][p.rules[0].size() - 2].ext, i);
    }
    std::string err;
    EXPECT_EQ(parse("a\\db", &err), -1);
    EXPECT_EQ(err, "3: error: too many extended patterns in filter(16)\n");
    // A fold that is given back does not count an extended pattern.
    SetUp();
    // A trailing class with nothing after it is folded into the rule instead of starting a chain,
    // so the return value is 2 and no extended pattern is counted.
    EXPECT_EQ(parse("a\\d"), 2);
    EXPECT_EQ(p.filter_ext, 0);
    EXPECT_EQ(p.rules[0][0].ext, 0);
    // Fold counters are per tag, at most 8191.
    p.ncounters[0] = 8190;
    EXPECT_EQ(parse("b\\d"), 2);
    EXPECT_EQ(p.rules[0].back().counter, 8191);
    EXPECT_EQ(parse("c\\d", &err), -1);
    EXPECT_EQ(err, "3: error: too many counters\n");
}

// ---- Automaton ----

// Walks the emitted tables the way the driver does and reports, per end
// position, the set of rule ids (the record's code word) that match there.
// One step of the driver's walk from state s over byte x.
int32_t step(const qox_pattern_block& b, int32_t s, uint8_t x) {
    // Full states look the byte up in their 256-entry row, and the target sits above two flag
    // bits. Sparse states scan their word list up to the 256 terminator and compare against the
    // lowercased byte, with the target in bits 14 and up. If nothing matches, the walk follows the
    // failure link, which is also shifted by one flag bit, and tries again.
    for (;;) {
        if (s < b.n_full) return b.rows[size_t(s) * 256 + x] >> 2;
        for (size_t w = size_t(b.sparse_start[size_t(s)]); b.sparse[w] != 256; ++w)
            if ((b.sparse[w] & 0xff) == trlower[x]) return int32_t(b.sparse[w] >> 14);
        s = b.fail[size_t(s)] >> 1;
    }
}
// Walks text from the root state 0 and returns the state reached; the tests use it to find the
// state for a given prefix.
int32_t state_of(const qox_pattern_block& b, const std::string& text) {
    int32_t s = 0;
    for (char c : text) s = step(b, s, uint8_t(c));
    return s;
}

// Repeats step's walk but also checks the flag bits on the way. Bit 13 of a sparse word and bit 0
// of a failure entry must both be set exactly when their target is a sparse state. After each
// byte, first_rule gives the start of the state's run of rule records, where 0 means none. The run
// ends at the record carrying bit 20, and every code in it is recorded at that end position.
std::vector<std::set<uint32_t>> walk_tables(const qox_pattern_block& b, const std::string& text) {
    std::vector<std::set<uint32_t>> hits(text.size());
    int32_t s = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t x = uint8_t(text[i]);
        for (;;) {
            if (s < b.n_full) {
                const int32_t e = b.rows[size_t(s) * 256 + x];
                s = e >> 2;
                break;
            }
            bool found = false;
            for (size_t w = size_t(b.sparse_start[size_t(s)]); b.sparse[w] != 256; ++w) {
                if ((b.sparse[w] & 0xff) == trlower[x]) {
                    const uint32_t word = b.sparse[w];
                    s = int32_t(word >> 14);
                    EXPECT_EQ(bool(word & (1u << 13)), s >= b.n_full);
                    found = true;
                    break;
                }
            }
            if (found) break;
            const int32_t f = b.fail[size_t(s)];
            EXPECT_EQ(bool(f & 1), (f >> 1) >= b.n_full);
            s = f >> 1;
        }
        const int32_t first = b.first_rule[size_t(s)];
        if (!first) continue;
        for (int32_t r = first;; ++r) {
            hits[i].insert(b.rules[size_t(r)].code);
            if (b.rules[size_t(r)].flags & (1u << 20)) break;
        }
    }
    return hits;
}

// Reference matcher: compares every pattern at every offset through trlower, so case is ignored as
// in the tables. It records id k+1 at the index of the last matched byte, which is the same
// numbering build gives the records.
std::vector<std::set<uint32_t>> naive(const std::vector<std::string>& pats, const std::string& text) {
    std::vector<std::set<uint32_t>> hits(text.size());
    for (size_t k = 0; k < pats.size(); ++k) {
        const std::string& pt = pats[k];
        for (size_t i = 0; i + pt.size() <= text.size(); ++i) {
            bool eq = true;
            for (size_t j = 0; j < pt.size() && eq; ++j) eq = trlower[uint8_t(text[i + j])] == trlower[uint8_t(pt[j])];
            if (eq) hits[i + pt.size() - 1].insert(uint32_t(k + 1));
        }
    }
    return hits;
}

// Keeps the trie, the emitted block and the rule records together, so the record addresses passed
// to addpattern1 remain valid while the tables are used.
struct built {
    ac_trie trie;
    qox_pattern_block block;
    std::vector<qox_pattern_rule> recs;
};

// recs is sized before any address is taken, because a later resize could move the records. Codes
// start at 1 because rule entry 0 is the empty record. The calls run in a fixed order: keys are
// reset, patterns are added, failure links are set, the trie is optimized and then compiled.
void build(built& b, const std::vector<std::string>& pats) {
    ac_reset_keys();
    b.recs.resize(pats.size());
    for (size_t k = 0; k < pats.size(); ++k) {
        b.recs[k].code = uint32_t(k + 1);
        b.recs[k].len = uint8_t(pats[k].size());
    }
    for (size_t k = 0; k < pats.size(); ++k)
        addpattern1(b.trie, reinterpret_cast<const uint8_t*>(pats[k].data()), int(pats[k].size()), &b.recs[k]);
    add_faillinks(b.trie);
    optimizepattern(b.trie);
    compilepattern(b.trie, b.block);
}

// compilepattern and dumptrie print to stdout when qoc_stdout is set, so the fixture turns it off
// and sets it back to 1 afterwards.
struct Automaton : ::testing::Test {
    void SetUp() override { qoc_stdout = 0; }
    void TearDown() override { qoc_stdout = 1; }
};

// Small alphabets make overlaps and shared prefixes common, and the mixed-case and \x01/\xff
// alphabet exercises the case-folding paths. Each round builds 1 to 40 patterns of 1 to 9 bytes
// and checks five 200-byte texts against the naive search.
TEST_F(Automaton, MatchesNaiveSearchOnRandomTexts) {
    std::mt19937 rng(12345);
    const std::string alphabets[] = {"abAB", "abcdXYZ\x01\xff", "abcdefghij0123456789"};
    for (int round = 0; round < 60; ++round) {
        const std::string& al = alphabets[round % 3];
        auto rnd = [&](size_t n) {
            std::string s;
            for (size_t i = 0; i < n; ++i) s.push_back(al[rng() % al.size()]);
            return s;
        };
        std::vector<std::string> pats;
        const size_t np = 1 + rng() % 40;
        for (size_t k = 0; k < np; ++k) pats.push_back(rnd(1 + rng() % 9));
        built b;
        build(b, pats);
        for (int t = 0; t < 5; ++t) {
            const std::string text = rnd(200);
            ASSERT_EQ(walk_tables(b.block, text), naive(pats, text)) << "round " << round;
        }
    }
}

TEST_F(Automaton, TableShapes) {
    built b;
    // "abcdef" gives a deep chain; "abcdeX" for X in 5 letters gives the
    // depth-5 node five children, so it gets a full row.
    build(b, {"Hello", "hello", "abcdefgh", "abcdeq", "abcder", "abcdes", "abcdet", "lo"});
    const qox_pattern_block& k = b.block;
    EXPECT_EQ(k.n_states, int32_t(b.trie.nodes.size()));
    EXPECT_EQ(k.n_states2, k.n_states);
    EXPECT_EQ(k.n_full_a, k.n_full);
    EXPECT_EQ(k.n_full_b, k.n_full);
    // Only full states have a 256-entry row, so the row table holds n_full × 256 entries.
    EXPECT_EQ(k.rows.size(), size_t(k.n_full) * 256);
    EXPECT_EQ(k.sparse.size(), size_t(k.n_sparse));
    // Root row answers upper and lower case alike.
    EXPECT_NE(k.rows['h'], 0);
    EXPECT_EQ(k.rows['H'], k.rows['h']);
    EXPECT_EQ(k.rows['z'], 0);
    // Case variants share one path: "Hello" and "hello" end in one state
    // listing both rules; "lo" (a suffix) is listed there too, once.
    const auto hits = walk_tables(k, "xxHELLO");
    // Index 6 is the final 'O'. Codes 1 and 2 are the two case variants of "hello", and 8 is "lo".
    EXPECT_EQ(hits[6], (std::set<uint32_t>{1, 2, 8}));
    EXPECT_GE(state_of(k, "abcd"), k.n_full) << "depth 4 with one child is sparse";
    const int32_t s = state_of(k, "abcde");
    EXPECT_LT(s, k.n_full) << "a depth-5 state with five children is full";
    // Bit 1 of a full-row entry marks a target that is a sparse state, as the value 2 checked
    // below shows.
    const int32_t f_state = k.rows[size_t(s) * 256 + 'f'] >> 2;  // depth 6, one child: sparse
    EXPECT_GE(f_state, k.n_full);
    EXPECT_EQ(k.rows[size_t(s) * 256 + 'f'] & 2, 2);
    // Its sparse list: one word for 'g', then the terminator.
    const size_t w = size_t(k.sparse_start[size_t(f_state)]);
    EXPECT_EQ(k.sparse[w] & 0xff, uint32_t('g'));
    EXPECT_EQ(k.sparse[w + 1], 256u);
    // Rule records: entry 0 is empty; runs end with bit 20; first record of
    // a run of equal lengths carries bit 18.
    EXPECT_EQ(k.rules.size(), size_t(k.n_auto_rules + k.n_further + 1));
    EXPECT_EQ(k.rules[0].code, 0u);
    const int32_t hell = state_of(k, "hell");
    ASSERT_GE(hell, k.n_full);
    const size_t hw = size_t(k.sparse_start[size_t(hell)]);
    EXPECT_EQ(k.sparse[hw] & 0xff, uint32_t('o'));
    EXPECT_EQ(k.sparse[hw] & (1u << 12), 1u << 12);  // the target has rules
    const int32_t first = k.first_rule[size_t(state_of(k, "hello"))];
    EXPECT_EQ(k.rules[size_t(first)].flags & (1u << 18), 0u);  // lengths 5, 5, 2 differ
    EXPECT_EQ(k.rules[size_t(first) + 2].flags & (1u << 20), 1u << 20);
    // With n_ext left at 0 the extended index still holds one entry; the preset case below gives 3
    // + 1 = 4.
    EXPECT_EQ(k.ext_index.size(), 1u);
}

TEST_F(Automaton, FailureLinksAndSparseRows) {
    built b;
    build(b, {"abcdefg", "cdefgh", "defz"});
    const qox_pattern_block& k = b.block;
    // The state for "abcdefg" (sparse, depth 7) fails to "cdefg" (depth 5).
    const auto& nodes = b.trie.nodes;
    const int32_t abcdefg = state_of(k, "abcdefg"), cdefg = state_of(k, "cdefg");
    EXPECT_GE(abcdefg, k.n_full);
    // Failure entries hold state × 2, plus 1 when the target is sparse.
    EXPECT_EQ(k.fail[size_t(abcdefg)], cdefg * 2 + 1);
    EXPECT_GT(nodes.size(), 10u);
    // Compare every state's failure entry with the trie's own links.
    for (size_t id = 1; id < b.trie.nodes.size(); ++id) {
        const auto& n = b.trie.nodes[id];
        const int32_t fs = b.trie.nodes[size_t(n.fail)].state;
        EXPECT_EQ(k.fail[size_t(n.state)], fs * 2 + (fs >= k.n_full ? 1 : 0)) << id;
    }
    EXPECT_EQ(k.fail[0], 0);
    const auto hits = walk_tables(k, "abcdefgh");
    // "defz" never matches, so index 6 holds only "abcdefg" (code 1) and index 7 only "cdefgh"
    // (code 2).
    EXPECT_EQ(hits[6], std::set<uint32_t>{1});
    EXPECT_EQ(hits[7], std::set<uint32_t>{2});
}

TEST_F(Automaton, EmptyTagAndDuplicates) {
    built b;
    // An empty trie compiles to no states and no rows.
    compilepattern(b.trie, b.block);
    EXPECT_EQ(b.block.n_states, 0);
    EXPECT_TRUE(b.block.rows.empty());
    // One record added twice under the same key is kept once.
    std::vector<ac_rule_ref> list;
    qox_pattern_rule r;
    // insertrule1 returns 1 when it adds an entry and 0 when the key is already present. The list
    // stays ordered by key, so key 3 comes before key 5 even though it was inserted later.
    EXPECT_EQ(insertrule1(list, &r, 5), 1);
    EXPECT_EQ(insertrule1(list, &r, 3), 1);
    EXPECT_EQ(insertrule1(list, &r, 5), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].key, 3);
    // Counts set by the caller size the extra arrays.
    built c;
    // These counts are set before compiling and still size the arrays afterwards: rules = 1 + 1
    // auto rule + 2 further = 4, and ext_index = 3 + 1 = 4.
    c.block.n_ext = 3;
    c.block.n_further = 2;
    build(c, {"ab"});
    EXPECT_EQ(c.block.n_auto_rules, 1);
    EXPECT_EQ(c.block.rules.size(), 4u);
    EXPECT_EQ(c.block.side.size(), 4u);
    EXPECT_EQ(c.block.ext_index.size(), 4u);
}

TEST_F(Automaton, SummaryStatisticsAndDump) {
    built b;
    ac_reset_keys();
    const std::vector<std::string> pats = {"ab", "b\x01"};
    b.recs.resize(2);
    // Built by hand without optimizepattern, so the dump shows the trie as inserted. The byte \x01
    // is printed as '.' on edges and as \x01 in node names.
    addpattern1(b.trie, reinterpret_cast<const uint8_t*>("ab"), 2, &b.recs[0]);
    addpattern1(b.trie, reinterpret_cast<const uint8_t*>("b\x01"), 2, &b.recs[1]);
    add_faillinks(b.trie);
    qoc_stdout = 1;
    FILE* stats = std::tmpfile();
    qoc_statsfp = stats;
    testing::internal::CaptureStdout();
    EXPECT_EQ(compilepattern(b.trie, b.block), 0);
    dumptrie(b.trie);
    const std::string out = testing::internal::GetCapturedStdout();
    qoc_statsfp = nullptr;
    qoc_stdout = 0;
    EXPECT_EQ(out,
              "total 5; simple tr: 0 totbranch=0\n"
              "5 nodes\n"
              "node 000 (root) fail-> root\n"
              "\t61 'a' -> 1 (id 1 depth 1: a)\n"
              "\t62 'b' -> 3 (id 3 depth 1: b)\n"
              "node 001 (a) fail-> root\n"
              "\t62 'b' -> 2 (id 2 depth 2: ab*!)\n"
              "node 002 (ab) * ! fail-> id 3 depth 1: b\n"
              "node 003 (b) fail-> root\n"
              "\t01 '.' -> 4 (id 4 depth 2: b\\x01*!)\n"
              "node 004 (b\\x01) * ! fail-> root\n");
    std::rewind(stats);
    char line[64];
    std::string lines;
    while (std::fgets(line, sizeof line, stats)) lines += line;
    std::fclose(stats);
    // One line per node with its id, depth and child count, plus '*' on nodes where a pattern
    // ends.
    EXPECT_EQ(lines, "0\t0\t2\t\n1\t1\t1\t\n2\t2\t0\t*\n3\t1\t1\t\n4\t2\t0\t*\n");
}

// optimizepattern is skipped because only the state limit is under test. A refused compile must
// print the limit error, return -1 and leave the block empty.
TEST_F(Automaton, TooManyStatesIsRefused) {
    // 40000 distinct 10-byte patterns need more states than sparse words can name.
    std::mt19937 rng(5);
    std::vector<std::string> pats(40000);
    for (auto& s : pats)
        for (int i = 0; i < 10; ++i) s.push_back(char('a' + rng() % 26));
    built b;
    ac_reset_keys();
    b.recs.resize(pats.size());
    for (size_t k = 0; k < pats.size(); ++k)
        addpattern1(b.trie, reinterpret_cast<const uint8_t*>(pats[k].data()), 10, &b.recs[k]);
    ASSERT_GT(b.trie.nodes.size(), size_t(AC_MAX_STATES));
    add_faillinks(b.trie);
    testing::internal::CaptureStderr();
    EXPECT_EQ(compilepattern(b.trie, b.block), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("exceed the table limit"), std::string::npos);
    EXPECT_EQ(b.block.n_states, 0);
    EXPECT_TRUE(b.block.rows.empty());
}

}  // namespace
