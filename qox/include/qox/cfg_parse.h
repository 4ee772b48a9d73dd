// Compiler services shared by every policy element parser: the parser
// context, diagnostics, keyed maps, small attribute parsers, the instruction
// assembler and the pattern syntax.
//
// Seams for the document parser and the element parsers that build on this:
//  - qoc_pinfo::current_line: the XML parser's current line for diagnostics
//    (0 until the document parser installs it);
//  - the symbol maps of qoc_pinfo (subs, events, lextypes, gvars, cvar_index,
//    cvar_ctype, fvar_index, dports): the connection-type and filter parsers
//    fill them; the assembler only looks names up through qoc_lookup_*;
//  - qoc_pinfo::filter_*: the filter parser sets the current filter's id,
//    string base, pattern-group count and extended-pattern count;
//  - qoc_pinfo::cur_rule_tag / cur_rule: the rule the assembler and the
//    pattern parser work on (an index into rules[tag]).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qox/model.h"

// ---- Keyed maps ----
using qoc_fltmap = std::map<std::pair<int32_t, int32_t>, void*>;
using qoc_smap = std::map<std::string, int64_t, std::less<>>;
using qoc_imap = std::map<int32_t, int32_t>;
// Runs of connection-type records, ordered by a comparison of the runs
// (a three-way compare of (start, length) pairs supplied by the caller).
struct qoc_ctmap {
    using compare_fn = std::function<int(int32_t start_a, int32_t len_a, int32_t start_b, int32_t len_b)>;
    explicit qoc_ctmap(compare_fn cmp);
    struct less {
        const compare_fn* cmp;
        bool operator()(const std::pair<int32_t, int32_t>& a, const std::pair<int32_t, int32_t>& b) const {
            return (*cmp)(a.first, a.second, b.first, b.second) < 0;
        }
    };
    compare_fn cmp;
    std::map<std::pair<int32_t, int32_t>, char, less> runs;
};

int fltmap_add(qoc_fltmap& root, int32_t a, int32_t b, void* value);  // 0, -1 present, -2 no memory
void* fltmap_find(const qoc_fltmap& root, int32_t a, int32_t b);
int smap_add(qoc_smap& root, const char* text, int64_t value);  // 0, -1 present, -2 no memory
int64_t smap_find(const qoc_smap& root, const char* text);       // value or -1
int64_t smap_del(qoc_smap& root, const char* text);              // removed value or -1
int imap_add(qoc_imap& root, int32_t key, int32_t value);        // 0, or -1 present / no memory
int32_t imap_find(const qoc_imap& root, int32_t key);            // value or -1
// null when inserted, else the existing equal run.
const std::pair<int32_t, int32_t>* ctmap_add(qoc_ctmap& root, int32_t start, int32_t length);

// ---- Parser context ----
struct qoc_pinfo {
    // Diagnostics.
    int errors = 0;
    std::function<int()> current_line;

    // Element state (0 top level, 1 type, 2 context/sub, 3 filter, 4 packet
    // engine, 5 packet filter, 6 connection type, 7 logging policy, 9 user list).
    int state = 0;
    uint16_t depth = 0;           // nesting of conType, sslConfig, sub, type, context
    bool in_code = false;         // collected text is instruction code
    bool in_event_rule = false;
    bool counter_expected = false;  // a counted rule waits for its counter
    std::string text;             // current-text buffer

    // What the compile collects.
    std::vector<qox_instr> instrs;
    std::vector<uint8_t> strpool;     // program string pool
    std::vector<uint8_t> pktstrpool;  // rule string pool
    std::vector<qox_pattern_rule> rules[qox::QOX_MAX_TAGS];
    std::vector<qox_event_rule> event_rules;

    // Assembler state.
    int block_start = 0;      // instruction count at block start
    int max_jump = -1;        // highest jump target of the block
    int cur_tag = 0;          // tag chosen by pragmas (0 = none)
    std::string tag_names[qox::QOX_MAX_TAGS];
    int cur_rule_tag = -1;    // current rule: rules[cur_rule_tag][cur_rule]
    int cur_rule = -1;
    int ncounters[qox::QOX_MAX_TAGS] = {};
    int filter_last_counter[qox::QOX_MAX_TAGS] = {};  // 0 = none yet in this filter

    // Current filter.
    int32_t filter_id = 0;
    uint32_t filter_strbase = 0;  // program pool length when the filter began
    uint32_t filter_pg = 0;       // pattern groups handed out
    int filter_ext = 0;           // extended patterns counted

