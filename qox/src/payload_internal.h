// State shared by the connection-type, payload-type, filter and finishing
// units of the payload compiler (one compile at a time).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qox/qoc_payload.h"

namespace qoc_pl {

constexpr int ST_TOP = 0, ST_TYPE = 1, ST_CONTEXT = 2, ST_FILTER = 3, ST_CONTYPE = 6;
constexpr uint16_t OP_NOP = 0, OP_BREAK = 1, OP_JUMP = 64, OP_IFTHEN = 65, OP_TABLE_FIRST = 119, OP_TABLE_NEXT = 120,
                   OP_TABLE_ENDFOR = 121;

// Rule roles inside a tag's rule list.
enum rule_role : uint8_t { R_PATTERN = 0, R_CHAINED, R_INIT, R_COUNTER };

// Element kinds on the element stack.
enum frame_kind : int {
    F_OTHER = 0,
    F_CONTYPE,
    F_CTCODE,   // fwd / bwd initialisation code of a connection type
    F_SUB,
    F_TYPE,
    F_TYPE_ELEM,  // any element of a payload type program
    F_FILTER,
    F_CONTEXT,
    F_RULE,
    F_IF,
    F_FOR,
};

struct frame {
    std::string name;
    int kind = F_OTHER;
    // Instruction block bookkeeping for code-bearing elements.
    bool code = false;
    bool saved_in_code = false;
    int saved_block_start = 0;
    int saved_max_jump = -1;
    int block_start = 0;
    // Element-specific values.
    int32_t a = -1, b = -1, d = -1, e = -1;
    bool f1 = false, f2 = false, f3 = false;
    std::vector<int32_t> pending;   // instruction or node indexes to patch at the end
    std::vector<int32_t> pending2;
};

struct open_contype {
    bool open = false;
    bool ssl = false;
    bool has_policy = false;
    int32_t policy = 0;
    uint16_t internal = 0;
    size_t start = 0;
    uint64_t ports = 0;
    bool unique = false;
    bool skip_close = false;
    bool more = false;  // the element just read continues in the next one
};

struct state {
    // Connection types.
    qoc_imap ctype_map;                      // policy number -> internal number
    uint8_t ct_dir[256] = {};                // bit 1 known, bit 0 inbound, bit 2 TCP, bit 3 UDP
    bool ct_unique[256] = {};                // carries its own code, subs, types, events or variables
    std::unique_ptr<qoc_ctmap> ctmap;
    open_contype ct;
    bool noctype_emptied = false;
    qox_contype noctype_first;
    std::map<std::string, uint16_t> dport_type;  // dynamic port name -> internal type
    uint32_t ct_filter_count[256] = {};

    // Payload type programs (their names live in qoc_pinfo::lextypes: the
    // node index of each type's opening node, which lex, lexregion and
    // modinsert refer to as well).
    std::vector<int32_t> labels;   // label -> node index (-1 while undefined)
    size_t first_new_node = 0;     // nodes before this came from a preload
    int type_order = 0;            // default byte order of the type (3 big, 1 little)
    int dstrings = 0;
    int32_t loop_start = -1;
    int32_t type_name_off = 0;
    size_t run_start = 0;          // first instruction not yet closed by an exec node

    // Filters.
    bool filter_open = false;
    size_t filter_index = 0;
    bool filter_rules = false;
    uint16_t filter_ctype = 0;
    uint16_t filter_ordinal = 0;
    uint32_t filter_state = 0, filter_cmask = 0, filter_ctest = 0;
    std::string filter_name;
    std::map<std::pair<int, int>, std::string> filter_names;  // (ctype, ordinal) -> name
    int counted_tag = -1;          // tag of the rule that waits for its counter
    int32_t rule_no = 0;

    // Rule roles, parallel to the tag lists of qoc_pinfo::rules.
    std::vector<uint8_t> role[qox::QOX_MAX_TAGS];

    // Rule contexts.
    qoc_smap ctx_names;
    qoc_imap ctx_ids;

    std::vector<frame> stack;

    int32_t new_label() {
        labels.push_back(-1);
        return int32_t(labels.size() - 1);
    }
};

state& st();
void reset_state();

// Element handlers by unit.
void contype_open(qoc_ctx& c, const char* name, const char** atts);
void contype_child_start(qoc_ctx& c, const char* name, const char** atts);
void contype_child_end(qoc_ctx& c, frame& f);
void type_child_start(qoc_ctx& c, const char* name, const char** atts);
void type_child_end(qoc_ctx& c, frame& f);
void filter_open(qoc_ctx& c, const char* name, const char** atts);
void context_open(qoc_ctx& c, const char** atts);
void filter_child_start(qoc_ctx& c, const char* name, const char** atts);
void filter_child_end(qoc_ctx& c, frame& f);
int32_t find_context(qoc_ctx& c, const char* text);

// Instruction blocks: a code-bearing element opens one; its end closes it
// with BREAK, BREAK after the block checks.
void open_block(qoc_ctx& c, frame& f);
void close_block(qoc_ctx& c, frame& f, const char* empty_note);
qox_instr& emit(qoc_ctx& c, uint16_t op, int32_t a = 0);

// Small helpers.
bool is(const char* a, const char* b);
bool icase(const char* a, const char* b);
const char* attr(const char** atts, const char* name);
// Decodes an edit string without keeping it in the pool; false after reporting.
bool decode_edit(qoc_ctx& c, const char* text, std::string& out);
// Strict decimal number: optional spaces, digits only; false for anything else.
bool strict_number(const char* s, const char* end, int64_t& v);
// Variable names of the form prefix:name.
bool prefixed(const char* name);
bool var_known(const qoc_ctx& c, const char* name);
qox_program& prog(qoc_ctx& c);

// Finishing steps.
void resolve_type_labels(qoc_ctx& c);
void finish_contypes(qoc_ctx& c);
void build_patterns(qoc_ctx& c);

}  // namespace qoc_pl
