// Aho-Corasick automaton construction and table encoding.
#include "qox/ac_build.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "qox/globals.h"

namespace {

// Key handed to the next pattern added by addpattern1_sub; every addition takes a new one, and
// rule lists stay sorted by it, so keys record insertion order across all tries until
// ac_reset_keys sets a new start.
int32_t g_next_key = 1;

// full() also treats the root as full; full states get a 256-entry row in the tables, all others a
// sparse edge list.
constexpr int kFullDepth = 4;     // states shallower than this get full rows
constexpr int kFullChildren = 4;  // and so do states with more children than this

// Writes msg as given, with no line end added, and ends the program with status 1.
[[noreturn]] void die(const char* msg) {
    std::fputs(msg, stderr);
    std::exit(1);
}

// Nodes ordered by depth, creation order within a depth.
std::vector<int32_t> depth_order(const ac_trie& t) {
    // Counting sort by depth: start[d + 1] first counts the nodes of depth d, and the prefix sum
    // turns the counts into start offsets. For depths {0, 1, 2, 1}, counts [0, 1, 2, 1] become [0,
    // 1, 3, 4], giving order 0, 1, 3, 2. Ids are visited in ascending order, so each depth keeps
    // creation order.
    int32_t maxd = 0;
    for (const auto& n : t.nodes) maxd = std::max(maxd, n.depth);
    std::vector<int32_t> start(size_t(maxd) + 2, 0);
    for (const auto& n : t.nodes) ++start[size_t(n.depth) + 1];
    for (size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
    std::vector<int32_t> order(t.nodes.size());
    for (int32_t i = 0; i < int32_t(t.nodes.size()); ++i) order[size_t(start[size_t(t.nodes[size_t(i)].depth)]++)] = i;
    return order;
}

// Rebuilds the bytes on the path from the root by walking parent links (the root adds none), then
// escapes bytes outside printable ASCII as \xNN.
std::string node_text(const ac_trie& t, int32_t n) {
    std::string bytes;
    for (int32_t c = n; c > 0; c = t.nodes[size_t(c)].parent) bytes.push_back(char(t.nodes[size_t(c)].edge));
    std::reverse(bytes.begin(), bytes.end());
    std::string out;
    char buf[8];
    for (unsigned char c : bytes) {
        if (c >= 32 && c < 127) {
            out.push_back(char(c));
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace

void ac_reset_keys(int32_t next) { g_next_key = next; }

ac_trie::ac_trie() { std::fill(std::begin(root_kids), std::end(root_kids), -1); }

// The root looks up its children directly in root_kids. Other nodes walk their sibling list, which
// addpattern1_sub keeps in ascending edge order, so the walk stops at the first larger edge. -1
// means no child.
int32_t ac_trie::child(int32_t node, uint8_t byte) const {
    if (node == 0) return root_kids[byte];
    for (int32_t c = nodes[size_t(node)].first_child; c >= 0; c = nodes[size_t(c)].next_sibling) {
        const uint8_t e = nodes[size_t(c)].edge;
        if (e == byte) return c;
        if (e > byte) break;
    }
    return -1;
}

// The root, every state shallower than kFullDepth, and any state with more than kFullChildren
// children.
bool ac_trie::full(int32_t node) const {
    const ac_node& n = nodes[size_t(node)];
    return node == 0 || n.depth < kFullDepth || n.nchildren > kFullChildren;
}

// null when the node never had a rule list; a list can exist and still be empty.
const std::vector<ac_rule_ref>* ac_trie::rules_of(int32_t node) const {
    const int32_t l = nodes[size_t(node)].rule_list;
    return l < 0 ? nullptr : &lists[size_t(l)];
}

// Orders nodes by depth alone, so nodes of equal depth are equivalent under it.
bool cmp_depth(const ac_node& a, const ac_node& b) { return a.depth < b.depth; }

void initpattern(qox_pattern_block& block) { block = qox_pattern_block{}; }

// Keeps list sorted by key with no key twice. Returns 1 when rec was inserted and 0 when the key
// was already present, so callers can add the result to nrules.
int insertrule1(std::vector<ac_rule_ref>& list, const qox_pattern_rule* rec, int32_t key) {
    auto it = std::lower_bound(list.begin(), list.end(), key,
                               [](const ac_rule_ref& r, int32_t k) { return r.key < k; });
    if (it != list.end() && it->key == key) return 0;
    list.insert(it, ac_rule_ref{key, rec});
    return 1;
}

// The first pattern creates the root node 0. Running out of memory anywhere below ends the program
// through die.
void addpattern1(ac_trie& root, const uint8_t* bytes, int len, const qox_pattern_rule* rec) {
    try {
        if (root.nodes.empty()) {
            root.nodes.reserve(4);
            root.nodes.emplace_back();
        }
        addpattern1_sub(root, 0, bytes, len, rec);
    } catch (const std::bad_alloc&) {
        die("addpatern: memory allocation failed\n");
    }
}

void addpattern1_sub(ac_trie& t, int32_t node, const uint8_t* bytes, int len, const qox_pattern_rule* rec) {
    int i = 0;
    // Follow the existing edges.
    for (; i < len; ++i) {
        // Bytes pass through trlower before use as edges, so patterns that differ only in case
        // share a path; compilepattern copies lower-case entries onto upper-case ones to match.
        const int32_t c = t.child(node, trlower[bytes[i]]);
        if (c < 0) break;
        node = c;
    }
    // One new node per remaining byte.
    for (; i < len; ++i) {
        const uint8_t b = trlower[bytes[i]];
        // Capacity grows by half, and by at least one, before the push, while par is only taken
        // after the push, so the reference to the parent stays valid.
        if (t.nodes.size() == t.nodes.capacity()) t.nodes.reserve(t.nodes.capacity() + std::max<size_t>(1, t.nodes.capacity() / 2));
        const int32_t id = int32_t(t.nodes.size());
        ac_node n;
        n.depth = t.nodes[size_t(node)].depth + 1;
        n.parent = node;
        n.edge = b;
        t.nodes.push_back(n);
        ac_node& par = t.nodes[size_t(node)];
        // Keep the sibling list in byte order.
        int32_t* link = &par.first_child;
        while (*link >= 0 && t.nodes[size_t(*link)].edge < b) link = &t.nodes[size_t(*link)].next_sibling;
        t.nodes[size_t(id)].next_sibling = *link;
        *link = id;
        par.last_child = id;
        ++par.nchildren;
        // The root's children are also recorded in root_kids, which child() reads for node 0.
        if (node == 0) t.root_kids[b] = id;
        node = id;
    }
    ac_node& last = t.nodes[size_t(node)];
    if (last.rule_list < 0) {
        last.rule_list = int32_t(t.lists.size());
        t.lists.emplace_back();
    }
    // The node where the pattern ends gets a rule list on first use. With a fresh key, the rule is
    // always added, even when the same record already ends here.
    last.nrules += insertrule1(t.lists[size_t(last.rule_list)], rec, g_next_key++);
}

void add_faillinks(ac_trie& t) {
    if (t.nodes.empty()) return;
    const std::vector<int32_t> order = depth_order(t);
    for (int32_t id : order) {
        ac_node& n = t.nodes[size_t(id)];
        // Depth-order traversal means a node's parent already has its failure link. Nodes of depth
        // 0 and 1 fail to the root.
        if (n.depth <= 1) {
            n.fail = 0;
            continue;
        }
        // Standard failure search: from the parent's failure state, follow failure links until a
        // state with an edge on this node's byte is found. At the root, the root's own child is
        // used, or the root itself when there is none.
        int32_t f = t.nodes[size_t(n.parent)].fail;
        const uint8_t c = n.edge;
        for (;;) {
            if (f == 0) {
                const int32_t k = t.child(0, c);
                n.fail = k >= 0 ? k : 0;
                break;
            }
            const int32_t k = t.child(f, c);
            if (k >= 0) {
                n.fail = k;
                break;
            }
            f = t.nodes[size_t(f)].fail;
        }
    }
    // Each state also reports every pattern that ends at its failure state.
    for (int32_t id : order) {
        // Processed in depth order, a failure state has already taken in its own failure state's
        // rules, so each list ends up holding every pattern that ends at any suffix of the node's
        // text. Rules are matched by key, so none is listed twice.
        if (id == 0) continue;
        const int32_t f = t.nodes[size_t(id)].fail;
        const int32_t fl = t.nodes[size_t(f)].rule_list;
        if (fl < 0 || t.lists[size_t(fl)].empty()) continue;
        if (t.nodes[size_t(id)].rule_list < 0) {
            t.nodes[size_t(id)].rule_list = int32_t(t.lists.size());
            t.lists.emplace_back();
        }
        const std::vector<ac_rule_ref> from = t.lists[size_t(fl)];
        auto& mine = t.lists[size_t(t.nodes[size_t(id)].rule_list)];
        int added = 0;
        for (const auto& r : from) added += insertrule1(mine, r.rec, r.key);
        t.nodes[size_t(id)].nrules += added;
    }
}

void optimizepattern(ac_trie& t) {
    // Full rows are filled when the tables are built (compilepattern):
    // the nearest failure-chain edge, else the root's edge, else the root.
    // Here only the warning about dead targets is due; the compiler never
    // marks nodes dead.
    for (size_t id = 0; id < t.nodes.size(); ++id) {
        // For each full state, the scan checks the children of every state on its failure chain,
        // stopping before the root.
        if (!t.full(int32_t(id))) continue;
        for (int32_t f = t.nodes[id].fail; f > 0; f = t.nodes[size_t(f)].fail)
            for (int32_t c = t.nodes[size_t(f)].first_child; c >= 0; c = t.nodes[size_t(c)].next_sibling)
                if (t.nodes[size_t(c)].dead) std::fputs("oops...failing to dead node\n", stderr);
    }
}

int compilepattern(ac_trie& t, qox_pattern_block& b) {
    // n_ext and n_further are set by the caller and read before the counters are cleared. An empty
    // trie returns 0 with every count zero. More than AC_MAX_STATES nodes returns -1 and builds
    // nothing.
    const int32_t n_ext = b.n_ext, n_further = b.n_further;
    b.n_sparse = b.n_states = b.n_auto_rules = b.n_states2 = b.n_full = b.n_full_a = b.n_full_b = 0;
    if (t.nodes.empty()) return 0;
    if (t.nodes.size() > size_t(AC_MAX_STATES)) {
        std::fprintf(stderr, "compilepattern: %d states exceed the table limit of %d\n", int(t.nodes.size()),
                     int(AC_MAX_STATES));
        return -1;
    }
    try {
        // Number the states: full ones from 0 (the root), then sparse ones.
        int32_t n_full = 1, sparse_nodes = 0, sparse_edges = 0;
        t.nodes[0].state = 0;
        for (size_t id = 1; id < t.nodes.size(); ++id) {
            // A node arriving with a state number already set prints a warning.
            if (t.nodes[id].state >= 0) std::fputs("!oops\n", stderr);
            if (t.full(int32_t(id))) {
                t.nodes[id].state = n_full++;
            } else {
                ++sparse_nodes;
                sparse_edges += t.nodes[id].nchildren;
            }
        }
        if (qoc_stdout)
            std::printf("total %d; simple tr: %d totbranch=%d\n", int(t.nodes.size()), sparse_nodes, sparse_edges);
        // Sparse states are numbered after all full ones, so any state below n_full is full, and
        // the encodings below depend on that split.
        int32_t next = n_full;
        for (size_t id = 1; id < t.nodes.size(); ++id)
            if (!t.full(int32_t(id))) t.nodes[id].state = next++;
        const int32_t n_states = next;
        b.n_full = b.n_full_a = b.n_full_b = n_full;
        b.n_states = b.n_states2 = n_states;

        // Each node's state from its id.
        auto has_rules = [&](int32_t node) {
            const auto* l = t.rules_of(node);
            return l && !l->empty();
        };
        // Row entry = state * 4, plus 2 for a sparse state, plus 1 when the target has rules. For
        // example, sparse state 7 with rules gives 7 * 4 + 2 + 1 = 31. The root with no rules
        // gives 0.
        auto row_entry = [&](int32_t target) {
            const int32_t s = t.nodes[size_t(target)].state;
            return s * 4 + (s >= n_full ? 2 : 0) + (has_rules(target) ? 1 : 0);
        };

        int64_t total_rules = 0;
        for (const auto& n : t.nodes)
            if (n.rule_list >= 0) total_rules += int64_t(t.lists[size_t(n.rule_list)].size());

        b.rows.assign(size_t(n_full) * 256, 0);
        b.sparse_start.assign(size_t(n_states), 0);
        b.fail.assign(size_t(n_states), 0);
        b.first_rule.assign(size_t(n_states), 0);
        b.sparse.clear();
        b.sparse.reserve(size_t(sparse_edges + sparse_nodes));
        // Record 0 is left unused, since numbering starts at 1. Next come the records the
        // automaton fills, then n_further records for the caller. ext_index likewise reserves
        // entry 0.
        const size_t nrec = size_t(total_rules + n_further + 1);
        b.rules.assign(nrec, qox_pattern_rule{});
        b.side.assign(nrec, qox_side_record{});
        b.ext_index.assign(size_t(n_ext) + 1, 0);
        b.n_auto_rules = int32_t(total_rules);

        if (qoc_statsfp)
            for (size_t id = 0; id < t.nodes.size(); ++id)
                std::fprintf(qoc_statsfp, "%d\t%d\t%d\t%s\n", t.nodes[id].state, t.nodes[id].depth,
                             t.nodes[id].nchildren, has_rules(int32_t(id)) ? "*" : "");

        // Full rows, shallow states first: a state's row is its failure
        // state's row with its own edges laid over it.
        const std::vector<int32_t> order = depth_order(t);
        const int32_t root_default = has_rules(0) ? 1 : 0;
        for (int32_t id : order) {
            if (!t.full(id)) continue;
            const ac_node& n = t.nodes[size_t(id)];
            int32_t* row = &b.rows[size_t(n.state) * 256];
            if (id == 0) {
                std::fill(row, row + 256, root_default);
            } else if (t.full(n.fail)) {
                std::memcpy(row, &b.rows[size_t(t.nodes[size_t(n.fail)].state) * 256], 256 * sizeof(int32_t));
            } else {
                for (int c = 0; c < 256; ++c) {
                    int32_t g = n.fail, entry = root_default;
                    for (;;) {
                        const int32_t k = t.child(g, uint8_t(c));
                        if (k >= 0) {
                            entry = row_entry(k);
                            break;
                        }
                        g = t.nodes[size_t(g)].fail;
                        if (t.full(g)) {
                            entry = b.rows[size_t(t.nodes[size_t(g)].state) * 256 + size_t(c)];
                            break;
                        }
                    }
                    row[c] = entry;
                }
            }
            for (int32_t c = n.first_child; c >= 0; c = t.nodes[size_t(c)].next_sibling)
                row[t.nodes[size_t(c)].edge] = row_entry(c);
            // Upper-case bytes take the lower-case entries, since edges were stored through
            // trlower.
            for (int c = 'A'; c <= 'Z'; ++c) row[c] = row[c + 32];
        }

        int32_t next_rec = 1;
        for (size_t id = 0; id < t.nodes.size(); ++id) {
            const ac_node& n = t.nodes[id];
            const int32_t s = n.state;
            if (id != 0) {
                const int32_t fs = t.nodes[size_t(n.fail)].state;
                // Failure word = state * 2, plus 1 when the failure state is sparse. The root's
                // word stays 0.
                b.fail[size_t(s)] = fs * 2 + (fs >= n_full ? 1 : 0);
            }
            // Rule records of the state.
            const auto* list = t.rules_of(int32_t(id));
            if (n.nrules > 0 && (!list || list->empty()))
                std::fprintf(stderr, "error: empty rulelist for matching state %d\n", s);
            if (list && !list->empty()) {
                const int32_t first = next_rec;
                b.first_rule[size_t(s)] = first;
                // The first record of a state carries summary bits over its list: bit 18 when all
                // rules have the same len, bit 17 or 16 when any rule has that flag. Bit 20 on the
                // last record marks the list's end.
                bool same_len = true, any17 = false, any16 = false;
                for (const auto& r : *list) {
                    qox_pattern_rule rec = r.rec ? *r.rec : qox_pattern_rule{};
                    if (rec.len != (*list)[0].rec->len) same_len = false;
                    any17 = any17 || (rec.flags & 0x20000);
                    any16 = any16 || (rec.flags & 0x10000);
                    b.rules[size_t(next_rec)] = rec;
                    b.side[size_t(next_rec)].key = uint32_t(r.key);
                    ++next_rec;
                }
                uint32_t& ff = b.rules[size_t(first)].flags;
                ff = same_len ? (ff | (1u << 18)) : (ff & ~(1u << 18));
                ff = any17 ? (ff | (1u << 17)) : (ff & ~(1u << 17));
                ff = any16 ? (ff | (1u << 16)) : (ff & ~(1u << 16));
                b.rules[size_t(next_rec - 1)].flags |= 1u << 20;
            }
            if (t.full(int32_t(id))) {
                // rows were built above
            } else {
                // A sparse list holds one word per child: edge in bits 0 to 7, bit 12 when the
                // child has rules, bit 13 when it is sparse, state from bit 14. The list ends with
                // 256. Edge 0x61 to sparse state 5 with rules gives 0x17061.
                b.sparse_start[size_t(s)] = int32_t(b.sparse.size());
                for (int32_t c = n.first_child; c >= 0; c = t.nodes[size_t(c)].next_sibling) {
                    const int32_t ts = t.nodes[size_t(c)].state;
                    b.sparse.push_back(uint32_t(t.nodes[size_t(c)].edge) | (has_rules(c) ? 1u << 12 : 0) |
                                       (ts >= n_full ? 1u << 13 : 0) | (uint32_t(ts) << 14));
                }
                b.sparse.push_back(256);
            }
        }
        b.n_sparse = int32_t(b.sparse.size());
    } catch (const std::bad_alloc&) {
        die("compilepattern: memory allocation failed\n");
    }
    return 0;
}

// Prints "root", or the id, depth and escaped path text, with '*' when rules end here and '!' for
// a leaf.
void PN(const ac_trie& t, int32_t node, FILE* out) {
    if (node == 0) {
        std::fputs("root", out);
        return;
    }
    const ac_node& n = t.nodes[size_t(node)];
    std::fprintf(out, "id %d depth %d: %s", node, n.depth, node_text(t, node).c_str());
    if (n.nrules) std::fputs("*", out);
    if (!n.nchildren) std::fputs("!", out);
}

// Debug dump to standard output: one line per node with its failure target, then one indented line
// per child edge.
void dumptrie(const ac_trie& t) {
    std::printf("%d nodes\n", int(t.nodes.size()));
    for (size_t id = 0; id < t.nodes.size(); ++id) {
        const ac_node& n = t.nodes[id];
        std::printf("node %03d (%s) ", int(id), id == 0 ? "root" : node_text(t, int32_t(id)).c_str());
        if (n.nrules) std::printf("* ");
        if (n.dead) std::printf("XXX ");
        if (!n.nchildren) std::printf("! ");
        std::printf("fail-> ");
        PN(t, n.fail, stdout);
        std::printf("\n");
        for (int32_t c = n.first_child; c >= 0; c = t.nodes[size_t(c)].next_sibling) {
            const uint8_t e = t.nodes[size_t(c)].edge;
            std::printf("\t%02x '%c' -> %d (", e, (e >= 32 && e < 127) ? e : '.', int(c));
            PN(t, c, stdout);
            std::printf(")\n");
        }
    }
}

// One summary line with the block's state, sparse-word, rule and extended-entry counts.
void dumppset(const qox_pattern_block& b) {
    std::printf("states %d full %d sparse words %d rules %d+%d ext %d\n", b.n_states, b.n_full, b.n_sparse,
                b.n_auto_rules, b.n_further, b.n_ext);
}
