// The signature automaton: the walk that skips ahead must report exactly the
// occurrences of the walk that steps every byte, and both those of a plain
// search, on random signatures and content (overlaps, repeats, content fed in
// pieces of any size).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zenta_internal.h"

namespace {

using Found = std::vector<std::pair<uint64_t, uint32_t>>; // (end, signature)

std::string random_bytes(std::mt19937 &rng, size_t len, const std::string &alphabet)
{
    std::string s;
    for (size_t i = 0; i < len; ++i)
        s.push_back(alphabet.empty() ? char(rng() & 0xff) : alphabet[rng() % alphabet.size()]);
    return s;
}

Found walk(const zenta::Automaton &ac, const std::string &text, bool skip, std::mt19937 *pieces)
{
    Found found;
    int32_t state = 0;
    size_t off = 0;
    while (off < text.size()) {
        size_t n = pieces ? std::min<size_t>(text.size() - off, 1 + (*pieces)() % 300) : text.size();
        // Each piece in a buffer of its own size: a read past it is caught.
        const std::vector<uint8_t> piece(text.begin() + std::ptrdiff_t(off), text.begin() + std::ptrdiff_t(off + n));
        ac.walk(piece.data(), n, &state, [&](uint32_t id, size_t end) { found.emplace_back(off + end, id); }, skip);
        off += n;
    }
    return found;
}

Found plain_search(const std::vector<zenta::Signature> &sigs, const std::string &text)
{
    Found found;
    for (uint32_t id = 0; id < sigs.size(); ++id)
        for (size_t at = text.find(sigs[id].bytes); at != std::string::npos; at = text.find(sigs[id].bytes, at + 1))
            found.emplace_back(at + sigs[id].bytes.size(), id);
    std::sort(found.begin(), found.end());
    return found;
}

TEST(ZentaAutomaton, SkippingWalkEqualsThePlainWalk)
{
    struct Case {
        const char *what;
        std::string alphabet; // empty: any byte
        size_t min_len, max_len, count;
        std::string head = "";          // begins every signature
        std::string text_alphabet = ""; // of the content in odd rounds, when not the signatures'
    } cases[] = {
        {"small alphabet, many overlaps", "ab", 2, 6, 20},
        {"text signatures of 12 bytes or more", "abcdefgh ", 12, 20, 200},
        {"binary signatures", "", 12, 24, 1000},
        {"one-byte signatures turn skipping off", "abcd", 1, 4, 10},
        {"repeats and prefixes of each other", "xy", 3, 12, 40},
        // Blocks of the content that end signature windows everywhere, but
        // seldom where a signature could begin.
        {"one head, tails of the content's bytes", "0123_", 9, 14, 300, "SIG", "abc0123_ S"},
    };
    std::mt19937 rng(2024);
    for (const Case &c : cases) {
        for (int round = 0; round < 4; ++round) {
            std::vector<zenta::Signature> sigs(c.count);
            for (auto &sig : sigs)
                sig.bytes = c.head + random_bytes(rng, c.min_len + rng() % (c.max_len - c.min_len + 1), c.alphabet);
            sigs.back().bytes = sigs.front().bytes; // a duplicate reports both
            // Full rows everywhere, and only for the root and depth 1.
            zenta::Automaton ac;
            ac.build(sigs, round < 2 ? SIZE_MAX : 0);
            ASSERT_EQ(ac.dense == int32_t(ac.states()), round < 2) << c.what;
            // Content of the alphabet and of any byte, with signatures planted,
            // some overlapping one another.
            const std::string &text_alphabet = c.text_alphabet.empty() ? c.alphabet : c.text_alphabet;
            std::string text = random_bytes(rng, 20000, round % 2 ? text_alphabet : "");
            for (int k = 0; k < 60; ++k) {
                const std::string &sig = sigs[rng() % sigs.size()].bytes;
                size_t at = rng() % (text.size() - sig.size());
                text.replace(at, sig.size(), sig);
            }
            const Found plain = walk(ac, text, false, nullptr);
            Found expected = plain;
            std::sort(expected.begin(), expected.end());
            ASSERT_EQ(expected, plain_search(sigs, text)) << c.what;
            EXPECT_FALSE(plain.empty()) << c.what;
            EXPECT_EQ(walk(ac, text, true, nullptr), plain) << c.what << " round " << round;
            EXPECT_EQ(walk(ac, text, true, &rng), plain) << c.what << " round " << round << " in pieces";
        }
    }
}

TEST(ZentaAutomaton, BuildCountsStatesAndClasses)
{
    std::vector<zenta::Signature> sigs(3);
    sigs[0].bytes = "abcdef";
    sigs[1].bytes = "abcxyz"; // shares "abc"
    sigs[2].bytes = "abcdef"; // a repeat adds no state
    zenta::Automaton ac;
    ac.build(sigs);
    EXPECT_EQ(ac.states(), 1u + 6u + 3u);
    EXPECT_EQ(ac.classes, 1u + 9u); // a-f, x-z and the class of all other bytes
    EXPECT_EQ(ac.delta.size(), ac.states() * ac.classes);
    EXPECT_EQ(ac.window, 6u);
    // A budget of nothing keeps full rows for the root and depth 1 only.
    ac.build(sigs, 0);
    EXPECT_EQ(ac.dense, 2);
    EXPECT_EQ(ac.delta.size(), 2u * ac.classes);
}

} // namespace
