// Connection types, payload type programs, payload filters, rule contexts and
// the finishing steps that belong to them (connection-type analysis, filter
// definition order, pattern automata and first-byte tables).
//
// The document parser and the compile driver call the entry points below;
// the parser keeps the element state and the nesting depth itself.
//
// ---- Format decisions of this module (beside those of qox/format.h) ----
//
// Attribute names the policy vocabulary leaves open:
//   <regex expr="..."/>        the expression
//   <munch set="..."/>         the byte set (an edit string; a leading "^" negates)
//   <num base="10|16"/>        the number base (default 10); <peek/>, <hex/>, <dec/> take none
//   <plug name="..."/>         the plug-in name
//   <dbg name="..."/>          the debug label
//   <tok delim="..." cont="bool" append="bool"/>, <tokcmp pat="..."/>, <tokclr/>
//
// Payload type program node kinds (qox_type_node {kind, argument}):
//   0 byte (1)                     1/2 int2/int4 little-endian, 3/4 big-endian (size)
//   5 blob (len)                   6 struct (node index of the named type)
//   7 string, 8 string held (BMH table index, -1 for a dstring)
//   10/11 dstring (register; 11 folds case)   12 dstring number within the type
//   13 regex (regex index)         15 munch (class set index)
//   16 tokclr (0)                  17 peek (1)
//   18 number (base)               20/21 choice open/close
//   22 case (val)  23 default (0)  33 case close (0)
//   24 min, 25 max (bound)         26 scan/process with break (break value)
//   27 scan/process without break (0); also skip (levels)   28 skip (levels)
//   29 scan tag (tag)              30 exec (first instruction of the run)
//   31 loop start (0)              32 rep (node index of the loop start)
//   34 onerror (node index of the handler type)
//   35 jump to a label (label; resolved to 36 at the end)   36 jump (node index)
//   37 while head (label of the loop exit, resolved in place to its node index)
//   38 do (label of the loop exit, resolved likewise)
//   39 leave scopes (count)        40/41 limit (len) / limit end (0)
//   42 try (node index of its catch node 44, 0 without catch)   44 catch (0)
//   45 while end (node index of the loop head)
//   46/47 tokbuf open/close        48 tok (class set index of the delimiters)
//   49 tokcmp (edit string offset) 50 number prefix (0)   51 plug (name offset)
//   52 dbg (name offset)           53 token options after 48 (bit 0 cont, bit 1 append)
//   55 type open/close (name offset)
//   56 hashstart, 62 hashpause, 63 hashresume, 64 hashend, 65 hashclear (0)
//   57 if (0)  58 then (node index where the walk goes on when the condition fails)
//   59 else (0)  60 elseif (0)  61 end of if (0)
//   Kinds 37, 38 and 58 carry labels while parsing; the finishing step stores
//   node indexes in them as it does for kind 35.
//
// Search records (1036 bytes): word 257 is the program pool offset of the
// pattern as an edit string (its length byte); folded patterns are stored
// lower-cased.
//
// Side record beside each rule record of a pattern block (see qox/format.h):
//   word 1 the filter definition index (after the sort), word 2 the record
//   index of the linked counter rule (counted rules), word 3 the entry of the
//   extended-rule index (first segments of a chained pattern; 0 none).
// Records after the automaton's own: init rules, then counter rules, then the
// chained segments, each chain's segments consecutive. Extended-rule index
// entry k (k >= 1) is the record index of the first chained segment of the
// tag's k-th chain.
//
// First-byte tables: the bit of a single-byte pattern rule is its position in
// its tag's rule list (rules in document order, chained segments, init and
// counter rules included); a position of 256 or more is a counted error.
//
// Filter definition words 88..103 stay zero. Connection-type records all
// carry their type's initialisation code starts, not only the first one.
//
// URI options block (122 bytes, integers big-endian): three 32-byte byte sets
// whose bit n is bit (n mod 32) of the big-endian word n / 32, then the u16
// fields of the block at 96.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qox/qoc_compile.h"

// ---- Entry points for the parser and the compile driver ----
// Start of every compile, after the preload and before the parse: fresh
// state; type nodes so far came from the preload and are final.
void qoc_payload_begin(qoc_ctx& c);
// Top-level openings, name as written: conType/sslConfig (parseConType),
// filter/payloadfilter and context (parsePayloadFilter).
void qoc_payload_open_contype(qoc_ctx& c, const char* name, const char** atts);
void qoc_payload_open_filter(qoc_ctx& c, const char* name, const char** atts);
void qoc_payload_open_context(qoc_ctx& c, const char** atts);
// Children in states 1, 2, 3 and 6 (type definition, context/sub, filter,
// connection type), and every element end there, before the parser restores
// the enclosing state (instruction blocks, structure stack).
void qoc_payload_child_start(qoc_ctx& c, const char* name, const char** atts);
void qoc_payload_child_end(qoc_ctx& c, const char* name);
// Rule context id (as a packet rule writes it) to context index, or -1.
int32_t qoc_payload_find_context(qoc_ctx& c, const char* id);
// Finishing steps: type-program label fixup (step 9), connection-type
// analysis and filter definition sort (step 10), pattern automata and
// first-byte tables (step 11.2).
void qoc_payload_resolve_type_labels(qoc_ctx& c);
void qoc_payload_finish_contypes(qoc_ctx& c);
void qoc_payload_build_patterns(qoc_ctx& c);

// Connection-type analysis: every port 0 to 65535 over all connection-type
// records. The sweep (the one the compile runs) and the per-port scan give
// the same messages in the same order; the sink receives them (is_error
// false for a statistics line).
struct qoc_ct_message {
    bool is_error;
    std::string text;
    bool operator==(const qoc_ct_message& o) const { return is_error == o.is_error && text == o.text; }
};
using qoc_ct_sink = std::function<void(const qoc_ct_message&)>;
void qoc_analyze_contypes_sweep(const std::vector<qox_contype>& recs, bool stats, const qoc_ct_sink& sink);
void qoc_analyze_contypes_scan(const std::vector<qox_contype>& recs, bool stats, const qoc_ct_sink& sink);
// Reports through errf and the statistics file.
void analyze_contypes(qoc_ctx& c);

// Connection-type record order inside one type, and the comparison of two
// runs of records that decides whether two types are the same.
bool cmp_contype_rule(const qox_contype& a, const qox_contype& b);
int cmp_contype(const std::vector<qox_contype>& recs, int32_t start_a, int32_t len_a, int32_t start_b, int32_t len_b);
// Filter definition order: connection type, then ordinal.
bool cmpfltdef(const qox_filter_def& a, const qox_filter_def& b);

// Connection-type record flags.
namespace qoc_ct {
inline constexpr uint32_t SSL = 1u << 31, INBOUND = 1u << 30, TCP = 1u << 29, UDP = 1u << 28, ICMP = 1u << 27,
                          UMKEY = 1u << 24, WIDE = 1u << 23, HBX = 1u << 22;
inline constexpr uint32_t WIDE_PORTS = 10000;
inline constexpr int MAX_PER_PORT = 16;
inline constexpr int MAX_INTERNAL = 255;
}  // namespace qoc_ct
