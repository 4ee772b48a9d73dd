// Payload filters and rule contexts: the filter, payloadfilter and context
// elements, the rules inside them (pattern, event, init and counter rules),
// structured instruction code (if, for), logging bands, URI options and
// variables.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "payload_internal.h"
#include "qox/globals.h"

namespace qoc_pl {

namespace {

// Filter flag bits, kept in the top bits of a filter's flags word; filter_open, log_option_list
// and filter_options set them, and FF_SCHEDULE and FF_INBOUND are derived from other attributes
// rather than named directly.
constexpr uint32_t FF_PACKET_RESET = 1u << 31, FF_MESSAGE_RESET = 1u << 30, FF_LOG_DISABLED = 1u << 29,
                   FF_LOG_MODIFY = 1u << 28, FF_LOG_DROP = 1u << 27, FF_LOG_PASSIVE = 1u << 26, FF_LOG_DATA = 1u << 25,
                   FF_SCHEDULE = 1u << 24, FF_LOG_FIRST_PDU = 1u << 23, FF_DEBUG = 1u << 22, FF_INBOUND = 1u << 21,
                   FF_BYPASS_SCANNER = 1u << 20;
// Rule flag bits stay below bit 24 because open_rule packs the cmask nibble into bits 28–31 and
// the ctest nibble into bits 24–27 of the same word.
constexpr uint32_t RF_OFFSET = 1u << 23, RF_CASE = 1u << 21, RF_INIT = 1u << 20, RF_TCP = 1u << 17,
                   RF_UDP = 1u << 16;
// Context flag bits set by context_open; on_update and on_subtree set theirs from the attribute's
// presence alone, on_locked only when its value is true.
constexpr uint32_t CX_ON_UPDATE = 1u << 30, CX_ON_SUBTREE = 1u << 29, CX_ON_LOCKED = 1u << 28;

// Valid only while a filter is open: filter_open sets filter_index to the new slot, and
// close_filter may drop that slot again.
qox_filter_def& cur_filter(qoc_ctx& c) { return prog(c).filters[st().filter_index]; }

// "!" in front negates the window; returns the text after it.
const char* window_text(qoc_ctx& c, const char* v) {
    // Every window attribute (time, day, date, yr) ORs the same 0x8000 bit, so a "!" on any one of
    // them sets it for the filter.
    if (*v == '!') {
        cur_filter(c).negate |= 0x8000;
        return v + 1;
    }
    return v;
}

// Hour-of-week set: 168 characters of "0" and "1"; false when the set
// carries no schedule (all ones, all zeros) or after an error.
bool schedule_bits(qoc_ctx& c, const char* bits, uint8_t out[24]) {
    // The length is checked before any character, so a wrong-length string is reported even when
    // it also holds bad characters.
    const size_t n = std::strlen(bits);
    if (n < 168) {
        errf(&c, "bitmap attribute too short");
        return false;
    }
    if (n > 168) {
        errf(&c, "bitmap schedule too long");
        return false;
    }
    uint8_t set[24] = {};
    int ones = 0;
    // Hour h goes to bit h % 8 of byte h / 8; for example hour 10 sets bit 2 of byte 1. The 168
    // hours fill 21 bytes, so bytes 21–23 of the copied set stay zero.
    for (size_t h = 0; h < 168; ++h) {
        if (bits[h] == '1') {
            set[h / 8] |= uint8_t(1u << (h % 8));
            ++ones;
        } else if (bits[h] != '0') {
            errf(&c, "invalid bit in bitmap");
            return false;
        }
    }
    // All zeros is an error, all ones is not; both return false, leaving out untouched so
    // FF_SCHEDULE stays unset.
    if (ones == 0) errf(&c, "schedule makes filter null");
    if (ones == 0 || ones == 168) return false;
    std::memcpy(out, set, 24);
    return true;
}

void log_option_list(qoc_ctx& c, const char* list, uint32_t& flags) {
    bool disable = false, other = false;
    std::string s(list);
    size_t pos = 0;
    // Using <= lets the last word after the final comma be read; an empty list or a trailing comma
    // yields an empty word, which is skipped. An all-blank word is cleared by the first erase, and
    // the second erase then gets npos + 1, which is zero.
    while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        if (comma == std::string::npos) comma = s.size();
        std::string w = s.substr(pos, comma - pos);
        w.erase(0, w.find_first_not_of(" \t"));
        w.erase(w.find_last_not_of(" \t") + 1);
        pos = comma + 1;
        if (w.empty()) continue;
        if (w == "disable") {
            flags |= FF_LOG_DISABLED;
            disable = true;
        } else if (w == "modify") {
            flags |= FF_LOG_MODIFY;
            other = true;
        } else if (w == "drop") {
            flags |= FF_LOG_DROP;
            other = true;
        } else if (w == "data") {
            flags |= FF_LOG_DATA;
            other = true;
        } else if (w == "passive") {
            flags |= FF_LOG_PASSIVE;
            other = true;
        } else if (w == "debug") {
            flags |= FF_DEBUG;
            c.filter_debug = true;
            other = true;
        } else {
            errf(&c, "unrecognised log option");
        }
    }
    // Disable together with any other option is only a note: the disable bit is taken back and the
    // other bits are kept.
    if (disable && other) {
        notef(&c, "can't specify log_disabled with other log options. Remove \"Disable Event Logging\" and using other "
                  "log options instead.");
        flags &= ~FF_LOG_DISABLED;
    }
}

// Index of a rule context by name, else by id; -1 when unknown.
int32_t context_index(const char* text) {
    // The name lookup comes first, so a context named "5" is found before a context whose id is 5.
    // The id form goes through strtol with base 0, so "0x10" means id 16, and any trailing text
    // makes the lookup fail.
    state& s = st();
    int64_t i = smap_find(s.ctx_names, text);
    if (i >= 0) return int32_t(i);
    char* end = nullptr;
    const long id = std::strtol(text, &end, 0);
    if (end != text && *end == '\0') return imap_find(s.ctx_ids, int32_t(id));
    return -1;
}

// An unknown letter yields 0, which open_rule reports as an invalid gap class.
uint8_t gap_class(char ch) {
    switch (ch) {
    case 'a': return 1;
    case 'd': return 2;
    case 'w': return 3;
    case 's': return 4;
    case 'p': return 8;
    case 'c': return 16;
    case 'C': return 239;
    case 'P': return 247;
    case 'S': return 251;
    case 'W': return 252;
    case 'D': return 253;
    case 'A': return 254;
    case '.': return 255;
    default: return 0;
    }
}

// A single number fills both outputs, "15" gives 15 and 15, while "3,9" gives 3 and 9; without a
// leading number it returns false and leaves both untouched.
bool two_numbers(const char* v, int& a, int& b) {
    const int n = std::sscanf(v, "%d,%d", &a, &b);
    if (n == 1) b = a;
    return n >= 1;
}

// ---- Rules ----

void open_rule(qoc_ctx& c, frame& f, const char* name, const char** atts) {
    // A counter element is only accepted while counter_expected is set; any other rule element
    // while it is set reports the missing counter and clears the flag, so the error is given once.
    state& s = st();
    f.kind = F_RULE;
    const bool counter = is(name, "counter");
    const bool init = is(name, "init");
    if (counter && !c.counter_expected) errf(&c, "counter without rule");
    if (!counter && c.counter_expected) {
        errf(&c, "missing counter");
        c.counter_expected = false;
    }
    // rule_no numbers rules within the current filter (filter_open resets it) and is copied into
    // the error location.
    ++s.rule_no;
    erfu.rule = s.rule_no;

    int tag = 0;
    bool pragma_tag = false;
    if (is(name, "uri")) {
        tag = 2;
    } else if (is(name, "uriquery")) {
        tag = 3;
    } else if (is(name, "bwd") || is(name, "rev")) {
        tag = 1;
    } else if (c.cur_tag != 0) {
        tag = c.cur_tag;
        pragma_tag = true;
    }
    qox_pattern_rule r;
    r.ordinal = s.filter_ordinal;
    r.ctype = uint8_t(s.filter_ctype);
    r.state = uint16_t(s.filter_state);
    // The filter's cmask and ctest seed the rule; for example cmask 3 and ctest 1 give 0x31000000,
    // before the direction bits are added.
    r.flags = ((s.filter_cmask & 0xF) << 28) | ((s.filter_ctest & 0xF) << 24);
    // Bit 2 of the connection type's direction byte marks TCP and bit 3 UDP; bit 0 is tested again
    // below for the tag remap.
    const uint8_t dir = s.ct_dir[s.filter_ctype & 0xFF];
    if (dir & 4) r.flags |= RF_TCP;
    if (dir & 8) r.flags |= RF_UDP;
    if (init) r.flags |= RF_INIT;
    const char* pat = nullptr;
    const char* event = nullptr;
    bool has_max = false, gap = false;
    for (const char** a = atts; a && a[0]; a += 2) {
        const char* n = a[0];
        const char* v = a[1];
        int lo = 0, hi = 0;
        if (is(n, "pat")) {
            pat = v;
        } else if (is(n, "event")) {
            event = v;
        } else if (is(n, "state")) {
            r.state = uint16_t(intattr(v));
        } else if (is(n, "cmask")) {
            // A rule-level cmask or ctest replaces only its own nibble and leaves the other flag
            // bits.
            r.flags = (r.flags & 0x0FFFFFFFu) | ((uint32_t(intattr(v)) & 0xF) << 28);
        } else if (is(n, "ctest")) {
            r.flags = (r.flags & 0xF0FFFFFFu) | ((uint32_t(intattr(v)) & 0xF) << 24);
        } else if (is(n, "distmin")) {
            r.dmin = uint16_t(intattr(v));
        } else if (is(n, "distmax") || is(n, "within")) {
            r.dmax = uint16_t(intattr(v));
            has_max = r.dmax != 0;
        } else if (is(n, "dist") || is(n, "offset")) {
            if (two_numbers(v, lo, hi)) {
                r.dmin = uint16_t(lo);
                r.dmax = uint16_t(hi);
                has_max = r.dmax != 0;
            }
            if (is(n, "offset")) r.flags |= RF_OFFSET;
        } else if (is(n, "gap")) {
            // The class letter follows a backslash: "\d".
            const uint8_t g = std::strlen(v) >= 2 ? gap_class(v[1]) : 0;
            if (!g) {
                errf(&c, "invalid gap class");
            } else {
                r.gap = g;
                gap = true;
            }
        } else if (is(n, "case")) {
            if (boolattr(v)) r.flags |= RF_CASE;
        } else if (is(n, "reverse")) {
            if (boolattr(v)) tag = 1;
        } else if (is(n, "tag")) {
            tag = get_tag(&c, v);
        } else {
            errf(&c, "unrecognised attribute\n");
        }
    }
    // A gap is only allowed with a nonzero maximum distance, from distmax, within, dist or offset.
    if (gap && !has_max) errf(&c, "must specify (max)distance constraint with gap");
    if (!pragma_tag && (s.ct_dir[s.filter_ctype & 0xFF] & 1)) {
        if (tag == 0) tag = 6;
        else if (tag == 1) tag = 7;
    }

    // The block is opened before r.code is taken, so the rule's code index is the first
    // instruction emitted after open_block. f.a stays -1 for event rules and failed rules.
    open_block(c, f);
    r.code = uint32_t(c.instrs.size());
    f.a = -1;  // tag of a pattern-list rule

    // An event rule keeps the event's index in pat_off and goes to event_rules, not to any tag
    // list; an unknown event returns with the block still open, so close_rule still closes it.
    if (event) {
        if (pat) errf(&c, "pattern cannot be specified for event rule");
        const int64_t e = smap_find(c.events, event);
        if (e < 0) {
            errf(&c, "event name '%s' not defined", event);
            return;
        }
        r.pat_off = uint32_t(e);
        c.event_rules.push_back(r);
        c.in_event_rule = true;
        f.f1 = true;
        s.filter_rules = true;
        return;
    }
    // The role list is padded with R_PATTERN to match the rule list, so every rule index has a
    // role.
    auto& list = c.rules[tag];
    auto& roles = s.role[tag];
    roles.resize(list.size(), R_PATTERN);
    // A counter takes the next counter number of the tag left pending by close_rule (or its own
    // tag) and is filed under that tag, consuming the pending tag; init rules stay under their own
    // tag.
    if (counter || init) {
        if (pat) errf(&c, "pattern cannot be specified for %s rule", name);
        if (counter) {
            r.counter = uint16_t(c.ncounters[s.counted_tag >= 0 ? s.counted_tag : tag]);
            if (s.counted_tag >= 0) tag = s.counted_tag;
            c.counter_expected = false;
            s.counted_tag = -1;
        }
        auto& l2 = c.rules[tag];
        auto& r2 = s.role[tag];
        r2.resize(l2.size(), R_PATTERN);
        l2.push_back(r);
        r2.push_back(counter ? R_COUNTER : R_INIT);
        c.cur_rule_tag = tag;
        c.cur_rule = int(l2.size() - 1);
        f.a = tag;
        s.filter_rules = true;
        return;
    }
    if (!pat) {
        errf(&c, "missing pat attribute");
        return;
    }
    // Keeps at least 128 free slots, growing capacity by half plus 128 whenever fewer remain.
    if (list.capacity() - list.size() < 128) list.reserve(list.capacity() + list.capacity() / 2 + 128);
    list.push_back(r);
    // parsepat can append further entries after the rule; on failure the list is cut back to
    // first, dropping the rule and all it appended.
    const size_t first = list.size() - 1;
    if (parsepat(&c, tag, pat, int(std::strlen(pat)), 0, 0) < 0) {
        list.resize(first);
        return;
    }
    // Entries parsepat appended are marked R_CHAINED, and only the rule's own entry is marked
    // R_PATTERN.
    roles.resize(list.size(), R_CHAINED);
    roles[first] = R_PATTERN;
    c.cur_rule_tag = tag;
    c.cur_rule = int(first);
    f.a = tag;
    s.filter_rules = true;
}

// An empty code block is only a note. If a counter is still expected and none is pending, this
// rule's tag is kept in counted_tag for the counter element that follows.
void close_rule(qoc_ctx& c, frame& f) {
    state& s = st();
    const int end = int(c.instrs.size());
    if (end == f.block_start) notef(&c, "rule does not have code block");
    close_block(c, f, nullptr);
    // A rule that started a count waits for its counter element.
    if (c.counter_expected && s.counted_tag < 0) s.counted_tag = c.cur_rule_tag;
    c.in_event_rule = false;
    c.cur_rule_tag = -1;
    c.cur_rule = -1;
}

// ---- Structured code ----

void open_if(qoc_ctx&, frame& f) {
    // f.a holds the index of the IFTHEN whose target is still unpatched, -1 when none; then_clause
    // and else_clause update it.
    f.kind = F_IF;
    f.a = -1;  // open IFTHEN
}

// A then or else element has its own frame on top of the stack, so its if is the second frame from
// the top.
frame* parent_frame() {
    auto& stk = st().stack;
    return stk.size() >= 2 ? &stk[stk.size() - 2] : nullptr;
}

void then_clause(qoc_ctx& c) {
    frame* i = parent_frame();
    if (!i || i->kind != F_IF) {
        errf(&c, "<then/> not directly inside <if>");
        return;
    }
    // A then is rejected while an earlier IFTHEN is still open, or after a final else (f2).
    if (i->a >= 0 || i->f2) {
        errf(&c, "misplaced <then/> clause");
        return;
    }
    // The IFTHEN is emitted with target 0; else_clause or close_if patches it later through the
    // index kept in a.
    emit(c, OP_NOP);
    i->a = int32_t(c.instrs.size());
    emit(c, OP_IFTHEN, 0);
    i->f1 = true;
}

void else_clause(qoc_ctx& c, bool elseif) {
    frame* i = parent_frame();
    if (!i || i->kind != F_IF) {
        errf(&c, "else/elsif not directly inside <if>");
        return;
    }
    if (i->f2) {
        errf(&c, "extraneous else clause");
        return;
    }
    if (i->a < 0) {
        errf(&c, "else without preceding <then> clause");
        return;
    }
    // The jump that ends the then branch is queued for close_if, and the open IFTHEN is pointed
    // past it, at the start of the else branch: an IFTHEN at 5 and a jump at 9 give IFTHEN.a = 10.
    // Clearing a means an elseif needs its own then.
    emit(c, OP_NOP);
    i->pending.push_back(int32_t(c.instrs.size()));
    emit(c, OP_JUMP, 0);
    c.instrs[size_t(i->a)].a = int32_t(c.instrs.size());
    i->a = -1;
    if (!elseif) i->f2 = true;
}

// The closing NOP is the join point: an IFTHEN left open (no else) and every queued jump are
// patched to target it.
void close_if(qoc_ctx& c, frame& f) {
    if (!f.f1) errf(&c, "missing <then> clause");
    emit(c, OP_NOP);
    const int32_t at = int32_t(c.instrs.size() - 1);
    if (f.a >= 0) c.instrs[size_t(f.a)].a = at;
    for (int32_t j : f.pending) c.instrs[size_t(j)].a = at;
}

// Each of map, i and v must appear once and name a register accepted by isreg; on error the loop
// is still emitted, with register 0 for any that are missing.
void open_for(qoc_ctx& c, frame& f, const char** atts) {
    f.kind = F_FOR;
    int regs[3] = {-1, -1, -1};
    const char* names[3] = {"map", "i", "v"};
    bool ok = true;
    for (const char** a = atts; a && a[0]; a += 2) {
        int k = -1;
        for (int j = 0; j < 3; ++j)
            if (is(a[0], names[j])) k = j;
        int r = 0;
        if (k < 0 || regs[k] >= 0 || !isreg(&c, a[1], &r)) {
            ok = false;
        } else {
            regs[k] = r;
        }
    }
    if (!ok || regs[0] < 0 || regs[1] < 0 || regs[2] < 0)
        errf(&c, "expected <for map=\"tN\" i=\"rN\" v=\"rN\">");
    // The i register goes in a and the v register in b, while the map register's low nibble is
    // packed at the destination shift beside the b-register flag.
    qox_instr& first = emit(c, OP_TABLE_FIRST, std::max(regs[1], 0));
    first.b = std::max(regs[2], 0);
    first.flags = uint16_t((std::max(regs[0], 0) & 0xF) << qox::layout::instr_dst_shift) | qox::layout::instr_b_reg |
                  0x0077;
    // close_for and the break/continue patches both rely on these two indexes.
    f.d = int32_t(c.instrs.size() - 1);  // TABLE_FIRST
    f.a = int32_t(c.instrs.size());      // IFTHEN
    emit(c, OP_IFTHEN, 0);
}

// The TABLE_NEXT is a copy of TABLE_FIRST and so keeps its registers. For example FIRST at 20,
// IFTHEN at 21 and a body up to 30 give NEXT at 31, a jump back to 21 at 32 and ENDFOR at 33; the
// IFTHEN and each break then target 33, and each continue targets 31.
void close_for(qoc_ctx& c, frame& f) {
    if (f.d < 0) {
        errf(&c, "misplace end of <for> construct");
        return;
    }
    qox_instr next = c.instrs[size_t(f.d)];
    next.op = OP_TABLE_NEXT;
    const int32_t next_at = int32_t(c.instrs.size());
    growops(c.instrs) = next;
    emit(c, OP_JUMP, f.a);
    const int32_t endfor = int32_t(c.instrs.size());
    emit(c, OP_TABLE_ENDFOR);
    c.instrs[size_t(f.a)].a = endfor;
    for (int32_t j : f.pending) c.instrs[size_t(j)].a = endfor;    // break
    for (int32_t j : f.pending2) c.instrs[size_t(j)].a = next_at;  // continue
}

void for_jump(qoc_ctx& c, bool is_break) {
    auto& stk = st().stack;
    // The search starts at the second frame from the top, past the break/continue element's own
    // frame, and walks outward only through if and rule frames; any other frame kind ends it with
    // the error.
    for (size_t i = stk.size() - 1; i-- > 0;) {
        frame& f = stk[i];
        if (f.kind == F_FOR) {
            (is_break ? f.pending : f.pending2).push_back(int32_t(c.instrs.size()));
            emit(c, OP_JUMP, 0);
            return;
        }
        if (f.kind != F_IF && f.kind != F_RULE) break;
    }
    errf(&c, "<break/continue> not inside <for>");
}

// ---- Other filter children ----

void log_options(qoc_ctx& c, const char** atts) {
    // Band names map to slots global 0, sys 2 and uri 5, and "#n" takes n from 0 to 8; an invalid
    // band is reported and band 0 is used instead.
    const char* band = attr(atts, "band");
    if (!band) {
        errf(&c, "no log band specified");
        return;
    }
    int b = 0;
    if (is(band, "global")) {
        b = 0;
    } else if (is(band, "sys")) {
        b = 2;
    } else if (is(band, "uri")) {
        b = 5;
    } else if (band[0] == '#') {
        b = std::atoi(band + 1);
        if (b < 0 || b > 8) {
            errf(&c, "invalid log band");
            b = 0;
        }
    } else {
        errf(&c, "invalid log band");
    }
    uint32_t& w = prog(c).log_bands[b];
    // drop controls bit 31 and data bit 30 of the band's word, each set or cleared by its value;
    // band and passive are accepted without effect here.
    for (const char** a = atts; a && a[0]; a += 2) {
        if (is(a[0], "drop")) {
            w = boolattr(a[1]) ? (w | (1u << 31)) : (w & ~(1u << 31));
        } else if (is(a[0], "data")) {
            w = boolattr(a[1]) ? (w | (1u << 30)) : (w & ~(1u << 30));
        } else if (!is(a[0], "band") && !is(a[0], "passive")) {
            errf(&c, "unrecognised attribute");
        }
    }
}

// Each set is 32 bytes (256 bits) from offset set * 32; byte 0x41 (65) lands in word 2 at bit 1,
// that is blk[set * 32 + 11] bit 1.
void set_uri_bit(std::vector<uint8_t>& blk, size_t set, uint8_t byte) {
    // Bit n is bit n % 32 of the big-endian word n / 32.
    const size_t word = byte / 32, bit = byte % 32;
    blk[set * 32 + word * 4 + (3 - bit / 8)] |= uint8_t(1u << (bit % 8));
}

void uri_options(qoc_ctx& c, const char** atts) {
    auto& blk = c.uriopt;
    // The block holds the three 32-byte sets at 0–95, followed by big-endian 16-bit words from 96;
    // resize only grows it, and new bytes are zero.
    if (blk.size() < 122) blk.resize(122);
    auto u16 = [&](size_t off) -> uint16_t { return uint16_t((blk[off] << 8) | blk[off + 1]); };
    auto put16 = [&](size_t off, uint16_t v) {
        blk[off] = uint8_t(v >> 8);
        blk[off + 1] = uint8_t(v);
    };
    static const char* const sets[3] = {"raw_disallowed", "uri_disallowed", "query_disallowed"};
    static const char* const bits[5] = {"latin1_raw", "ctrl_raw", "latin1_uri", "latin1_query", "nocheck_traversal"};
    static const char* const words[10] = {"max_pathdepth",     "max_pathlen",      "detect_pathdepth",
                                          "detect_traversal",  "detect_illegalchar", nullptr,
                                          "detect_invalidutf8", "detect_invalidhex", "detect_uripathlen",
                                          "detect_disabledchar"};
    for (const char** a = atts; a && a[0]; a += 2) {
        const char* n = a[0];
        const char* v = a[1];
        bool done = false;
        // The value must start, after blanks, with "|", and qoc_hexpipe turns the rest into bytes;
        // raw_disallowed also sets bit 15 of the word at 100. Setting done first stops the loops
        // from trying the other names and from the unrecognised-attribute error.
        for (size_t k = 0; k < 3 && !done; ++k) {
            if (!is(n, sets[k])) continue;
            done = true;
            const char* s = v;
            const char* end = v + std::strlen(v);
            while (s < end && (*s == ' ' || *s == '\t')) ++s;
            std::string bytes;
            if (s >= end || *s != '|') {
                errf(&c, "invalid hex char list");
                continue;
            }
            ++s;
            if (qoc_hexpipe(s, end, bytes) != 0) {
                errf(&c, "invalid hex char list");
                continue;
            }
            for (unsigned char b : bytes) set_uri_bit(blk, k, b);
            if (k == 0) put16(100, uint16_t(u16(100) | 0x8000));
        }
        // The five switches take bits 14 down to 10 of the word at 100; the low bit of the value
        // sets or clears them.
        for (size_t k = 0; k < 5 && !done; ++k) {
            if (!is(n, bits[k])) continue;
            done = true;
            const uint16_t bit = uint16_t(1u << (14 - k));
            put16(100, uint16_t((intattr(v) & 1) ? (u16(100) | bit) : (u16(100) & ~bit)));
        }
        // max_pathdepth at 96, max_pathlen at 98, the detection actions from 102.
        for (size_t k = 0; k < 10 && !done; ++k) {
            // The null entry leaves offset 108 without a name, and detect_doubledecode is handled
            // below at 118.
            if (!words[k] || !is(n, words[k])) continue;
            done = true;
            put16(k < 2 ? 96 + 2 * k : 102 + 2 * (k - 2), uint16_t(intattr(v)));
        }
        if (!done && is(n, "detect_doubledecode")) {
            done = true;
            put16(118, uint16_t(intattr(v)));
        }
        if (!done) errf(&c, "unrecognised attribute");
    }
}

// Each option sets or clears its bit by its value; a true debug_mode also sets filter_debug, but a
// false one does not clear it.
void filter_options(qoc_ctx& c, const char** atts) {
    uint32_t& fl = cur_filter(c).flags;
    for (const char** a = atts; a && a[0]; a += 2) {
        uint32_t bit = 0;
        if (is(a[0], "packet_reset")) {
            bit = FF_PACKET_RESET;
        } else if (is(a[0], "message_reset")) {
            bit = FF_MESSAGE_RESET;
        } else if (is(a[0], "debug_mode")) {
            bit = FF_DEBUG;
            if (boolattr(a[1])) c.filter_debug = true;
        } else {
            errf(&c, "unrecognised attribute");
            continue;
        }
        fl = boolattr(a[1]) ? (fl | bit) : (fl & ~bit);
    }
}

void filter_var(qoc_ctx& c, const char** atts) {
    state& s = st();
    const char* name = attr(atts, "name");
    const char* scope = attr(atts, "scope");
    if (!name || !*name) {
        errf(&c, "missing <name> for var");
        return;
    }
    // Inside a filter a variable is keyed "filter id:name", so filter 7 with "x:y" uses "7:x:y";
    // it is numbered by its connection type's running count, and var_known still rejects a name
    // used anywhere else.
    if (c.state == ST_FILTER) {
        if (scope && is(scope, "global")) {
            errf(&c, "global variable '%s' must be defined in conType", name);
            return;
        }
        if (!scope || (!is(scope, "filter") && !is(scope, "local"))) {
            errf(&c, "scope=filter|local must be specified for variable '%s'", name);
            return;
        }
        if (!prefixed(name)) {
            errf(&c, "filter scoped variable '%s' does not have prefix:name form", name);
            return;
        }
        const std::string key = std::to_string(c.filter_id) + ":" + name;
        if (smap_find(c.fvar_index, key.c_str()) >= 0) {
            errf(&c, "duplicate var definition %s", name);
            return;
        }
        if (var_known(c, name)) {
            errf(&c, "variable '%s' is not globally unique", name);
            return;
        }
        const uint16_t ct = s.filter_ctype;
        if (c.ct_nvars.size() <= ct) c.ct_nvars.resize(size_t(ct) + 1, 0);
        smap_add(c.fvar_index, key.c_str(), c.ct_nvars[ct]++);
        smap_add(c.fvar_ctype, key.c_str(), ct);
        return;
    }
    // Outside a filter only global variables are allowed, numbered in order of definition.
    if (!prefixed(name)) {
        errf(&c, "variable name %s is not of form prefix:name", name);
        return;
    }
    if (!scope) {
        errf(&c, "scope=global must be specified for variable %s", name);
        return;
    }
    if (!is(scope, "global")) {
        errf(&c, "variable name %s only global scope allowed in sub/context", name);
        return;
    }
    if (smap_find(c.gvars, name) >= 0) {
        errf(&c, "duplicate var definition %s", name);
        return;
    }
    if (var_known(c, name)) {
        errf(&c, "variable %s is not globally unique", name);
        return;
    }
    smap_add(c.gvars, name, int64_t(c.gvars.size()));
}

}  // namespace

