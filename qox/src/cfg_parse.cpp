// Compiler diagnostics, keyed maps, small attribute parsers, symbol lookups
// and the instruction tables.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "qox/cfg_parse.h"
#include "qox/globals.h"

extern "C" {
// Diagnostic context; report() reads whichever of its strings are set.
qoc_erfu erfu;
}

// ---- Parser context ----

qoc_pinfo::qoc_pinfo() {
    qox_init_pool(strpool);
    qox_init_pool(pktstrpool);
    growops(instrs).op = 1;  // every program starts with BREAK
    tag_names[1] = "bwd";
    tag_names[2] = "uri";
    tag_names[3] = "uriquery";
    tag_names[4] = "setcount";
}

// Assigning a freshly built object replaces every member, so the pools and the leading BREAK are
// set up again.
void qoc_pinfo::reset() { *this = qoc_pinfo(); }

// Returns null when no rule is selected or either index is out of range, so callers check before
// writing rule fields.
qox_pattern_rule* qoc_pinfo::current_rule() {
    if (cur_rule_tag < 0 || cur_rule_tag >= qox::QOX_MAX_TAGS) return nullptr;
    auto& list = rules[cur_rule_tag];
    if (cur_rule < 0 || size_t(cur_rule) >= list.size()) return nullptr;
    return &list[size_t(cur_rule)];
}

// ---- Diagnostics ----

namespace {
int line_of(qoc_pinfo* p) { return p && p->current_line ? p->current_line() : 0; }

// Messages longer than 1023 characters are cut. With qoc_stdout off nothing is printed, though
// errf still counts. Notes pass with_context false, so they never show the context string.
void report(qoc_pinfo* p, const char* kind, bool with_context, const char* fmt, va_list ap) {
    char msg[1024];
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    if (!qoc_stdout) return;
    const int line = line_of(p);
    if (erfu.filter)
        std::fprintf(stderr, "%d: %s: filter=\"%s\" rule=%d: %s\n", line, kind, erfu.filter->c_str(), erfu.rule, msg);
    else if (erfu.apptype)
        std::fprintf(stderr, "%d: %s: apptype=\"%s\": %s\n", line, kind, erfu.apptype->c_str(), msg);
    else if (with_context && erfu.context)
        std::fprintf(stderr, "%d: %s: context=\"%s\": %s\n", line, kind, erfu.context->c_str(), msg);
    else
        std::fprintf(stderr, "%d: %s: %s\n", line, kind, msg);
}
}  // namespace

// Counts the error on p, and once the count passes QOC_MAX_ERRORS the process exits with status 1.
// Without p nothing is counted and it never exits.
void errf(qoc_pinfo* p, const char* fmt, ...) {
    int count = 0;
    if (p) count = ++p->errors;
    va_list ap;
    va_start(ap, fmt);
    report(p, "error", true, fmt, ap);
    va_end(ap);
    if (count > QOC_MAX_ERRORS) {
        std::fprintf(stderr, "exit after %d errs\n", count);
        std::exit(1);
    }
}

// Notes are printed like errors but never counted.
void notef(qoc_pinfo* p, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report(p, "note", false, fmt, ap);
    va_end(ap);
}

// ---- Maps ----

int fltmap_add(qoc_fltmap& root, int32_t a, int32_t b, void* value) {
    try {
        return root.emplace(std::make_pair(a, b), value).second ? 0 : -1;
    } catch (const std::bad_alloc&) {
        return -2;
    }
}

// Null for a missing key, which cannot be told apart from a stored null.
void* fltmap_find(const qoc_fltmap& root, int32_t a, int32_t b) {
    auto it = root.find({a, b});
    return it == root.end() ? nullptr : it->second;
}

int smap_add(qoc_smap& root, const char* text, int64_t value) {
    try {
        return root.emplace(text, value).second ? 0 : -1;
    } catch (const std::bad_alloc&) {
        return -2;
    }
}

// Returns -1 for a missing name, so a stored negative value cannot be told from absence.
int64_t smap_find(const qoc_smap& root, const char* text) {
    auto it = root.find(std::string_view(text));
    return it == root.end() ? -1 : it->second;
}

// Returns the removed value, or -1 if the name was absent.
int64_t smap_del(qoc_smap& root, const char* text) {
    auto it = root.find(std::string_view(text));
    if (it == root.end()) return -1;
    const int64_t v = it->second;
    root.erase(it);
    return v;
}

