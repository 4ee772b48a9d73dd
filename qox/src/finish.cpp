// The payload compiler's place in the compile: the element routing the
// parser calls, and the finishing steps (connection-type analysis, filter
// definition order, pattern automata per tag, first-byte tables).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "payload_internal.h"
#include "qox/ac_build.h"
#include "qox/globals.h"

namespace qoc_pl {

namespace {

// ---- Pattern tables ----

void stats_pattern(int tag, const uint8_t* bytes, int len, const std::string& filter) {
    // Writes one tab-separated line per pattern: the tag, the pattern bytes, its length and the
    // filter name, or "?" when no name was found. Printable ASCII bytes (32 to 126) are written as
    // they are and all others as \xNN. Nothing is written when no stats stream is set.
    if (!qoc_statsfp) return;
    std::fprintf(qoc_statsfp, "%d\t", tag);
    for (int i = 0; i < len; ++i) {
        if (bytes[i] >= 32 && bytes[i] < 127)
            std::fputc(bytes[i], qoc_statsfp);
        else
            std::fprintf(qoc_statsfp, "\\x%02x", bytes[i]);
    }
    std::fprintf(qoc_statsfp, "\t%d\t%s\n", len, filter.empty() ? "?" : filter.c_str());
}

// Builds the pattern automaton of one tag from c.rules[tag]. Rules whose role is R_PATTERN go into
// the trie. Rules with the other roles become further records placed after the automaton's own
// records. Every record then gets a side record holding its filter index, its counter link and its
// chain link.
void build_tag(qoc_ctx& c, int tag, const std::map<std::pair<int, int>, uint32_t>& filter_index) {
    state& s = st();
    qox_program& p = prog(c);
    auto& list = c.rules[tag];
    auto& roles = s.role[tag];
    // Rules that have no role recorded yet default to R_PATTERN; resize keeps the roles already
    // set.
    roles.resize(list.size(), R_PATTERN);
    qox_pattern_block& b = p.blocks[tag];
    // Tags 0 and 6 fill the forward first-byte table and tags 1 and 7 fill the backward one; other
    // tags have no first-byte table.
    const bool fwd = tag == 0 || tag == 6;
    const bool bwd = tag == 1 || tag == 7;

    ac_trie trie;
    int pattern_rules = 0, pattern_chars = 0;
    std::vector<uint32_t> further;  // list indexes: init rules, counter rules, chained segments
    // Three passes order the further records by role: all R_INIT rules first, then R_COUNTER, then
    // R_CHAINED, each group in list order. Roles [P, COUNTER, INIT, CHAINED] give further = {2, 1,
    // 3}.
    for (int pass = 0; pass < 3; ++pass) {
        for (size_t i = 0; i < list.size(); ++i) {
            const uint8_t want = pass == 0 ? R_INIT : pass == 1 ? R_COUNTER : R_CHAINED;
            if (roles[i] == want) further.push_back(uint32_t(i));
        }
    }
    for (size_t i = 0; i < list.size(); ++i) {
        if (roles[i] != R_PATTERN) continue;
        const qox_pattern_rule& r = list[i];
        // The matched bytes leave out lead bytes at the front and trail bytes at the back. With
        // len 10, lead 2 and trail 3, five bytes are matched, starting at pat_off + 2.
        const int len = int(r.len) - int(r.lead) - int(r.trail);
        // Skips rules with nothing left to match and rules whose bytes would run past the end of
        // the string pool.
        if (len <= 0 || size_t(r.pat_off) + r.len > c.strpool.size()) continue;
        const uint8_t* bytes = c.strpool.data() + r.pat_off + r.lead;
        addpattern1(trie, bytes, len, &r);
        ++pattern_rules;
        pattern_chars += len;
        auto fn = s.filter_names.find({r.ctype, r.ordinal});
        stats_pattern(tag, bytes, len, fn == s.filter_names.end() ? std::string() : fn->second);
        if (len == 1 && (fwd || bwd)) {
            // One bit per rule of the tag in the row of the (folded) byte.
            if (i >= 256) {
                // The rule is already in the trie; only its bit in the first-byte table is
                // dropped.
                errf(&c, "tag %d: single-byte pattern rule %d does not fit the first-byte table (at most 256 rules)",
                     tag, int(i));
                continue;
            }
            auto& table = fwd ? p.fwd_first_byte : p.bwd_first_byte;
            // The table is allocated and zeroed on the first single-byte rule of its direction,
            // with 8 words per row.
            if (table.empty()) table.assign(qox::img::first_byte_rows * 8, 0);
            // The row comes from the folded byte, so upper-case and lower-case first bytes share
            // one row.
            const uint32_t row = trlower[bytes[0]];
            table[row * 8 + qox::bit_word(uint32_t(i))] |= qox::bit_mask(uint32_t(i));
        }
    }
    // This is checked after the loop, so pattern rules have already been added to the local trie,
    // but the block itself is left unchanged on this error.
    if (further.size() > size_t(qox::QOX_MAX_COUNTERS_PER_TAG)) {
        errf(&c, "too many counters");
        return;
    }
    // A tag with neither pattern rules nor further rules gets no automaton. A tag with only
    // further rules still gets a root node so that compilepattern has a state for them.
    if (trie.nodes.empty()) {
        if (further.empty()) return;
        trie.nodes.emplace_back();  // a bare root carries the further records
    }
    int32_t n_ext = 0;
    // Counts chains: each run of consecutive R_CHAINED list entries is counted once, at its first
    // entry. Roles [P, CH, CH, P, CH] give n_ext 2.
    for (uint32_t i : further)
        if (roles[i] == R_CHAINED && (i == 0 || roles[i - 1] != R_CHAINED)) ++n_ext;
    add_faillinks(trie);
    optimizepattern(trie);
    b.n_ext = n_ext;
    b.n_further = int32_t(further.size());
    // When the automaton needs more than AC_MAX_STATES states, the block is reset after the error,
    // so the tag ends up with no automaton at all.
    if (compilepattern(trie, b) != 0) {
        errf(&c, "tag %d: the pattern automaton needs %d states, more than the tables can address (%d)", tag,
             int(trie.nodes.size()), int(AC_MAX_STATES));
        b = qox_pattern_block{};
        return;
    }

    // Further records after the automaton's own.
    std::map<uint32_t, uint32_t> rec_of;  // list index -> record index
    std::map<uint16_t, uint32_t> counter_rec;
    std::map<uint32_t, uint32_t> ext_of;  // list index of a first segment -> ext entry
    // Further records are numbered from n_auto_rules + 1, right after the automaton's own records,
    // and ext entries are numbered from 1. With 4 automaton records and further = {2, 1, 3}, those
    // rules get records 5, 6 and 7.
    int32_t next = b.n_auto_rules + 1, ext = 0;
    for (uint32_t i : further) {
        b.rules[size_t(next)] = list[i];
        rec_of[i] = uint32_t(next);
        // emplace keeps the first record when several counter rules share one counter value.
        if (roles[i] == R_COUNTER) counter_rec.emplace(list[i].counter, uint32_t(next));
        if (roles[i] == R_CHAINED && (i == 0 || roles[i - 1] != R_CHAINED)) {
            b.ext_index[size_t(++ext)] = uint32_t(next);
            // The chain hangs off the pattern rule right before it.
            if (i > 0) ext_of[i - 1] = uint32_t(ext);
        }
        ++next;
    }
    // Side records: filter definition, counter link, chain link.
    auto fill_side = [&](size_t rec, const qox_pattern_rule& r, uint32_t li) {
        qox_side_record& sd = b.side[rec];
        auto fi = filter_index.find({r.ctype, r.ordinal});
        // filter_index starts at 1, so 0 here means that no filter definition matches (ctype,
        // ordinal).
        sd.filter = fi == filter_index.end() ? 0 : fi->second;
        // When flag bit 22 is set, link gets the record of the counter rule with the same counter
        // value, or 0 when there is none.
        if (r.flags & (1u << 22)) {
            auto cr = counter_rec.find(r.counter);
            sd.link = cr == counter_rec.end() ? 0 : cr->second;
        }
        auto ex = ext_of.find(li);
        if (ex != ext_of.end()) sd.w3 = ex->second;
    };
    // Automaton records are copies; find their list positions by key order.
    for (size_t id = 0; id < trie.nodes.size(); ++id) {
        const auto* rl = trie.rules_of(int32_t(id));
        if (!rl || rl->empty()) continue;
        const int32_t first = b.first_rule[size_t(trie.nodes[id].state)];
        for (size_t k = 0; k < rl->size(); ++k) {
            const uint32_t li = uint32_t((*rl)[k].rec - list.data());
            fill_side(size_t(first) + k, list[li], li);
        }
    }
    // Further records get side records the same way, keyed by the record numbers assigned above.
    for (uint32_t i : further) fill_side(rec_of[i], list[i], i);

    // The statistics line is printed only under qoc_stdout. It counts nodes that trie.full reports
    // false, accepting nodes, and accepting nodes at depth 1. rulesize is the byte size of all
    // records, counting record 0.
    if (qoc_stdout) {
        int compressed = 0, accepting = 0, firstmatching = 0;
        for (size_t id = 0; id < trie.nodes.size(); ++id) {
            if (!trie.full(int32_t(id))) ++compressed;
            const auto* rl = trie.rules_of(int32_t(id));
            if (rl && !rl->empty()) {
                ++accepting;
                if (trie.nodes[id].depth == 1) ++firstmatching;
            }
        }
        std::printf("tag %d: rules=%d pattern chars=%d; orig states=%d, total states=%d; compressed states=%d "
                    "firstoneway=%d; firstmatching=%d total accepting=%d; rulesize=%d\n",
                    tag, pattern_rules, pattern_chars, int(trie.nodes.size()), b.n_states, compressed,
                    trie.nodes[0].nchildren, firstmatching, accepting,
                    int((b.n_auto_rules + b.n_further + 1) * int(qox::img::pattern_rule)));
    }
}

}  // namespace

// Ends connection-type parsing. It reports a type left open by more="true", runs the analysis,
// sorts the filter definitions, and sizes the global variable array to one zero per compile-time
// global.
void finish_contypes(qoc_ctx& c) {
    state& s = st();
    if (s.ct.open) {
        // A type announced "more" but the document ended.
        s.ct.more = false;
        errf(&c, "conType with more=\"true\" is not followed by its continuation");
        s.ct.open = false;
    }
    analyze_contypes(c);
    auto& filters = prog(c).filters;
    // Entry 0 stays in place, and stable_sort keeps equal filters in definition order. The indexes
    // that build_patterns records refer to positions in this sorted order.
    if (filters.size() > 1) std::stable_sort(filters.begin() + 1, filters.end(), cmpfltdef);
    prog(c).gvars.assign(c.gvars.size(), 0);
}

void build_patterns(qoc_ctx& c) {
    // Maps (ctype, ordinal) to the filter's position and skips entry 0, so side records use 0 for
    // "no filter". When a key appears twice, the later position wins.
    std::map<std::pair<int, int>, uint32_t> filter_index;
    const auto& filters = prog(c).filters;
    for (size_t i = 1; i < filters.size(); ++i) filter_index[{filters[i].ctype, filters[i].ordinal}] = uint32_t(i);
    ac_reset_keys(1);
    // Tags with no rules are skipped and get no pattern block.
    for (int t = 0; t < qox::QOX_MAX_TAGS; ++t)
        if (!c.rules[t].empty()) build_tag(c, t, filter_index);
}

}  // namespace qoc_pl

