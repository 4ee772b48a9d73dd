// Filter instruction assembler: turns the collected instruction text into
// 12-byte instructions, with operand checks and pragmas.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "qox/cfg_parse.h"
#include "qox/globals.h"

namespace {

using qox::layout::instr_a_reg;
using qox::layout::instr_b_reg;
using qox::layout::instr_dst_shift;

// A statement keeps at most 16 operands; any beyond that are reported once and dropped.
constexpr int kMaxOperands = 16;
constexpr size_t kMaxTagName = 32;

// value is a register number, a pool offset for quoted text, or the number parsed from the text.
struct operand {
    int type = QOC_T_NUM;
    int32_t value = 0;
    std::string text;  // as written (quoted operands without their quotes)
};

bool is_reg(const operand& o) { return (o.type & (QOC_T_REG | QOC_T_TREG)) != 0; }

// ---- Pragmas ----

void skip_ws(const char*& s) {
    while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') ++s;
}

// Reads "name" (double-quoted, at most 32 characters).
bool read_quoted_name(const char*& s, std::string& name) {
    // Names may hold up to 32 characters, have no escapes and may not be empty. On success s is
    // just past the closing quote.
    skip_ws(s);
    if (*s != '"') return false;
    ++s;
    name.clear();
    while (*s && *s != '"') {
        if (name.size() >= kMaxTagName) return false;
        name.push_back(*s++);
    }
    if (*s != '"' || name.empty()) return false;
    ++s;
    return true;
}

bool read_char(const char*& s, char c) {
    skip_ws(s);
    if (*s != c) return false;
    ++s;
    return true;
}

// Reads in base 0 after skipping blanks, so "0x10" gives 16; returns false when no number starts
// here.
bool read_int(const char*& s, long& v) {
    skip_ws(s);
    char* end = nullptr;
    v = std::strtol(s, &end, 0);
    if (end == s) return false;
    s = end;
    return true;
}

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

void pragma(qoc_pinfo* p, const char* s) {
    skip_ws(s);
    if (starts_with(s, "declare_tag")) {
        const char* c = s + std::strlen("declare_tag");
        long n = 0;
        std::string name;
        if (!read_char(c, '(') || !read_int(c, n) || !read_char(c, ',') || !read_quoted_name(c, name) ||
            !read_char(c, ')')) {
            errf(p, "syntax error in declare_tag pragma");
            return;
        }
        if (n < 0 || n >= qox::QOX_MAX_TAGS) {
            errf(p, "invalid tag value");
            // After the report, an out-of-range number falls back to slot 1, so the name still
            // lands in a valid slot.
            n = 1;
        }
        // Redeclaring a slot with the same name is accepted without a message.
        if (!p->tag_names[n].empty() && p->tag_names[n] != name) errf(p, "tag name already defined");
        p->tag_names[n] = name;
        return;
    }
    if (starts_with(s, "use_tag")) {
        const char* c = s + std::strlen("use_tag");
        std::string name;
        if (!read_char(c, '(') || !read_quoted_name(c, name) || !read_char(c, ')')) {
            errf(p, "syntax error in use_tag pragma");
            return;
        }
        // use_tag selects the first slot holding the name.
        for (int t = 0; t < qox::QOX_MAX_TAGS; ++t) {
            if (p->tag_names[t] == name) {
                p->cur_tag = t;
                return;
            }
        }
        errf(p, "invalid tag name");
        return;
    }
    if (starts_with(s, "tag")) {
        const char* c = s + 3;
        long n = 0;
        // No blanks are allowed before '(' or ')': "tag(3)" works, but "tag (3)" and "tag(3 )" are
        // syntax errors.
        if (*c == '(' && read_char(c, '(') && read_int(c, n) && *c == ')') {
            if (n < 0 || n >= qox::QOX_MAX_TAGS)
                errf(p, "tag out of range");
            else
                p->cur_tag = int(n);
            return;
        }
        errf(p, "syntax error in tag pragma");
        return;
    }
    if (qoc_stdout) {
        std::string t(s);
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
        std::fprintf(stderr, "note: unrecognised pragma %s\n", t.c_str());
    }
}

void screen_text(qoc_pinfo* p, const std::string& text) {
    const size_t at = text.find("#pragma");
    if (at != std::string::npos) {
        pragma(p, text.c_str() + at + 7);
        return;
    }
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c != '#') notef(p, "spurious non comment text between elements");
        return;
    }
}