// Allocation failure also returns -1, like a duplicate key, after a message when qoc_stdout is
// set.
int imap_add(qoc_imap& root, int32_t key, int32_t value) {
    try {
        return root.emplace(key, value).second ? 0 : -1;
    } catch (const std::bad_alloc&) {
        if (qoc_stdout) std::fputs("malloc error", stderr);
        return -1;
    }
}

int32_t imap_find(const qoc_imap& root, int32_t key) {
    auto it = root.find(key);
    return it == root.end() ? -1 : it->second;
}

// runs orders its keys through a pointer to this object's own cmp.
qoc_ctmap::qoc_ctmap(compare_fn c) : cmp(std::move(c)), runs(less{&cmp}) {}

// Returns null when the run was inserted. Otherwise it returns the stored key that compares equal
// under cmp, so the caller can name the clashing run.
const std::pair<int32_t, int32_t>* ctmap_add(qoc_ctmap& root, int32_t start, int32_t length) {
    auto [it, inserted] = root.runs.emplace(std::make_pair(start, length), 0);
    return inserted ? nullptr : &it->first;
}

// ---- Attribute parsers ----

extern "C" int boolattr(const char* text) {
    if (!text) return 1;
    if (strcasecmp(text, "false") == 0 || std::strcmp(text, "0") == 0) return 0;
    return 1;
}

// Base 0, so "0x10" is 16 and "010" is 8. The value is cut to 32 bits, so "0xffffffff" gives -1.
// Null or non-numeric text gives 0.
extern "C" int32_t intattr(const char* text) {
    if (!text) return 0;
    return int32_t(uint32_t(std::strtoul(text, nullptr, 0)));
}

// Leading blanks are skipped. Empty text or a leading comma gives -1; otherwise the result is the
// leading number, so "5,6" gives 5.
extern "C" int32_t getFirstItemFromIdList(const char* text) {
    if (!text) return -1;
    while (*text == ' ' || *text == '\t') ++text;
    if (!*text || *text == ',') return -1;
    return intattr(text);
}

// Accepts r, b, c or t followed by one digit, then end of text or a space; "c3" maps to 11. Other
// text returns 0 silently, except a longer name like "r12", which is reported. Digits 8 and 9 are
// reported but still return 1.
int isreg(qoc_pinfo* p, const char* text, int* out) {
    if (!text) return 0;
    const char c = text[0];
    if (c != 'r' && c != 'b' && c != 'c' && c != 't') return 0;
    if (!std::isdigit((unsigned char)text[1])) return 0;
    if (text[2] != '\0' && text[2] != ' ') {
        errf(p, "invalid register %s", text);
        return 0;
    }
    int n = text[1] - '0';
    if (n > 7) errf(p, "invalid register");
    if (c == 'c') n += 8;
    if (out) *out = n;
    return 1;
}

// "#n" is read with strtoll. Other text whose number is 0, including "0" itself, is matched
// case-insensitively against tag names from 1 up. Every failure is reported and returns 0.
int get_tag(qoc_pinfo* p, const char* text) {
    if (!text) return 0;
    int64_t n;
    if (text[0] == '#') {
        n = int64_t(std::strtoll(text + 1, nullptr, 0));
    } else {
        n = intattr(text);
        if (n == 0) {
            for (int t = 1; t < qox::QOX_MAX_TAGS; ++t)
                if (!p->tag_names[t].empty() && strcasecmp(p->tag_names[t].c_str(), text) == 0) return t;
            errf(p, "invalid tag name");
            return 0;
        }
    }
    if (n < 0 || n >= qox::QOX_MAX_TAGS) {
        errf(p, "tag out of range");
        return 0;
    }
    return int(n);
}