    // Symbols (name -> value); see the seams above.
    qoc_smap subs, events, lextypes, gvars;
    qoc_smap cvar_index, cvar_ctype;  // connection variables: local index, connection type
    qoc_smap fvar_index, fvar_ctype;  // filter variables under "%d:%s" (filter id, name)
    qoc_smap dports, dport_refs;      // dynamic port numbers: defined, referenced first
    int32_t drule_next = 65537;
    qoc_smap parsemap;                // checked-call names -> parsetab row

    // Instruction checks.
    uint8_t opcheck[250] = {};
    uint32_t opbar[122] = {};

    qoc_pinfo();
    // Resets to the state a compile starts from: pools with their placeholder
    // byte, one BREAK instruction, standard tag names.
    void reset();
    qox_pattern_rule* current_rule();
};

// Error context: the reporters' prefixes.
struct qoc_erfu {
    std::optional<std::string> filter;
    std::optional<std::string> apptype;
    std::optional<std::string> context;
    int32_t rule = 0;
};
extern "C" qoc_erfu erfu;

// ---- Diagnostics ----
// Counts an error and prints it (when qoc_stdout is on); the eleventh error
// ends the program with status 1.
void errf(qoc_pinfo* p, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void notef(qoc_pinfo* p, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline constexpr int QOC_MAX_ERRORS = 10;

// ---- Attribute parsers ----
extern "C" {
int boolattr(const char* text);
int32_t intattr(const char* text);
int32_t getFirstItemFromIdList(const char* text);
}
// 1 and the register number (c registers add 8) for r0..r7, b0..b7, c0..c7,
// t0..t7; digits 8 and 9 are reported and still taken.
int isreg(qoc_pinfo* p, const char* text, int* out);
int get_tag(qoc_pinfo* p, const char* text);
int ruleFilters3bPortList(qoc_pinfo* p, const std::vector<qox_port_range>& ports, const qox_packet_rule& rule,
                          const qox_endpoint& ep, const char* text);
// Decodes an edit string into the program pool as {length byte, bytes};
// returns the offset of the length byte, or -1 after reporting.
int32_t addprocstr(qoc_pinfo* p, const char* text);

// Decodes a bar-delimited hex run starting after the opening bar; on success
// the cursor is past the closing bar. 0, -1 parse error, -2 unterminated.
int qoc_hexpipe(const char*& s, const char* end, std::string& out);

// ---- Symbol lookups (seams for the element parsers) ----
// Connection variable (then, with depth 0, the current filter's variable):
// the encoded operand index + (connection type << 16), or -1.
int64_t qoc_lookup_var(const qoc_pinfo* p, const std::string& name);
int64_t qoc_lookup(const qoc_smap& map, const std::string& name);
// The number of a dynamic port name: defined, or referenced before, or a
// fresh number remembered as referenced.
int32_t qoc_dport_number(qoc_pinfo* p, const std::string& name);

// ---- Instruction tables and assembler ----
struct qoc_opdef {
    const char* name;
    int op;
};
struct qoc_parsedef {
    const char* name;
    int op;
    int nargs;
    int types[3];
};
// Operand type bits.
enum : int { QOC_T_NUM = 1, QOC_T_STR = 2, QOC_T_REG = 4, QOC_T_TREG = 8 };
extern const qoc_opdef opinit_tab[];  // closed by {nullptr, -1}
extern const qoc_parsedef parsetab[];  // closed by {nullptr, ...}
extern const char* const modnames[7];  // index 1..6

// Marks the op table in opcheck, sets the context restrictions and enters
// the checked-call names (compile start); undone by qoc_optables_clear.
int qoc_optables_setup(qoc_pinfo* p);
void qoc_optables_clear(qoc_pinfo* p);

// Assembles the collected text (p->text, consumed) at an element boundary or
// a line end.
void processTextData(qoc_pinfo* p);

// ---- Pattern syntax ----
// Parses a pattern into the current rule of the tag (the last of rules[tag])
// and any chained rules appended after it; the decoded segment bytes go to
// the program pool and each rule's pool offset names its segment. Returns
// the end position, or -1 after reporting (no chained rule is left behind;
// the caller drops the current rule).
int parsepat(qoc_pinfo* p, int tag, const char* text, int len, int startpos, int cont);