// ---- Statements ----

const std::unordered_map<std::string, int>& generic_ops() {
    static const std::unordered_map<std::string, int> m = {
        {"eq", 2},
        {"gt", 5},
        {"lt", 6},
        {"ugt", 7},
        {"ult", 8},
        {"mgt", 9},
        {"mlt", 10},
        {"add", 11},
        {"sub", 13},
        {"mask", 3},
        {"and", 4},
        {"or", 14},
        {"xor", 12},
        {"mul", 15},
        {"div", 16},
        {"mod", 17},
        {"shiftl", 18},
        {"shiftr", 19},
        {"load", 21},
        {"loadimm", 21},
        {"loadimmh", 22},
        {"load1", 23},
        {"pgset", 33},
        {"pgclr", 34},
        {"pgtest", 35},
        {"pgreset", 36},
        {"pgcnteq", 37},
        {"pgcntne", 165},
        {"pgcnteqx", 38},
        {"modscope", 72},
        {"modremove", 71},
        {"stralloc", 73},
        {"strfree", 74},
        {"strtod", 77},
        {"strtox", 78},
        {"strfmtx", 79},
        {"strfmtd", 80},
        {"strget", 81},
        {"strtrunk", 84},
        {"strcat", 75},
        {"strlen", 83},
        {"strnote2", 86},
        {"strnote2_ip", 87},
        {"drule_source_ip", 89},
        {"drule_source_ip_mask", 90},
        {"drule_dest_ip", 91},
        {"drule_dest_ip_mask", 92},
        {"drule_source_ports", 93},
        {"drule_dest_ports", 94},
        {"drule_timeout", 96},
        {"drule_add", 98},
        {"connection_source_port", 99},
        {"connection_dest_port", 100},
        {"connection_source_ip", 101},
        {"connection_dest_ip", 102},
        {"connection_proto", 103},
        {"packet_ip_proto", 104},
        {"packet_interface", 105},
        {"packet_ip_header_len", 106},
        {"packet_transport_header_len", 107},
        {"packet_transport_data_len", 108},
        {"debug", 113},
        {"offset", 115},
    };
    return m;
}