// Returns 1 when some listed port's membership in the endpoint's port ranges differs from the
// endpoint's negation flag. Returns 0 otherwise, or after a reported list error.
int ruleFilters3bPortList(qoc_pinfo* p, const std::vector<qox_port_range>& ports, const qox_packet_rule& rule,
                          const qox_endpoint& ep, const char* text) {
    if (!text) return 0;
    // Only force-allow style rules take part: top priority, allow or bypass,
    // plain TCP.
    const bool tcp = rule.proto == 6 || rule.proto2 == 6;
    if (rule.priority != 4 || (rule.action != 2 && rule.action != 4) || !tcp || (rule.flags & 0x1000)) return 0;
    // The whole list is read before any port is looked up, so that a bad
    // item is reported wherever it stands and half a list never matches.
    std::vector<unsigned long> listed;
    // Each comma-separated item is trimmed of blanks and must be all digits up to 65535. " 80,
    // 443" gives 80 and 443, while "80," or "8a" fails.
    for (const char* s = text;; ++s) {
        const char* comma = std::strchr(s, ',');
        const char* e = comma ? comma : s + std::strlen(s);
        while (s < e && (*s == ' ' || *s == '\t')) ++s;
        while (e > s && (e[-1] == ' ' || e[-1] == '\t')) --e;
        unsigned long port = 0;
        const char* d = s;
        // The loop stops once port passes 65535, so the sum cannot grow far: "70000" ends at 70000
        // and fails the check below.
        for (; d < e && std::isdigit(static_cast<unsigned char>(*d)) && port <= 65535; ++d) port = port * 10 + unsigned(*d - '0');
        if (s == e || d != e || port > 65535) {
            errf(p, "error in agent port list");
            return 0;
        }
        listed.push_back(port);
        if (!comma) break;
        s = comma;
    }
    // Bit 29 of the endpoint flags inverts the test, so a port counts when it lies outside every
    // range.
    const bool negated = (ep.flags & (1u << 29)) != 0;
    for (const unsigned long port : listed) {
        bool inside = false;
        // The endpoint's ranges are port_count entries of ports starting at port_first; indices
        // past the vector's end are skipped.
        for (uint32_t i = 0; i < ep.port_count; ++i) {
            const size_t k = size_t(ep.port_first) + i;
            if (k >= ports.size()) break;
            if (port >= ports[k].low && port <= ports[k].high) inside = true;
        }
        if (inside != negated) return 1;
    }
    return 0;
}