// A null text yields -1 without a lookup.
int32_t find_context(qoc_ctx&, const char* text) { return text ? context_index(text) : -1; }

// ---- filter / payloadfilter ----

void filter_open(qoc_ctx& c, const char*, const char** atts) {
    // When the list is empty an empty entry is put first, so the first real filter gets index 1;
    // all per-filter state is reset before the attributes are read.
    state& s = st();
    auto& filters = prog(c).filters;
    if (filters.empty()) filters.emplace_back();
    s.filter_index = filters.size();
    grow(filters) = qox_filter_def{};
    qox_filter_def& fd = filters.back();
    s.filter_open = true;
    s.filter_rules = false;
    s.filter_name.clear();
    s.filter_state = s.filter_cmask = s.filter_ctest = 0;
    s.rule_no = 0;
    s.counted_tag = -1;
    c.filter_strbase = uint32_t(c.strpool.size());
    fd.strbase = c.filter_strbase;
    c.filter_pg = 0;
    c.filter_ext = 0;
    c.counter_expected = false;
    for (int& t : c.filter_last_counter) t = 0;
    c.filter_id = 0;
    erfu.filter = std::string();
    erfu.rule = 0;
    for (const char** a = atts; a && a[0]; a += 2) {
        const char* n = a[0];
        const char* v = a[1];
        if (is(n, "init")) {
            fd.init_state = uint32_t(intattr(v));
        } else if (is(n, "state")) {
            s.filter_state = uint32_t(intattr(v));
        } else if (is(n, "cmask")) {
            s.filter_cmask = uint32_t(intattr(v));
        } else if (is(n, "ctest")) {
            s.filter_ctest = uint32_t(intattr(v));
        } else if (is(n, "ctype")) {
            const int32_t internal = imap_find(s.ctype_map, intattr(v));
            if (internal < 0) {
                errf(&c, "filter using contype which has not been defined");
                fd.ctype = 0;
            } else {
                fd.ctype = uint16_t(internal);
            }
        } else if (is(n, "time")) {
            int h1, m1, h2, m2;
            // window_text runs first so the "!" is accepted before each form; when parsing fails
            // the fields keep their earlier values.
            if (std::sscanf(window_text(c, v), "%d:%d,%d:%d", &h1, &m1, &h2, &m2) != 4) {
                errf(&c, "expected time attribute time hh:mm,hh:mm");
            } else {
                fd.start_hour = uint16_t(h1);
                fd.start_min = uint16_t(m1);
                fd.end_hour = uint16_t(h2);
                fd.end_min = uint16_t(m2);
            }
        } else if (is(n, "day")) {
            int d1, d2;
            if (std::sscanf(window_text(c, v), "%d,%d", &d1, &d2) != 2) {
                errf(&c, "expected day attribute day dd,dd");
            } else {
                fd.weekday_start = uint16_t(d1);
                fd.weekday_end = uint16_t(d2);
            }
        } else if (is(n, "date")) {
            int m1, d1, m2, d2;
            if (std::sscanf(window_text(c, v), "%d-%d,%d-%d", &m1, &d1, &m2, &d2) != 4) {
                errf(&c, "expected date attribute day mm-dd,mm-dd");
            } else {
                fd.date_start_month = uint16_t(m1);
                fd.date_start_day = uint16_t(d1);
                fd.date_end_month = uint16_t(m2);
                fd.date_end_day = uint16_t(d2);
            }
        } else if (is(n, "yr")) {
            int y1, y2;
            if (std::sscanf(window_text(c, v), "%d,%d", &y1, &y2) != 2) {
                errf(&c, "expected yr attribute yy,yy");
            } else {
                fd.year_start = uint16_t(y1);
                fd.year_end = uint16_t(y2);
            }
        } else if (is(n, "interfaces")) {
            fd.interfaces = intattr(v);
            if (fd.interfaces == 0) errf(&c, "filter defined for 0 interfaces");
        } else if (is(n, "schedbits")) {
            if (schedule_bits(c, v, fd.hours)) fd.flags |= FF_SCHEDULE;
        } else if (is(n, "log")) {
            log_option_list(c, v, fd.flags);
        } else if (is(n, "id")) {
            fd.id = uint32_t(intattr(v));
            c.filter_id = int32_t(fd.id);
        } else if (is(n, "name")) {
            s.filter_name = v;
            erfu.filter = s.filter_name;
            // The name goes into the string pool, and its offset is stored in the a field of the
            // last instruction, if any instructions exist.
            const uint32_t off = addstr_nt(c.strpool, v);
            if (!c.instrs.empty()) c.instrs.back().a = int32_t(off);
            if (is(v, "Bypass Network Scanner Traffic")) fd.flags |= FF_BYPASS_SCANNER;
        } else if (is(n, "log_first_pdu")) {
            if (boolattr(v)) fd.flags |= FF_LOG_FIRST_PDU;
        } else if (is(n, "log_first_pdu_time_interval")) {
            fd.pdu_period = uint32_t(intattr(v));
        } else if (is(n, "context") || is(n, "ruleContextId")) {
            const int32_t idx = context_index(v);
            if (idx < 0)
                errf(&c, "undefined context %s\n", v);
            else
                fd.context = uint32_t(idx);
        } else {
            errf(&c, "unrecognised attribute");
        }
    }
    // An unnamed filter is named by its id in messages; this waits until every attribute is read,
    // so a later id attribute still counts.
    if (s.filter_name.empty()) erfu.filter = std::to_string(fd.id);
    if (s.ct_dir[fd.ctype & 0xFF] & 1) fd.flags |= FF_INBOUND;
    s.filter_ctype = fd.ctype;
    // Ordinals count filters per connection type: the third filter of a type gets ordinal 2.
    s.filter_ordinal = uint16_t(s.ct_filter_count[fd.ctype & 0xFF]++);
    fd.ordinal = s.filter_ordinal;
}