// Assembles one statement. The constructor lowercases the mnemonic and strips a leading '!', which
// finish() turns into the op plus 128. run() encodes through a parsetab row when one exists,
// otherwise through encode(). finish() then appends the instruction and any extra ones.
class assembler {
public:
    assembler(qoc_pinfo* p, const std::string& mnemonic, std::vector<operand> ops)
        : p_(p), written_(mnemonic), ops_(std::move(ops)) {
        mn_ = mnemonic;
        std::transform(mn_.begin(), mn_.end(), mn_.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (!mn_.empty() && mn_[0] == '!') {
            neg_ = true;
            mn_.erase(0, 1);
        }
    }

    void run() {
        const int64_t row = smap_find(p_->parsemap, mn_.c_str());
        if (row >= 0)
            checked_call(parsetab[row]);
        else
            encode();
        finish();
    }

private:
    // Past the last operand, op() is null and val() is 0, so encoders can read absent operands.
    size_t n() const { return ops_.size(); }
    const operand* op(size_t i) const { return i < ops_.size() ? &ops_[i] : nullptr; }
    int32_t val(size_t i) const { return i < ops_.size() ? ops_[i].value : 0; }

    // The destination register is a 4-bit field of flags; other flag bits are kept.
    void set_dst(int r) {
        ins_.flags = uint16_t((ins_.flags & ~(0xF << instr_dst_shift)) | ((r & 0xF) << instr_dst_shift));
    }
    void set_a(const operand* o) {
        if (!o) return;
        ins_.a = o->value;
        if (is_reg(*o)) ins_.flags |= instr_a_reg;
    }
    // Makes A an immediate by clearing its register flag.
    void a_only(int32_t v) {
        ins_.a = v;
        ins_.flags &= uint16_t(~instr_a_reg);
    }
    // Quoted operands are already pooled, so their value is the offset; other text is pooled now.
    int32_t pool_of(const operand* o) {
        if (!o) return 0;
        if (o->type & QOC_T_STR) return o->value;
        return int32_t(addstr_nt(p_->strpool, o->text.c_str()));
    }
    // Looks up name_, the A operand's text. A missing name is reported with the given format and
    // gives 0.
    int32_t lookup(const qoc_smap& map, const char* missing) {
        const int64_t v = qoc_lookup(map, name_);
        if (v < 0) {
            errf(p_, missing, name_.c_str());
            return 0;
        }
        return int32_t(v);
    }

    // Count and type mismatches are reported, but encoding goes on. "table_set t1 "key" r2" gives
    // destination 1, A the pool offset of "key", and B register 2 with its flag.
    void checked_call(const qoc_parsedef& d) {
        op_ = d.op;
        if (int(n()) != d.nargs) errf(p_, "incorrect %d args for %s (requires %d)", int(n()), mn_.c_str(), d.nargs);
        for (int i = 0; i < d.nargs && size_t(i) < n(); ++i)
            if (!(ops_[size_t(i)].type & d.types[i])) errf(p_, "invalid arg %d type for %s", i, mn_.c_str());
        if (d.nargs == 1) {
            set_a(op(0));
            return;
        }
        if (!op(0) || !is_reg(ops_[0])) errf(p_, "dst not reg");
        set_dst(val(0));
        set_a(op(1));
        if (const operand* b = op(2)) {
            ins_.b = b->value;
            if (is_reg(*b)) ins_.flags |= instr_b_reg;
        }
    }

    // "add r1 5" gives op 11, destination 1 and immediate A 5. Generic ops ignore later operands,
    // so in "add r1 r2 5" A is register 2 and the 5 is dropped.
    void encode() {
        // Operand 1 in a register is the destination; operand A follows it.
        const operand* aop = op(0);
        if (op(0) && is_reg(ops_[0])) {
            set_dst(ops_[0].value);
            if (n() >= 2) aop = op(1);
        }
        name_ = aop ? aop->text : std::string();
        set_a(aop);

        const auto& g = generic_ops();
        if (auto it = g.find(mn_); it != g.end()) {
            op_ = it->second;
            return;
        }
        const std::string& m = mn_;
        // stateset loads an immediate into register 0.
        if (m == "stateset" || m == "setstate") {
            op_ = 21;
            set_dst(0);
        } else if (m == "loadbe" || m == "loadle") {
            const bool be = m == "loadbe";
            // The A operand's text gives the size: "4" picks the 4-byte op and anything else the
            // 2-byte op, with an error unless it is "2". A is then reset to 0, or taken from the
            // third operand: "loadbe r1 4 r3" gives op 26, destination 1 and A register 3.
            const std::string size = aop ? aop->text : "";
            if (size == "4")
                op_ = be ? 26 : 27;
            else {
                op_ = be ? 24 : 25;
                if (size != "2") errf(p_, "invalid load size");
            }
            a_only(0);
            if (n() == 3) set_a(op(2));
        } else if (m == "loadvar" || m == "storevar") {
            op_ = m == "loadvar" ? 28 : 29;
            const int64_t v = qoc_lookup_var(p_, name_);
            if (v < 0) errf(p_, "undefined variable name %s", name_.c_str());
            a_only(int32_t(v < 0 ? 0 : v));
        } else if (m == "gloadvar" || m == "gstorevar" || m == "gadd") {
            op_ = m == "gloadvar" ? 30 : m == "gstorevar" ? 31 : 32;
            a_only(lookup(p_->gvars, "undefined variable name %s"));
        } else if (m == "open" || m == "ifopen" || m == "close") {
            op_ = m == "open" ? 57 : m == "ifopen" ? 61 : 58;
            a_only(get_tag(p_, name_.c_str()));
        } else if (m == "flush") {
            op_ = 60;
            a_only(int32_t(std::strtol(name_.c_str(), nullptr, 0)));
        } else if (m == "cancel" || m == "logr" || m == "clrcount") {
            op_ = m == "cancel" ? 59 : m == "logr" ? 56 : 50;
            // The whole instruction is cleared, dropping any destination or A already set.
            ins_ = {};
        } else if (m == "break" || m == "clrdrop") {
            op_ = m == "break" ? 1 : 54;
            a_only(0);
        } else if (m == "skip" || m == "startcount") {
            op_ = m == "skip" ? 62 : 49;
            // With no operand or an immediate 0, A becomes the destination register as a register
            // operand, so a bare "skip" uses register 0.
            if (!(ins_.flags & instr_a_reg) && ins_.a == 0) {
                ins_.a = (ins_.flags >> instr_dst_shift) & 0xF;
                ins_.flags |= instr_a_reg;
            }
            if (m == "startcount") start_count();
        } else if (m == "jump") {
            op_ = 64;
            // The operand counts from this instruction's index: "jump 3" emitted as instruction 10
            // targets 13. max_jump keeps the furthest target.
            const int32_t here = int32_t(p_->instrs.size());
            if (ins_.a < 1) notef(p_, "invalid non forward jump");
            ins_.a = int32_t(uint32_t(ins_.a) + uint32_t(here));  // wraps; the block check refuses it
            p_->max_jump = std::max(p_->max_jump, int(ins_.a));
        } else if (m == "log" || m == "drop" || m == "dropq" || m == "setdrop" || m == "dump") {
            op_ = m == "log" ? 55 : m == "drop" ? 51 : m == "dropq" ? 52 : m == "setdrop" ? 53 : 114;
            // The first operand names a pool string, whether quoted or not.
            a_only(pool_of(op(0)));
        } else if (m == "counter") {
            op_ = 69;
            a_only(val(0));
        } else if (m == "pg") {
            // Each "pg" takes the filter's next pg number and sets bit 19 on the current rule;
            // inside subs it is refused.
            op_ = 33;
            if (p_->depth != 0) {
                errf(p_, "can't use 'pg' in sub, use explicit pgset instead");
            } else if (qox_pattern_rule* r = p_->current_rule()) {
                r->flags |= 1u << 19;
            }
            a_only(int32_t(p_->filter_pg++));
        } else if (m == "pgnone" || m == "pgany" || m == "pgall" || m == "pgnotall") {
            // "pgnone" and "pgall" use op 37, while "pgany" and "pgnotall" use the negated 165. A
            // is 255 for the "all" forms and 0 otherwise.
            op_ = (m == "pgnone" || m == "pgall") ? 37 : 165;
            a_only((m == "pgall" || m == "pgnotall") ? 255 : 0);
        } else if (m == "call") {
            op_ = 63;
            a_only(lookup(p_->subs, "sub name not found"));
        } else if (m == "lex" || m == "lexregion" || m == "packet_transport_header_lex" ||
                   m == "packet_ip_header_lex") {
            op_ = m == "lex" ? 67 : m == "lexregion" ? 68 : m == "packet_transport_header_lex" ? 109 : 110;
            a_only(lookup(p_->lextypes, "lex type not defined"));
            // lexregion is followed by ops 58 and 71, which finish() appends without a context
            // check of their own.
            if (m == "lexregion") extra_ = {{58, 0, 1, 0}, {71, 0, 1, 0}};
        } else if (m == "modinsert") {
            op_ = 70;
            // A built-in module name gives its modnames index as destination with B 0. A lex type
            // name gives destination 2 and the type in B. A is the second operand, so "modinsert
            // base64 5" gives destination 4 and A 5.
            const std::string module = op(0) ? ops_[0].text : "";
            ins_ = {};
            ins_.a = val(1);
            int pos = 0;
            for (int i = 1; i <= 6; ++i)
                if (module == modnames[i]) pos = i;
            if (pos) {
                set_dst(pos);
                ins_.b = 0;
            } else if (int64_t t = qoc_lookup(p_->lextypes, module); t >= 0) {
                set_dst(2);
                ins_.b = int32_t(t);
            } else {
                errf(p_, "unrecognised module/type name");
            }
        } else if (m == "strset" || m == "strsubstr") {
            op_ = m == "strset" ? 82 : 85;
            // A packs operand 1 above operand 2, so 3 and 7 give 0x307.
            a_only(int32_t((uint32_t(val(1)) << 8) | uint32_t(val(2))));
        } else if (m == "strload") {
            op_ = 76;
            // The second operand is decoded by addprocstr; A is its offset, or -1 after a reported
            // error.
            a_only(op(1) ? addprocstr(p_, ops_[1].text.c_str()) : 0);
        } else if (m == "copy") {
            op_ = 46;
            // Operand 2 fills the high 16 bits and operand 1's low 16 bits the rest: "copy r1 4
            // 10" gives 0xA0004.
            a_only(int32_t((uint32_t(val(2)) << 16) | (uint32_t(val(1)) & 0xffff)));
        } else if (m == "drule_alloc") {
            op_ = 88;
            a_only(qoc_dport_number(p_, name_));
        } else if (m == "drule_incoming") {
            op_ = 97;
            a_only(boolattr(name_.c_str()));
        } else if (m == "drule_proto") {
            op_ = 95;
            // IP protocol numbers for TCP and UDP.
            if (name_ == "tcp")
                a_only(6);
            else if (name_ == "udp")
                a_only(17);
            else {
                errf(p_, "unrecognised protocol %s", name_.c_str());
                a_only(0);
            }
        } else if (m == "signal") {
            op_ = 112;
            if (p_->in_event_rule) errf(p_, "cannot signal another event from inside an event rule");
            const int64_t e = qoc_lookup(p_->events, name_);
            if (e < 0) errf(p_, "event name '%s' not defined", name_.c_str());
            a_only(int32_t(e < 0 ? 0 : e));
        } else if (p_->depth == 0 && (m == "replace" || m == "insert")) {
            op_ = m == "replace" ? 42 : 44;
            ins_ = {};
            const int32_t off = op(0) ? addprocstr(p_, ops_[0].text.c_str()) : -1;
            int32_t rel = 0;
            if (off >= 0) {
                rel = off - int32_t(p_->filter_strbase);
                if (rel > 255) errf(p_, "per filter string data limit exceeded");
            }
            ins_.a = int32_t((uint32_t(val(1)) & 0xffff) << 16) | (rel & 0xffff);
            if (op(1) && is_reg(ops_[1])) ins_.flags |= instr_a_reg;
        } else if (p_->depth == 0 && (m == "fill" || m == "delete")) {
            op_ = m == "fill" ? 43 : 45;
            // As with replace, operand 1 goes in the high half and the A operand's value in the
            // low half.
            a_only(int32_t(((uint32_t(val(1)) & 0xffff) << 16) | (uint32_t(aop ? aop->value : 0) & 0xffff)));
        } else if (p_->depth == 0 && m == "tokcmp") {
            // tokcmp becomes a NOP.
            op_ = 0;
            ins_ = {};
        } else {
            errf(p_, "unrecognised instruction");
            op_ = 0;
            ins_ = {};
        }
    }

    // Counters are numbered per tag from 1 in order of use; the rule gets flag bit 22 and its
    // counter number. The tag index is in range because current_rule() returned a rule.
    void start_count() {
        if (p_->depth != 0) {
            errf(p_, "cannot use startcount in sub");
            return;
        }
        qox_pattern_rule* r = p_->current_rule();
        if (!r) {
            errf(p_, "startcount outside of a rule");
            return;
        }
        r->flags |= 1u << 22;
        p_->counter_expected = true;
        const int tag = p_->cur_rule_tag;
        const int no = p_->ncounters[tag] + 1;
        if (no > qox::QOX_MAX_COUNTERS_PER_TAG) {
            errf(p_, "too many counters");
            return;
        }
        // A filter's counters for one tag must follow each other without gaps.
        if (p_->filter_last_counter[tag] && no != p_->filter_last_counter[tag] + 1)
            errf(p_, "internal error on suffix counter");
        p_->ncounters[tag] = no;
        p_->filter_last_counter[tag] = no;
        r->counter = uint16_t(no);
    }

    // The context check uses the op without its negation bit and covers only ops below 122: it
    // fails when the op's opbar entry has the bit for p->state & 31. The possibly negated op must
    // also be in opcheck, so "!eq" (130) passes and "!add" (139) fails. The instruction is
    // appended even after errors.
    void finish() {
        const int base = op_ & 0x7f;
        if (base < 122 && (p_->opbar[base] & (1u << (p_->state & 31))))
            errf(p_, "instruction not allowed in this context");
        if (neg_) op_ += 128;
        if (op_ < 0 || op_ >= 250 || !p_->opcheck[op_])
            errf(p_, "internal op table check failed, instruction %s", written_.c_str());
        ins_.op = uint16_t(op_);
        growops(p_->instrs) = ins_;
        for (const qox_instr& e : extra_) growops(p_->instrs) = e;
    }

    qoc_pinfo* p_;
    // The mnemonic as written, used in messages.
    std::string written_;
    std::string mn_;
    std::vector<operand> ops_;
    // Text of the A operand, used for name lookups.
    std::string name_;
    bool neg_ = false;
    int op_ = 0;
    qox_instr ins_{};
    // Instructions appended after this one.
    std::vector<qox_instr> extra_;
};

// Splits a statement into words at white space. A quoted word loses its quotes but keeps each
// backslash with the character after it, for addprocstr to decode later. The first word is the
// mnemonic, and the rest become operands: quoted words are pooled as strings, register names
// become registers, and anything else is read with strtol, so non-numeric text gives 0.
void statement(qoc_pinfo* p, const std::string& stmt) {
    std::vector<std::string> words;
    std::vector<bool> quoted;
    size_t i = 0;
    const size_t len = stmt.size();
    while (i < len) {
        while (i < len && std::isspace((unsigned char)stmt[i])) ++i;
        if (i >= len) break;
        std::string w;
        bool q = false;
        if (stmt[i] == '"') {
            q = true;
            ++i;
            while (i < len && stmt[i] != '"') {
                if (stmt[i] == '\\' && i + 1 < len) w.push_back(stmt[i++]);
                w.push_back(stmt[i++]);
            }
            if (i < len) ++i;  // closing quote
        } else {
            while (i < len && !std::isspace((unsigned char)stmt[i])) w.push_back(stmt[i++]);
        }
        words.push_back(std::move(w));
        quoted.push_back(q);
    }
    if (words.empty()) return;
    std::vector<operand> ops;
    bool too_long = false;
    for (size_t k = 1; k < words.size(); ++k) {
        if (ops.size() >= size_t(kMaxOperands)) {
            too_long = true;
            break;
        }
        operand o;
        o.text = words[k];
        if (quoted[k]) {
            o.type = QOC_T_STR;
            o.value = int32_t(addstr_nt(p->strpool, o.text.c_str()));
        } else if (int r = 0; isreg(p, o.text.c_str(), &r)) {
            o.type = o.text[0] == 't' ? QOC_T_TREG : QOC_T_REG;
            o.value = r;
        } else {
            o.type = QOC_T_NUM;
            o.value = int32_t(std::strtol(o.text.c_str(), nullptr, 0));
        }
        ops.push_back(std::move(o));
    }
    if (too_long) errf(p, "cmd too long in one line");
    assembler(p, words[0], std::move(ops)).run();
}

// Splits code text into statements at line breaks and at ';' outside quotes. A '#' outside quotes
// comments out the rest of the line, and the text before it is assembled at the line break. Inside
// quotes a backslash keeps the next character, so \" does not close the quote. The last statement
// is assembled at the end, and a missing end quote only gives a note.
void assemble_text(qoc_pinfo* p, const std::string& text) {
    std::string stmt;
    bool in_quote = false, comment = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (comment) {
            if (c == '\n') {
                comment = false;
                statement(p, stmt);
                stmt.clear();
            }
            continue;
        }
        if (in_quote) {
            stmt.push_back(c);
            if (c == '\\' && i + 1 < text.size())
                stmt.push_back(text[++i]);
            else if (c == '"')
                in_quote = false;
            continue;
        }
        if (c == '"') {
            in_quote = true;
            stmt.push_back(c);
        } else if (c == '#') {
            comment = true;
        } else if (c == '\n' || c == ';') {
            statement(p, stmt);
            stmt.clear();
        } else {
            stmt.push_back(c);
        }
    }
    if (in_quote) notef(p, "missing end quote on cmd %s", stmt.c_str());
    statement(p, stmt);
}

}  // namespace

void processTextData(qoc_pinfo* p) {
    if (p->text.empty()) return;
    std::string text;
    text.swap(p->text);
    if (p->in_code)
        assemble_text(p, text);
    else
        screen_text(p, text);
}
