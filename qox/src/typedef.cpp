// Payload type definitions: the small grammars that tell the driver how to
// walk a protocol's messages, compiled into type program nodes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "payload_internal.h"
#include "qox/bpstring.h"
#include "qox/globals.h"

namespace qoc_pl {

namespace {

// Appends one node. Its index is what here returned just before the call.
void node(qoc_ctx& c, uint32_t kind, int32_t arg = 0) { grow(prog(c).type_nodes) = qox_type_node{kind, arg}; }
// The index the next node will get. Label definitions and try patching depend on reading it before
// the node is emitted.
int32_t here(qoc_ctx& c) { return int32_t(prog(c).type_nodes.size()); }
// Binds a label to the next node. Out-of-range label ids are ignored. A label never bound keeps a
// negative entry, which resolve_type_labels reports.
void define_label(qoc_ctx& c, int32_t label) {
    state& s = st();
    if (label >= 0 && size_t(label) < s.labels.size()) s.labels[size_t(label)] = here(c);
}

// Closes a run of instructions emitted since the last node.
void flush_run(qoc_ctx& c) {
    state& s = st();
    // Example: with run_start 10 and 14 instructions, the run emits node 30 with arg 10 and two
    // OP_BREAKs, leaving 16 instructions. run_start then becomes 16. With no new instructions,
    // nothing is emitted and run_start still moves to the end.
    if (c.instrs.size() > s.run_start) {
        node(c, 30, int32_t(s.run_start));
        emit(c, OP_BREAK);
        emit(c, OP_BREAK);
    }
    s.run_start = c.instrs.size();
}

// The enclosing frame of the element being handled (the element itself is
// the last frame).
frame* parent() {
    auto& stk = st().stack;
    return stk.size() >= 2 ? &stk[stk.size() - 2] : nullptr;
}

bool parent_is(const char* name) {
    const frame* p = parent();
    return p && p->kind == F_TYPE_ELEM && p->name == name;
}

// Innermost open frame of an element name inside the current type.
frame* innermost(const char* name, int* between = nullptr) {
    auto& stk = st().stack;
    int n = 0;
    for (size_t i = stk.size() - 1; i-- > 0;) {
        frame& f = stk[i];
        if (f.kind != F_TYPE_ELEM) break;
        if (f.name == name) {
            if (between) *between = n;
            return &f;
        }
        ++n;
    }
    return nullptr;
}

int32_t bmh_table(qoc_ctx& c, const char* pat, bool fold) {
    // Returns -1 when the pattern cannot be pooled. Otherwise the pool holds a length byte at off
    // followed by the pattern bytes.
    const int32_t off = addprocstr(&c, pat);
    if (off < 0) return -1;
    const int len = c.strpool[size_t(off)];
    unsigned char* bytes = c.strpool.data() + off + 1;
    qox_bmh rec;
    // Because hp_prep works on the pooled copy, the pool keeps the folded form. The returned value
    // is an index into bmhs, not a pool offset.
    hp_prep(bytes, len, &rec, fold ? 1 : 0);  // folds the pooled pattern in place
    rec.w[qox::bmh::pool_offset] = off;
    rec.w[qox::bmh::fold] = fold ? 1 : 0;
    auto& v = prog(c).bmhs;
    grow(v) = rec;
    return int32_t(v.size() - 1);
}

// 256-byte class table from an edit string; a leading "^" negates.
int32_t class_table(qoc_ctx& c, const char* set) {
    bool neg = false;
    // Only a first character of "^" negates; a "^" later in the set is an ordinary byte.
    if (set[0] == '^') {
        neg = true;
        ++set;
    }
    std::string bytes;
    if (!decode_edit(c, set, bytes)) return -1;
    qox_class_set cs;
    for (unsigned char b : bytes) cs.b[b] = 1;
    // Negation flips all 256 entries, so a set that decodes to one byte yields every other byte.
    if (neg)
        for (auto& b : cs.b) b = uint8_t(!b);
    auto& v = prog(c).class_sets;
    grow(v) = cs;
    return int32_t(v.size() - 1);
}

// Every unknown attribute is reported, not just the first. The callers in this file ignore the
// result and go on emitting nodes. An empty name list, as for tokclr, makes every attribute an
// error.
bool known_attrs(qoc_ctx& c, const char** atts, std::initializer_list<const char*> names) {
    bool ok = true;
    for (const char** a = atts; a && a[0]; a += 2) {
        bool found = false;
        for (const char* n : names) found = found || is(a[0], n);
        if (!found) {
            errf(&c, "unrecognised attribute");
            ok = false;
        }
    }
    return ok;
}

void int_node(qoc_ctx& c, const char* name, const char** atts) {
    state& s = st();
    known_attrs(c, atts, {"min", "max"});
    // byte needs no endian. int2, int and int4 need a preceding be or le. type_order is 3 for be
    // and 1 for le, so a be int4 gets kind 4 and an le int2 gets kind 1, with arg 2 or 4 as the
    // width.
    if (is(name, "byte")) {
        node(c, 0, 1);
    } else if (s.type_order == 0) {
        errf(&c, "no preceeding default endian in type");
    } else if (is(name, "int2")) {
        node(c, uint32_t(s.type_order), 2);
    } else {
        node(c, uint32_t(s.type_order + 1), 4);
    }
    const char* mn = attr(atts, "min");
    const char* mx = attr(atts, "max");
    // min and max are compared as signed 64-bit values after intattr. The nodes below are emitted
    // whether or not the check fails.
    if (mn && mx && int64_t(intattr(mn)) > int64_t(intattr(mx))) errf(&c, "int constraint error min > max");
    if (mn) node(c, 24, intattr(mn));
    if (mx) node(c, 25, intattr(mx));
}

void loop_jump(qoc_ctx& c, bool is_break) {
    int between = 0;
    frame* w = innermost("while", &between);
    if (!w) {
        errf(&c, "break/continue not within loop");
        return;
    }
    // Node 39 carries the number of type-element frames between the jump and its while, if there
    // are any, before the jump itself.
    if (between > 0) node(c, 39, between);
    // a = head label, b = exit label
    node(c, 35, is_break ? w->b : w->a);
}

}  // namespace

// Called for each element inside a type definition, with the element's own frame already last on
// the stack. Pending exec instructions are flushed first so they land before this element's nodes.
// Labels and node indexes are kept in the frame fields a and b, and per-element flags in f1, f2
// and f3. type_child_end reads them back to close the element.
void type_child_start(qoc_ctx& c, const char* name, const char** atts) {
    state& s = st();
    frame& f = s.stack.back();
    f.kind = F_TYPE_ELEM;
    flush_run(c);
    const char* v = nullptr;
    if (is(name, "string") || is(name, "str") || is(name, "istr")) {
        known_attrs(c, atts, {"pat", "nocase", "hold"});
        const char* pat = attr(atts, "pat");
        const bool hold = (v = attr(atts, "hold")) && boolattr(v);
        // istr always folds. str and string fold only when nocase is true.
        const bool fold = is(name, "istr") || ((v = attr(atts, "nocase")) && boolattr(v));
        if (!pat) {
            errf(&c, "missing pat attribute");
            return;
        }
        const int32_t idx = bmh_table(c, pat, fold);
        if (idx >= 0) node(c, hold ? 8 : 7, idx);
    } else if (is(name, "dstring")) {
        known_attrs(c, atts, {"reg", "nocase", "hold"});
        const char* reg = attr(atts, "reg");
        int r = 0;
        if (!reg) {
            errf(&c, "missing <reg> for dstring");
            return;
        }
        if (!isreg(&c, reg, &r)) errf(&c, "invalid register %s", reg);
        const bool fold = (v = attr(atts, "nocase")) && boolattr(v);
        const bool hold = (v = attr(atts, "hold")) && boolattr(v);
        // The register number goes into the node. Then a string node with -1 follows, because no
        // BMH table exists, and a counter is pre-incremented so the first dstring gets 1.
        node(c, fold ? 11 : 10, r);
        node(c, hold ? 8 : 7, -1);
        node(c, 12, ++s.dstrings);
    } else if (is(name, "regex")) {
        known_attrs(c, atts, {"expr"});
        const char* e = attr(atts, "expr");
        qox_regex re;
        // A missing expr attribute gets the same message as a regexp that fails to compile.
        if (!e || bpreg_compile(e, int(std::strlen(e)), &re) != 0) {
            errf(&c, "error in regexp");
            return;
        }
        auto& rv = prog(c).regexes;
        grow(rv) = re;
        node(c, 13, int32_t(rv.size() - 1));
    } else if (is(name, "limit")) {
        known_attrs(c, atts, {"len"});
        const char* len = attr(atts, "len");
        if (!len) {
            errf(&c, "limit missing required len attribute");
            f.f1 = true;  // nothing to close
            return;
        }
        // The matching node 41 is emitted by type_child_end unless f1 marks a failed start.
        node(c, 40, intattr(len));
    } else if (is(name, "munch")) {
        known_attrs(c, atts, {"set"});
        const char* set = attr(atts, "set");
        if (!set || !*set) {
            errf(&c, "missing munch set");
            return;
        }
        const int32_t idx = class_table(c, set);
        if (idx >= 0) node(c, 15, idx);
    } else if (is(name, "be") || is(name, "bigendian")) {
        // type_order starts at 0, meaning no endian yet, and int_node reports that case.
        s.type_order = 3;
    } else if (is(name, "le") || is(name, "littleendian")) {
        s.type_order = 1;
    } else if (is(name, "int") || is(name, "int2") || is(name, "int4") || is(name, "byte")) {
        int_node(c, name, atts);
    } else if (is(name, "peek")) {
        node(c, 17, 1);
    } else if (is(name, "hex") || is(name, "dec") || is(name, "num")) {
        known_attrs(c, atts, {"base"});
        int base = is(name, "hex") ? 16 : 10;
        if (is(name, "num") && (v = attr(atts, "base"))) {
            base = intattr(v);
            if (base != 10 && base != 16) {
                errf(&c, "unsupported base");
                return;
            }
        }
        node(c, 50, 0);
        node(c, 18, base);
    } else if (is(name, "blob")) {
        known_attrs(c, atts, {"len"});
        // Without len, the blob node gets 0.
        node(c, 5, (v = attr(atts, "len")) ? intattr(v) : 0);
    } else if (is(name, "try")) {
        f.a = here(c);        // the try node, patched with its catch
        f.b = s.new_label();  // end of the whole try
        // The arg stays 0 until a catch patches it, so a try with no catch keeps 0.
        node(c, 42, 0);
    } else if (is(name, "catch")) {
        frame* t = parent();
        // The catch must be a direct child of its try, and f1 allows only one per try.
        if (!t || t->kind != F_TYPE_ELEM || t->name != "try" || t->f1) {
            errf(&c, "catch must be at top level inside try block");
            return;
        }
        t->f1 = true;
        node(c, 35, t->b);
        // Example: a try node at index 5, a body at 6..8 and this jump at 9 give node 5 the arg
        // 10. That is the index of the node 44 emitted next.
        prog(c).type_nodes[size_t(t->a)].arg = here(c);
        node(c, 44, 0);
    } else if (is(name, "while")) {
        f.a = s.new_label();
        f.b = s.new_label();
        // The head label is bound to node 37 itself, so a continue and the closing node 45 both
        // return to the loop test.
        define_label(c, f.a);
        node(c, 37, f.b);
    } else if (is(name, "do")) {
        frame* w = parent();
        if (!w || w->kind != F_TYPE_ELEM || w->name != "while") {
            errf(&c, "do must be inside while loop");
            return;
        }
        w->f1 = true;
        // Setting f1 satisfies the check in type_child_end. Node 38 carries the exit label until
        // resolve_type_labels.
        node(c, 38, w->b);
    } else if (is(name, "continue") || is(name, "break")) {
        loop_jump(c, is(name, "break"));
    } else if (is(name, "loop")) {
        // loop_start is global to the type state, not tied to frames. -1 means no loop is open,
        // and rep closes the loop by resetting it.
        if (s.loop_start >= 0) {
            errf(&c, "nested loop not allowed");
            return;
        }
        s.loop_start = here(c);
        node(c, 31, 0);
    } else if (is(name, "rep")) {
        if (s.loop_start < 0) {
            errf(&c, "no loop start defined for rep");
            return;
        }
        node(c, 32, s.loop_start);
        s.loop_start = -1;
    } else if (is(name, "if")) {
        f.a = s.new_label();  // end of the whole if
        f.b = -1;             // where a failed condition goes
        node(c, 57, 0);
    } else if (is(name, "then")) {
        frame* i = parent();
        if (!i || i->kind != F_TYPE_ELEM || i->name != "if") {
            errf(&c, "<then/> not directly inside <if>");
            return;
        }
        // Each branch allows one then. It is rejected when a failed-condition label is already
        // pending, or after an else.
        if (i->b >= 0 || i->f2) {
            errf(&c, "misplaced <then/> clause");
            return;
        }
        i->b = s.new_label();
        i->f1 = true;  // a then was seen
        node(c, 58, i->b);
    } else if (is(name, "else") || is(name, "elseif")) {
        frame* i = parent();
        if (!i || i->kind != F_TYPE_ELEM || i->name != "if") {
            errf(&c, "else/elsif not directly inside <if>");
            return;
        }
        if (i->f2) {
            errf(&c, "extraneous else clause");
            return;
        }
        if (i->b < 0) {
            errf(&c, "else without preceding <then> clause");
            return;
        }
        // The previous branch's body jumps to the end label. Its failed condition is then bound
        // here, so it lands on this else or elseif. Resetting b to -1 makes an elseif need its own
        // then.
        node(c, 35, i->a);
        define_label(c, i->b);
        i->b = -1;
        if (is(name, "else")) {
            i->f2 = true;
            node(c, 59, 0);
        } else {
            node(c, 60, 0);
        }
    } else if (is(name, "choice")) {
        // innermost searches the whole enclosing type, so a choice anywhere inside another choice
        // is rejected. f1 then suppresses the closing node 21.
        if (innermost("choice")) {
            errf(&c, "choices can not be nested");
            f.f1 = true;
            return;
        }
        node(c, 20, 0);
    } else if (is(name, "case")) {
        if (!parent_is("choice")) {
            errf(&c, "case can only be used inside a choice");
            f.f1 = true;
            return;
        }
        known_attrs(c, atts, {"val", "default"});
        // Only the presence of val matters. default is accepted but not read, and any case without
        // val emits node 23.
        if ((v = attr(atts, "val")))
            node(c, 22, intattr(v));
        else
            node(c, 23, 0);
    } else if (is(name, "skip")) {
        known_attrs(c, atts, {"levels"});
        const int32_t n = (v = attr(atts, "levels")) ? intattr(v) : 0;
        // Both nodes carry the same levels count, defaulting to 0.
        node(c, 27, n);
        node(c, 28, n);
    } else if (is(name, "scan") || is(name, "process")) {
        known_attrs(c, atts, {"tag", "break"});
        // process emits only the break node or node 27. scan also adds node 29 with the tag id, or
        // 0 when tag is absent.
        if ((v = attr(atts, "break")))
            node(c, 26, intattr(v));
        else
            node(c, 27, 0);
        if (is(name, "scan")) node(c, 29, (v = attr(atts, "tag")) ? get_tag(&c, v) : 0);
    } else if (is(name, "struct")) {
        known_attrs(c, atts, {"name"});
        const char* n = attr(atts, "name");
        // The name must already be in c.lextypes when this element is read.
        const int64_t t = n ? smap_find(c.lextypes, n) : -1;
        if (t < 0) {
            errf(&c, "struct name not found");
            return;
        }
        node(c, 6, int32_t(t));
    } else if (is(name, "tokbuf")) {
        node(c, 46, 0);
    } else if (is(name, "tok")) {
        known_attrs(c, atts, {"delim", "cont", "append"});
        const char* d = attr(atts, "delim");
        if (!d || !*d) {
            errf(&c, "missing delim set");
            return;
        }
        const int32_t idx = class_table(c, d);
        if (idx < 0) return;
        node(c, 48, idx);
        int32_t opts = 0;
        if ((v = attr(atts, "cont")) && boolattr(v)) opts |= 1;
        // Example: cont and append together give opts 3. Node 53 is emitted only when at least one
        // is set.
        if ((v = attr(atts, "append")) && boolattr(v)) opts |= 2;
        if (opts) node(c, 53, opts);
    } else if (is(name, "tokclr")) {
        known_attrs(c, atts, {});
        node(c, 16, 0);
    } else if (is(name, "tokcmp")) {
        known_attrs(c, atts, {"pat"});
        const char* pat = attr(atts, "pat");
        if (!pat) {
            errf(&c, "missing tokcmp pat");
            return;
        }
        // Unlike plug and dbg names, which go through addstr_nt, the pattern is pooled with
        // addprocstr. The node arg is its pool offset.
        const int32_t off = addprocstr(&c, pat);
        if (off >= 0) node(c, 49, off);
    } else if (is(name, "plug") || is(name, "dbg")) {
        known_attrs(c, atts, {"name"});
        const char* n = attr(atts, "name");
        if (!n || !*n) {
            errf(&c, is(name, "plug") ? "missing plugin name" : "missing dbg name");
            return;
        }
        node(c, is(name, "plug") ? 51 : 52, int32_t(addstr_nt(c.strpool, n)));
    } else if (is(name, "onerror")) {
        // handler is not checked with known_attrs, so other attributes on onerror pass without a
        // message.
        const char* h = attr(atts, "handler");
        if (!h) {
            errf(&c, "missing handler= for <onerror>");
            return;
        }
        const int64_t t = smap_find(c.lextypes, h);
        if (t < 0) {
            errf(&c, "handler struct name not found");
            return;
        }
        node(c, 34, int32_t(t));
    } else if (is(name, "hashstart")) {
        node(c, 56, 0);
    } else if (is(name, "hashpause")) {
        node(c, 62, 0);
    } else if (is(name, "hashresume")) {
        node(c, 63, 0);
    } else if (is(name, "hashend")) {
        node(c, 64, 0);
    } else if (is(name, "hashclear")) {
        node(c, 65, 0);
    } else if (is(name, "exec")) {
        // f3 tells type_child_end that this exec changed c.in_code. The saved value is restored
        // there. Resetting run_start makes the block's run start at its own first instruction.
        f.f3 = true;
        f.saved_in_code = c.in_code;
        c.in_code = true;
        s.run_start = c.instrs.size();
    } else {
        errf(&c, "unrecognised element");
    }
}

void type_child_end(qoc_ctx& c, frame& f) {
    state& s = st();
    if (f.kind == F_TYPE) {
        // The type's last run is closed before node 55, which carries the type name's pool offset.
        flush_run(c);
        node(c, 55, s.type_name_off);
        return;
    }
    const std::string& n = f.name;
    if (n == "exec") {
        if (!f.f3) return;
        if (c.instrs.size() == s.run_start) notef(&c, "empty exec block");
        flush_run(c);
        c.in_code = f.saved_in_code;
        return;
    }
    // Flushed before any closing node so an exec run inside the element ends within it.
    flush_run(c);
    if (n == "limit") {
        if (!f.f1) node(c, 41, 0);
    } else if (n == "choice") {
        if (!f.f1) node(c, 21, 0);
    } else if (n == "case") {
        if (!f.f1) node(c, 33, 0);
    } else if (n == "tokbuf") {
        node(c, 47, 0);
    } else if (n == "try") {
        if (f.a < 0) {
            errf(&c, "internal error parsing try block");
            return;
        }
        // Defined after the catch body, so the jump emitted at the catch's start skips it.
        define_label(c, f.b);
    } else if (n == "while") {
        if (!f.f1) errf(&c, "error in while loop, possible missing <do/> clause?");
        // The head was bound when the while opened, so its node index is read directly here. The
        // exit label is bound after node 45, so break leaves the loop.
        node(c, 45, s.labels[size_t(f.a)]);
        define_label(c, f.b);
    } else if (n == "if") {
        if (!f.f1) errf(&c, "missing <then> clause");
        // With no else, the last then's failed condition is still pending and is bound here. Both
        // labels then point at node 61.
        if (f.b >= 0) define_label(c, f.b);
        define_label(c, f.a);
        node(c, 61, 0);
    }
}

// Label jumps become jumps to node indexes; while heads, do and then nodes
// carry their labels until now as well.
void resolve_type_labels(qoc_ctx& c) {
    state& s = st();
    auto& nodes = prog(c).type_nodes;
    // Only nodes added since first_new_node are resolved. The args of kinds 35, 37, 38 and 58 are
    // label ids at this point.
    for (size_t i = s.first_new_node; i < nodes.size(); ++i) {
        qox_type_node& nd = nodes[i];
        if (nd.kind != 35 && nd.kind != 37 && nd.kind != 38 && nd.kind != 58) continue;
        const int32_t l = nd.arg;
        if (l < 0 || size_t(l) >= s.labels.size() || s.labels[size_t(l)] < 0) {
            errf(&c, "internal symbol fixup error");
            continue;
        }
        // Example: label 3 bound to node 17 turns arg 3 into 17. Kind 35 becomes 36 so the node no
        // longer reads as a label jump. A node with an unbound label is reported and left as it
        // is.
        nd.arg = s.labels[size_t(l)];
        if (nd.kind == 35) nd.kind = 36;
    }
}

}  // namespace qoc_pl