// A filter without rules is dropped: its type's count is taken back and the list is cut to
// filter_index, removing its slot. Otherwise its name is recorded under (type, ordinal) and
// filter_pg is stored as its pg_count.
void close_filter(qoc_ctx& c) {
    state& s = st();
    auto& filters = prog(c).filters;
    if (c.counter_expected) {
        errf(&c, "missing counter");
        c.counter_expected = false;
    }
    if (!s.filter_rules) {
        // Nothing to attach: the next filter takes this slot and ordinal.
        --s.ct_filter_count[s.filter_ctype & 0xFF];
        filters.resize(s.filter_index);
    } else {
        s.filter_names[{s.filter_ctype, s.filter_ordinal}] = s.filter_name;
        cur_filter(c).pg_count = c.filter_pg;
    }
    s.filter_open = false;
    c.cur_tag = 0;
    c.filter_id = 0;
    erfu.filter.reset();
    erfu.rule = 0;
}

// ---- context ----

void context_open(qoc_ctx& c, const char** atts) {
    state& s = st();
    frame& f = s.stack.back();
    auto& ctxs = prog(c).contexts;
    // Index 0 is reserved in the same way as for filters, so the first real context gets index 1.
    if (ctxs.empty()) ctxs.emplace_back();
    qox_context cx;
    const char* id = nullptr;
    const char* name = nullptr;
    for (const char** a = atts; a && a[0]; a += 2) {
        const char* n = a[0];
        const char* v = a[1];
        if (is(n, "id")) {
            id = v;
            cx.id = uint32_t(intattr(v));
        } else if (is(n, "name")) {
            name = v;
        } else if (is(n, "on_update")) {
            cx.flags |= CX_ON_UPDATE;
        } else if (is(n, "on_locked")) {
            if (boolattr(v)) cx.flags |= CX_ON_LOCKED;
        } else if (is(n, "on_context")) {
            // A dependency is found only by a name defined earlier, never by id.
            const int64_t dep = smap_find(s.ctx_names, v);
            if (dep < 0)
                errf(&c, "dependent context %s not previously defined", v);
            else
                cx.dep = uint32_t(dep);
        } else if (is(n, "on_subtree")) {
            cx.flags |= CX_ON_SUBTREE;
            cx.str = addstr_nt(c.strpool, v);
        } else if (is(n, "byvar")) {
            // "table/var" is split at the first slash; the part before it goes in str and the rest
            // in varname.
            const char* slash = std::strchr(v, '/');
            if (!slash) {
                errf(&c, "missing '/' in tbl var %s", v);
            } else {
                cx.str = addstr_nt(c.strpool, std::string(v, size_t(slash - v)).c_str());
                cx.varname = addstr_nt(c.strpool, slash + 1);
            }
        } else if (is(n, "cache")) {
            cx.cache = uint32_t(intattr(v));
        } else {
            errf(&c, "unrecognised context attribute");
        }
    }
    if (!id) errf(&c, "missing id attribute");
    if (!name) errf(&c, "missing name attribute");
    erfu.context = name ? std::string(name) : std::string();
    open_block(c, f);
    cx.code = uint32_t(c.instrs.size());
    // The context is appended even when its name or id turns out to be a duplicate; only the map
    // entry is refused.
    const int32_t index = int32_t(ctxs.size());
    grow(ctxs) = cx;
    // A second context of one name or id could never be found.
    if (name && smap_add(s.ctx_names, name, index) != 0) errf(&c, "duplicate context name %s", name);
    if (id && imap_add(s.ctx_ids, int32_t(cx.id), index) != 0) errf(&c, "duplicate context id %s", id);
}