namespace {
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Reads hex pairs after an opening '|' up to the closing '|', skipping blanks, line breaks and '-'
// between pairs, so "41 42|" appends "AB". Returns 0 with s moved past the closing pipe, -1 for a
// bad digit, or -2 when the text ends first. s is left unchanged on failure.
int qoc_hexpipe(const char*& s, const char* end, std::string& out) {
    const char* c = s;
    while (c < end) {
        if (*c == '|') {
            s = c + 1;
            return 0;
        }
        if (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\r' || *c == '-') {
            ++c;
            continue;
        }
        const int hi = hexval(*c);
        // A valid high digit that is the last character means the text ended (-2); any other bad
        // high digit gives -1.
        if (hi < 0 || c + 1 >= end) return c + 1 >= end && hi >= 0 ? -2 : -1;
        const int lo = hexval(c[1]);
        // Separators are allowed only between pairs: in "4 1" the space is read as the low digit
        // and fails.
        if (lo < 0) return -1;
        out.push_back(char(hi * 16 + lo));
        c += 2;
    }
    return -2;
}

int32_t addprocstr(qoc_pinfo* p, const char* text) {
    if (!text) return -1;
    const char* s = text;
    const char* end = text + std::strlen(text);
    std::string out;
    while (s < end) {
        const char c = *s++;
        if (c == '\\') {
            if (s >= end) {
                errf(p, "missing escape char");
                return -1;
            }
            const char e = *s++;
            switch (e) {
            case '"':
            case '\\':
            case '|':
                out.push_back(e);
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 'x': {
                if (end - s < 2) {
                    errf(p, "missing hex byte");
                    return -1;
                }
                const int hi = hexval(s[0]), lo = hexval(s[1]);
                if (hi < 0 || lo < 0) {
                    errf(p, "invalid hex byte");
                    return -1;
                }
                out.push_back(char(hi * 16 + lo));
                s += 2;
                break;
            }
            default:
                errf(p, "unrecognised escape char");
                return -1;
            }
        } else if (c == '|') {
            const int rc = qoc_hexpipe(s, end, out);
            if (rc == -1) {
                errf(p, "parse error in hexpipe");
                return -1;
            }
            if (rc == -2) {
                errf(p, "unterminated hexpipe");
                return -1;
            }
        } else {
            out.push_back(c);
        }
        // Checked after each source character, which keeps the length within the single prefix
        // byte.
        if (out.size() > 255) {
            errf(p, "edit string too long");
            return -1;
        }
    }
    const uint8_t n = uint8_t(out.size());
    // The offset of the length byte is returned; the decoded text is added by the next call.
    const uint32_t off = addstrn(p->strpool, &n, 1);
    addstrn(p->strpool, out.data(), out.size());
    return int32_t(off);
}

// ---- Symbol lookups ----

int64_t qoc_lookup(const qoc_smap& map, const std::string& name) { return smap_find(map, name.c_str()); }

// Compile-time variables are tried first. The result packs the index with the ctype shifted left
// by 16, so index 3 with ctype 2 gives 131075; a missing ctype counts as 0. Outside subs, filter
// variables are keyed by filter id and name, e.g. "7:x". Returns -1 when the name is not found.
int64_t qoc_lookup_var(const qoc_pinfo* p, const std::string& name) {
    int64_t idx = smap_find(p->cvar_index, name.c_str());
    if (idx >= 0) {
        const int64_t ct = smap_find(p->cvar_ctype, name.c_str());
        return idx + ((ct < 0 ? 0 : ct) << 16);
    }
    if (p->depth == 0) {
        const std::string key = std::to_string(p->filter_id) + ":" + name;
        idx = smap_find(p->fvar_index, key.c_str());
        if (idx >= 0) {
            const int64_t ct = smap_find(p->fvar_ctype, key.c_str());
            return idx + ((ct < 0 ? 0 : ct) << 16);
        }
    }
    return -1;
}

// Defined names come first, then earlier forward references. An unknown name gets the next drule
// number and is stored as a reference, so later uses get the same number.
int32_t qoc_dport_number(qoc_pinfo* p, const std::string& name) {
    int64_t n = smap_find(p->dports, name.c_str());
    if (n >= 0) return int32_t(n);
    n = smap_find(p->dport_refs, name.c_str());
    if (n >= 0) return int32_t(n);
    const int32_t fresh = p->drule_next++;
    smap_add(p->dport_refs, name.c_str(), fresh);
    return fresh;
}

// ---- Instruction tables ----

const qoc_opdef opinit_tab[] = {
    {"NOP", 0},          {"BREAK", 1},
    {"EQ", 2},           {"MASK", 3},
    {"AND", 4},          {"GT", 5},
    {"LT", 6},           {"UGT", 7},
    {"ULT", 8},          {"MGT", 9},
    {"MLT", 10},         {"ADD", 11},
    {"XOR", 12},         {"SUB", 13},
    {"OR", 14},          {"MUL", 15},
    {"DIV", 16},         {"MOD", 17},
    {"SHIFTL", 18},      {"SHIFTR", 19},
    {"LOADIMM", 21},     {"LOADIMMH", 22},
    {"LOAD1", 23},       {"LOAD2BE", 24},
    {"LOAD2LE", 25},     {"LOAD4BE", 26},
    {"LOAD4LE", 27},     {"LOADVAR", 28},
    {"STOREVAR", 29},    {"GLOADVAR", 30},
    {"GSTOREVAR", 31},   {"GADD", 32},
    {"PGSET", 33},       {"PGCLR", 34},
    {"PGTEST", 35},      {"PGRESET", 36},
    {"PGCMPEQ", 37},     {"PGCMPEQNODUP", 38},
    {"EDREPLACE", 42},   {"EDREPLACEFILL", 43},
    {"EDINSERT", 44},    {"EDDELETE", 45},
    {"EDCOPY", 46},      {"STARTCOUNT", 49},
    {"CLRCOUNT", 50},    {"DROP", 51},
    {"DROPQ", 52},       {"SETDROP", 53},
    {"CLRDROP", 54},     {"LOG", 55},
    {"LOGR", 56},        {"OPEN", 57},
    {"CLOSE", 58},       {"CANCEL", 59},
    {"FLUSH", 60},       {"IFOPEN", 61},
    {"SKIP", 62},        {"CALL", 63},
    {"JUMP", 64},        {"IFTHEN", 65},
    {"LEX", 67},         {"LEXREGION", 68},
    {"MODINSERT", 70},   {"MODREMOVE", 71},
    {"MODSCOPE", 72},    {"STRALLOC", 73},
    {"STRFREE", 74},     {"STRCAT", 75},
    {"STRLOAD", 76},     {"STRTOD", 77},
    {"STRTOX", 78},      {"STRFMTX", 79},
    {"STRFMTD", 80},     {"STRGET", 81},
    {"STRSET", 82},      {"STRLEN", 83},
    {"STRTRUNK", 84},    {"STRSUBSTR", 85},
    {"STRNOTE2", 86},    {"STRNOTE2_IP", 87},
    {"DRULE_ALLOC", 88}, {"DRULE_SOURCE_IP", 89},
    {"DRULE_SOURCE_IP_MASK", 90}, {"DRULE_DEST_IP", 91},
    {"DRULE_DEST_IP_MASK", 92},   {"DRULE_SOURCE_PORTS", 93},
    {"DRULE_DEST_PORTS", 94},     {"DRULE_PROTO", 95},
    {"DRULE_TIMEOUT", 96},        {"DRULE_INCOMING", 97},
    {"DRULE_ADD", 98},            {"SOURCE_PORT", 99},
    {"DEST_PORT", 100},           {"SOURCE_IP", 101},
    {"DEST_IP", 102},             {"CONN_PROTO", 103},
    {"PACKET_IP_PROTO", 104},     {"PACKET_INTERFACE", 105},
    {"PACKET_IP_HEADER_LEN", 106}, {"PACKET_TRANSPORT_HEADER_LEN", 107},
    {"PACKET_TRANSPORT_DATA_LEN", 108}, {"PACKET_TRANSPORT_HEADER_LEX", 109},
    {"PACKET_IP_HEADER_LEX", 110}, {"PACKET_DEBUG", 111},
    {"SIGNAL", 112},     {"DEBUG", 113},
    {"DUMP", 114},       {"OFFSET", 115},
    {"TABLE_GET", 116},  {"TABLE_SET", 117},
    {"TABLE_FIND", 118}, {"TABLE_FIRST", 119},
    {"TABLE_NEXT", 120}, {"TABLE_ENDFOR", 121},
    {"!EQ", 130},        {"!MASK", 131},
    {"!GT", 133},        {"!LT", 134},
    {"!UGT", 135},       {"!ULT", 136},
    {"!MGT", 137},       {"!MLT", 138},
    {"!PGTEST", 163},    {"!PGCMPEQ", 165},
    {"!PGCMPEQNODUP", 166}, {"!IFOPEN", 189},
    {nullptr, -1},
};

// Each types entry is a mask of the operand types allowed in that slot. When there are three
// operands, the first is the destination.
const qoc_parsedef parsetab[] = {
    {"table_set", 117, 3, {QOC_T_TREG, QOC_T_STR | QOC_T_REG, QOC_T_NUM | QOC_T_REG}},
    {"table_get", 116, 3, {QOC_T_TREG, QOC_T_STR | QOC_T_REG, QOC_T_REG}},
    {"table_find", 118, 3, {QOC_T_TREG, QOC_T_STR | QOC_T_REG, QOC_T_TREG}},
    {"packet_debug", 111, 1, {QOC_T_NUM | QOC_T_REG, 0, 0}},
    {"table_first", 119, 3, {QOC_T_TREG, QOC_T_TREG, QOC_T_REG}},
    {"table_next", 120, 3, {QOC_T_TREG, QOC_T_TREG, QOC_T_REG}},
    {nullptr, -1, 0, {0, 0, 0}},
};

// Built-in module names at indices 1 to 6; modinsert uses the index as the destination field.
const char* const modnames[7] = {nullptr, "top", "scan", "lex", "base64", "uri", "zed"};

// Marks every op of opinit_tab in opcheck. The table's '!' rows are the base op plus 128 (EQ 2,
// !EQ 130), matching the assembler's negation. An op outside 0..249 or listed twice is reported
// and makes the result -1. The listed ops get every context bit except bit 3 in opbar.
int qoc_optables_setup(qoc_pinfo* p) {
    std::memset(p->opcheck, 0, sizeof p->opcheck);
    std::memset(p->opbar, 0, sizeof p->opbar);
    int bad = 0;
    for (const qoc_opdef* d = opinit_tab; d->name; ++d) {
        if (d->op < 0 || d->op >= 250) {
            errf(p, "internal error in optable, invalid op");
            ++bad;
        } else if (p->opcheck[d->op]) {
            errf(p, "internal error in optable, repeat entry");
            ++bad;
        } else {
            p->opcheck[d->op] = 1;
        }
    }
    // Logging, dropping, counting and editing belong to payload filters only.
    for (int op : {55, 56, 51, 49, 42, 43, 44, 45}) p->opbar[op] = ~(1u << 3);
    // Maps each parsetab name to its row, which the assembler uses to find typed instructions.
    for (int i = 0; parsetab[i].name; ++i) smap_add(p->parsemap, parsetab[i].name, i);
    return bad ? -1 : 0;
}

// Only the parsetab names are removed from parsemap; other entries stay.
void qoc_optables_clear(qoc_pinfo* p) {
    std::memset(p->opcheck, 0, sizeof p->opcheck);
    std::memset(p->opbar, 0, sizeof p->opbar);
    for (int i = 0; parsetab[i].name; ++i) smap_del(p->parsemap, parsetab[i].name);
}