// ---- Entry points for the parser and the compile driver ----

using namespace qoc_pl;

// Each open handler pushes a frame before handing off, so qoc_payload_child_end later finds a
// frame to dispatch on and pop; the kind set here picks the end handler.
void qoc_payload_open_contype(qoc_ctx& c, const char* name, const char** atts) {
    frame f;
    f.name = name;
    f.kind = F_CONTYPE;
    st().stack.push_back(std::move(f));
    contype_open(c, name, atts);
}

void qoc_payload_open_filter(qoc_ctx& c, const char* name, const char** atts) {
    frame f;
    f.name = name;
    f.kind = F_FILTER;
    st().stack.push_back(std::move(f));
    filter_open(c, name, atts);
}

void qoc_payload_open_context(qoc_ctx& c, const char** atts) {
    frame f;
    f.name = "context";
    f.kind = F_CONTEXT;
    st().stack.push_back(std::move(f));
    context_open(c, atts);
}

// Child frames keep the default kind. The start is routed by c.state. In any other state the frame
// is still pushed, so the matching end event has a frame to pop.
void qoc_payload_child_start(qoc_ctx& c, const char* name, const char** atts) {
    frame f;
    f.name = name;
    st().stack.push_back(std::move(f));
    switch (c.state) {
    case ST_CONTYPE:
        contype_child_start(c, name, atts);
        break;
    case ST_TYPE:
        type_child_start(c, name, atts);
        break;
    case ST_CONTEXT:
    case ST_FILTER:
        filter_child_start(c, name, atts);
        break;
    default:
        break;
    }
}