// ---- Children of filters, contexts and subroutines ----

void filter_child_start(qoc_ctx& c, const char* name, const char** atts) {
    // filter_options is only valid directly in a filter, and SystemSetting is matched without
    // regard to case.
    frame& f = st().stack.back();
    if (is(name, "rule") || is(name, "fwd") || is(name, "bwd") || is(name, "rev") || is(name, "uri") ||
        is(name, "uriquery") || is(name, "init") || is(name, "counter")) {
        open_rule(c, f, name, atts);
    } else if (is(name, "log_options")) {
        log_options(c, atts);
    } else if (is(name, "urioptions")) {
        uri_options(c, atts);
    } else if (is(name, "filter_options")) {
        if (c.state == ST_FILTER)
            filter_options(c, atts);
        else
            errf(&c, "unexpected element");
    } else if (icase(name, "SystemSetting")) {
        parse_system_setting(c, atts);
    } else if (is(name, "var")) {
        filter_var(c, atts);
    } else if (is(name, "if")) {
        open_if(c, f);
    } else if (is(name, "then")) {
        then_clause(c);
    } else if (is(name, "else") || is(name, "elseif")) {
        else_clause(c, is(name, "elseif"));
    } else if (is(name, "for")) {
        open_for(c, f, atts);
    } else if (is(name, "break") || is(name, "continue")) {
        for_jump(c, is(name, "break"));
    } else {
        errf(&c, "unrecognised element %s", name);
    }
}

void filter_child_end(qoc_ctx& c, frame& f) {
    // Frame kinds not listed here are closed without any extra work.
    switch (f.kind) {
    case F_FILTER:
        close_filter(c);
        break;
    case F_CONTEXT:
        close_block(c, f, nullptr);
        erfu.context.reset();
        break;
    case F_SUB:
        close_block(c, f, nullptr);
        break;
    case F_RULE:
        close_rule(c, f);
        break;
    case F_IF:
        close_if(c, f);
        break;
    case F_FOR:
        close_for(c, f);
        break;
    default:
        break;
    }
}

}  // namespace qoc_pl
