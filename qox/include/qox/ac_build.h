// Aho-Corasick pattern automaton: a case-insensitive trie per tag, failure
// links, and the compiled tables of the per-tag pattern block.
//
// Use: addpattern1 for every pattern of the tag, then add_faillinks,
// optimizepattern and compilepattern. Set the block's n_ext and n_further
// before compilepattern; the caller fills the records after the automaton's
// own (indexes n_auto_rules + 1 ..) and the extended-rule index afterwards.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "qox/model.h"

struct ac_rule_ref {
    int32_t key;
    const qox_pattern_rule* rec;  // must stay valid until compilepattern
};

struct ac_node {
    int32_t depth = 0;
    int32_t parent = -1;
    int32_t fail = 0;
    int32_t first_child = -1;  // children in ascending byte order
    int32_t next_sibling = -1;
    int32_t last_child = -1;   // the last child added
    int32_t state = -1;
    int32_t nchildren = 0;
    int32_t rule_list = -1;  // index into ac_trie::lists
    int32_t nrules = 0;
    uint8_t edge = 0;  // byte of the edge into the node, lower-cased
    bool dead = false;
};

struct ac_trie {
    std::vector<ac_node> nodes;  // node id = position; node 0 is the root
    std::vector<std::vector<ac_rule_ref>> lists;
    int32_t root_kids[256];      // direct index of the root's children (-1 none)
    ac_trie();
    int32_t child(int32_t node, uint8_t byte) const;  // -1 when there is no edge
    bool full(int32_t node) const;  // gets a full 256-entry row
    const std::vector<ac_rule_ref>* rules_of(int32_t node) const;
};

// Process-wide rule key counter (starts at 1).
void ac_reset_keys(int32_t next = 1);

void initpattern(qox_pattern_block& block);
void addpattern1(ac_trie& root, const uint8_t* bytes, int len, const qox_pattern_rule* rec);
void addpattern1_sub(ac_trie& root, int32_t node, const uint8_t* bytes, int len, const qox_pattern_rule* rec);
int insertrule1(std::vector<ac_rule_ref>& list, const qox_pattern_rule* rec, int32_t key);
void add_faillinks(ac_trie& root);
void optimizepattern(ac_trie& root);
// Sparse transition words hold the target state in bits 14..31, so a tag's
// automaton holds at most this many states.
inline constexpr int32_t AC_MAX_STATES = 1 << 18;
// 0, or -1 (reported on standard error, block left empty) when the automaton
// has more states than its tables can address.
int compilepattern(ac_trie& root, qox_pattern_block& block);

// Debugging dumps to standard output.
void dumptrie(const ac_trie& root);
void dumppset(const qox_pattern_block& block);
void PN(const ac_trie& root, int32_t node, FILE* out);
bool cmp_depth(const ac_node& a, const ac_node& b);