// The end is routed by the top frame's kind rather than by c.state; F_SUB and unlisted kinds go to
// filter_child_end. The frame is popped only after its handler has run, so the handler still sees
// it. An end with an empty stack is ignored.
void qoc_payload_child_end(qoc_ctx& c, const char*) {
    auto& stk = st().stack;
    if (stk.empty()) return;
    frame& f = stk.back();
    switch (f.kind) {
    case F_CONTYPE:
    case F_CTCODE:
        contype_child_end(c, f);
        break;
    case F_SUB:
        filter_child_end(c, f);
        break;
    case F_TYPE:
    case F_TYPE_ELEM:
        type_child_end(c, f);
        break;
    default:
        filter_child_end(c, f);
        break;
    }
    stk.pop_back();
}

int32_t qoc_payload_find_context(qoc_ctx& c, const char* text) { return find_context(c, text); }

void qoc_payload_begin(qoc_ctx& c) {
    reset_state();
    state& s = st();
    // Records how many type nodes the program already holds before this document adds its own.
    s.first_new_node = prog(c).type_nodes.size();
    // Directions of preloaded types, for the filters that use them.
    for (const qox_contype& r : prog(c).contypes)
        s.ct_dir[r.ctype & 0xFF] |= uint8_t(2 | ((r.flags & qoc_ct::INBOUND) ? 1 : 0) | ((r.flags & qoc_ct::TCP) ? 4 : 0) |
                                           ((r.flags & qoc_ct::UDP) ? 8 : 0));
}

void qoc_payload_resolve_type_labels(qoc_ctx& c) { resolve_type_labels(c); }
void qoc_payload_finish_contypes(qoc_ctx& c) { finish_contypes(c); }
void qoc_payload_build_patterns(qoc_ctx& c) { build_patterns(c); }
