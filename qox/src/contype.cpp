// Connection types: the conType and sslConfig elements, their bodies
// (initialisation code, subroutines, events, variables), merging of equal
// types, and the per-port consistency analysis.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "payload_internal.h"
#include "qox/globals.h"

namespace qoc_pl {

namespace {
state g_state;
}

state& st() { return g_state; }

// Assigning a default-constructed state drops everything held in it, including the open type, the
// per-type direction and uniqueness tables and the comparison map built by close_contype.
void reset_state() { g_state = state(); }

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
bool icase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// atts is a list of name/value pairs ended by a null name. The match is case-sensitive, and the
// value of the first match is returned. It returns nullptr when the name is absent or atts itself
// is null.
const char* attr(const char** atts, const char* name) {
    for (const char** a = atts; a && a[0]; a += 2)
        if (is(a[0], name)) return a[1];
    return nullptr;
}

qox_program& prog(qoc_ctx& c) { return *c.hdr->program; }

// Runs the text through addprocstr and reads back the stored form: the entry at off gives the
// length and the bytes follow it. The pool is then cut back to its old size, so the call leaves no
// trace in the pool. It fails only when addprocstr returns a negative offset.
bool decode_edit(qoc_ctx& c, const char* text, std::string& out) {
    const size_t before = c.strpool.size();
    const int32_t off = addprocstr(&c, text);
    if (off < 0) return false;
    out.assign(reinterpret_cast<const char*>(c.strpool.data()) + off + 1, c.strpool[size_t(off)]);
    c.strpool.resize(before);
    return true;
}

// Spaces and tabs are trimmed at both ends. No sign is accepted, and nine digits at most keeps the
// value under one billion. For example, " 80 " gives 80, while "-5", "1e3" and an empty or
// all-blank span fail.
bool strict_number(const char* s, const char* end, int64_t& v) {
    while (s < end && (*s == ' ' || *s == '\t')) ++s;
    while (end > s && (end[-1] == ' ' || end[-1] == '\t')) --end;
    if (s == end || end - s > 9) return false;
    v = 0;
    for (; s < end; ++s) {
        if (*s < '0' || *s > '9') return false;
        v = v * 10 + (*s - '0');
    }
    return true;
}

// Only the first colon is looked at, and it must have text on both sides. So "a:b" and "a:b:c"
// pass, while ":b", "a:" and "ab" fail.
bool prefixed(const char* name) {
    const char* colon = std::strchr(name, ':');
    return colon && colon != name && colon[1] != '\0';
}

// Filter variables are matched on whatever follows the first colon of their key, so key "5:p:x"
// matches the name "p:x".
bool var_known(const qoc_ctx& c, const char* name) {
    if (smap_find(c.gvars, name) >= 0 || smap_find(c.cvar_index, name) >= 0) return true;
    // Filter variables are kept under "id:name".
    for (const auto& [key, idx] : c.fvar_index) {
        const size_t colon = key.find(':');
        if (colon != std::string::npos && key.compare(colon + 1, std::string::npos, name) == 0) return true;
    }
    return false;
}

// A reference to the new instruction is returned, so the caller can fill in fields other than op
// and a.
qox_instr& emit(qoc_ctx& c, uint16_t op, int32_t a) {
    qox_instr& in = growops(c.instrs);
    in.op = op;
    in.a = a;
    return in;
}

// The enclosing block's in_code, block_start and max_jump are saved in the frame, so a nested
// block can be closed back to them. A max_jump of -1 means no jump has been recorded yet.
void open_block(qoc_ctx& c, frame& f) {
    f.code = true;
    f.saved_in_code = c.in_code;
    f.saved_block_start = c.block_start;
    f.saved_max_jump = c.max_jump;
    c.in_code = true;
    c.block_start = int(c.instrs.size());
    c.max_jump = -1;
    f.block_start = c.block_start;
}

// Calling this on a frame with no open block does nothing, so a second call is harmless. The jump
// check runs before the two OP_BREAK terminators are added, so a jump that lands on them is still
// reported.
void close_block(qoc_ctx& c, frame& f, const char* empty_note) {
    if (!f.code) return;
    const int end = int(c.instrs.size());
    if (c.max_jump >= end) errf(&c, "jump outside instruction block");
    if (end == f.block_start && empty_note) notef(&c, "%s", empty_note);
    emit(c, OP_BREAK);
    emit(c, OP_BREAK);
    c.in_code = f.saved_in_code;
    c.block_start = f.saved_block_start;
    c.max_jump = f.saved_max_jump;
    f.code = false;
}

// ---- Record comparisons ----

}  // namespace qoc_pl

// Strict weak ordering for stable_sort: port_low, then port_high, flags, ip and ssl_id. Records
// equal in all five keep the order in which they were added.
bool cmp_contype_rule(const qox_contype& a, const qox_contype& b) {
    if (a.port_low != b.port_low) return a.port_low < b.port_low;
    if (a.port_high != b.port_high) return a.port_high < b.port_high;
    if (a.flags != b.flags) return a.flags < b.flags;
    if (a.ip != b.ip) return a.ip < b.ip;
    return a.ssl_id < b.ssl_id;
}

namespace qoc_pl {
namespace {

// Three-way comparison returning -1, 0 or 1.
int cmp_u(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// The flags that decide equality: the whole word except the wide bit (which
// follows from the ports) and the ICMP type when there is no ICMP bit.
uint32_t eq_flags(const qox_contype& r) {
    // icmp_type stores the type in the low 16 bits, so those bits count only with the ICMP bit
    // set. For example, flags 0x00010005 without ICMP become 0x00010000.
    uint32_t f = r.flags & ~qoc_ct::WIDE;
    if (!(f & qoc_ct::ICMP)) f &= 0xFFFF0000u;
    return f;
}

// ---- Ports ----

// "%d-%d" or one number, each 0 to 65535.
bool parse_port_range(const char* text, uint32_t& low, uint32_t& high) {
    const char* end = text + std::strlen(text);
    const char* dash = std::strchr(text, '-');
    int64_t a = 0, b = 0;
    if (dash) {
        if (!strict_number(text, dash, a) || !strict_number(dash + 1, end, b)) return false;
    } else {
        if (!strict_number(text, end, a)) return false;
        b = a;
    }
    if (a > 65535 || b > 65535) return false;
    low = uint32_t(a);
    high = uint32_t(b);
    return true;
}

// Exact dotted IPv4 address; 1 ok, 0 bad format, -1 a wildcard.
int parse_exact_ip(const char* text, uint32_t& out) {
    uint32_t v = 0;
    const char* s = text;
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            if (*s != '.') return 0;
            ++s;
        }
        if (*s == '*') {
            if (k == 3 && s[1] == '\0') return -1;
            return 0;
        }
        int n = 0, digits = 0;
        while (*s >= '0' && *s <= '9' && digits < 4) {
            n = n * 10 + (*s++ - '0');
            ++digits;
        }
        if (digits == 0 || n > 255) return 0;
        v = (v << 8) | uint32_t(n);
    }
    if (*s != '\0') return 0;
    out = v;
    return 1;
}

// Bit 2 is always set and marks the direction as recorded. Bit 1 is inbound, 4 is TCP and 8 is
// UDP. For example, inbound TCP gives 2|1|4 = 7. contype_open compares bit 1 only when bit 2 is
// present.
uint8_t dir_of(uint32_t flags) {
    return uint8_t(2 | ((flags & qoc_ct::INBOUND) ? 1 : 0) | ((flags & qoc_ct::TCP) ? 4 : 0) |
                   ((flags & qoc_ct::UDP) ? 8 : 0));
}

void stats(const char* fmt, int a, int b) {
    if (qoc_statsfp) std::fprintf(qoc_statsfp, fmt, a, b);
}

// Closing steps of a connection type: order its records, merge it with an
// equal type, or give it its internal number.
void close_contype(qoc_ctx& c) {
    state& s = st();
    open_contype& ct = s.ct;
    ct.open = false;
    // skip_close marks types whose records were handled outside this step (the no-ctype path, or
    // an invalid first port range); they get no number and are never merged.
    if (ct.skip_close) return;
    auto& recs = prog(c).contypes;
    // start is clamped so that a start past the table end gives len 0 instead of wrapping.
    const size_t start = std::min(ct.start, recs.size());
    const size_t len = recs.size() - start;
    if (len == 0) return;
    // Sorting puts the records of two equal types in the same order, which cmp_contype needs
    // because it compares them index by index.
    std::stable_sort(recs.begin() + long(start), recs.end(), cmp_contype_rule);
    if (ct.ports > qoc_ct::WIDE_PORTS)
        for (size_t i = start; i < recs.size(); ++i) recs[i].flags |= qoc_ct::WIDE;
    // On this error the type's records are dropped and nothing is mapped.
    if (ct.internal > qoc_ct::MAX_INTERNAL) {
        errf(&c, "too many application types");
        recs.resize(start);
        return;
    }
    // The number stays free when the type turns out to equal an earlier one.
    const uint8_t dir = s.ct_dir[ct.internal];
    s.ct_dir[ct.internal] = 0;
    // The uniqueness flag must be stored before ctmap_add, because the comparator reads it.
    s.ct_unique[ct.internal] = ct.unique;
    // The map is built once. Its comparator keeps a pointer to the record vector and to the
    // uniqueness table, so it always compares the current table. contype_open resets it when it
    // empties the table.
    if (!s.ctmap) {
        const std::vector<qox_contype>* table = &recs;
        const bool* unique = s.ct_unique;
        s.ctmap = std::make_unique<qoc_ctmap>([table, unique](int32_t sa, int32_t la, int32_t sb, int32_t lb) {
            // A type with a body of its own equals only itself.
            const auto& t = *table;
            // When either side has its own body, ranges compare by start offset, so such a type
            // matches only the range it started from.
            if (la > 0 && lb > 0 && (unique[t[size_t(sa)].ctype] || unique[t[size_t(sb)].ctype]))
                return cmp_u(uint64_t(sa), uint64_t(sb));
            return cmp_contype(t, sa, la, sb, lb);
        });
    }
    // A non-null result is an earlier equal type, whose first record is at same->first. The new
    // records are then removed and the policy number maps to that type's number.
    const auto* same = ctmap_add(*s.ctmap, int32_t(start), int32_t(len));
    if (same) {
        const uint16_t existing = recs[size_t(same->first)].ctype;
        recs.resize(start);
        s.ct_unique[ct.internal] = false;
        if (ct.has_policy) {
            stats("compressing qom_ctype %d to equivalent ctype %d (internal)\n", ct.policy, existing);
            if (imap_add(s.ctype_map, ct.policy, existing) != 0) errf(&c, "duplicate or out of order contype definitions");
        }
        return;
    }
    s.ct_dir[ct.internal] = dir;
    if (ct.has_policy) {
        stats("mapping qom_ctype %d to internal ctype %d (internal)\n", ct.policy, ct.internal);
        if (imap_add(s.ctype_map, ct.policy, ct.internal) != 0) errf(&c, "duplicate or out of order contype definitions");
    }
    // A kept type records where its records start and takes the next internal number. ct_nvars is
    // grown so that every type number has a variable count.
    prog(c).ct_first_record[ct.internal] = uint32_t(start);
    c.n_ctypes = uint32_t(ct.internal) + 1;
    if (c.ct_nvars.size() < c.n_ctypes) c.ct_nvars.resize(c.n_ctypes, 0);
}

// ---- conType children ----

void def_var(qoc_ctx& c, const char** atts) {
    // "local" is taken as a synonym for "connection". The checks run in this order: name, scope,
    // prefix, duplicate within the same scope, then uniqueness across all scopes. Each failure
    // reports and stops.
    state& s = st();
    const char* name = attr(atts, "name");
    const char* scope = attr(atts, "scope");
    if (!name || !*name) {
        errf(&c, "missing <name> for var");
        return;
    }
    const bool global = scope && is(scope, "global");
    const bool conn = scope && (is(scope, "connection") || is(scope, "local"));
    if (!global && !conn) {
        errf(&c, "scope=connection|global must be specified for variable %s", name);
        return;
    }
    if (!prefixed(name)) {
        errf(&c, "variable name %s is not of form prefix:name", name);
        return;
    }
    if (global ? smap_find(c.gvars, name) >= 0 : smap_find(c.cvar_index, name) >= 0) {
        errf(&c, "duplicate var definition %s", name);
        return;
    }
    if (var_known(c, name)) {
        errf(&c, "variable %s is not globally unique", name);
        return;
    }
    if (global) {
        // A global variable's index is the number of globals defined before it.
        smap_add(c.gvars, name, int64_t(c.gvars.size()));
        return;
    }
    // A connection variable is numbered within its type. For example, the second one in type 3
    // gets index 1. Its type is marked unique, so close_contype never merges it with another.
    const uint16_t ct = s.ct.internal;
    if (c.ct_nvars.size() <= ct) c.ct_nvars.resize(size_t(ct) + 1, 0);
    smap_add(c.cvar_index, name, c.ct_nvars[ct]++);
    smap_add(c.cvar_ctype, name, ct);
    s.ct.unique = true;
}

}  // namespace


// ---- conType / sslConfig ----

void contype_open(qoc_ctx& c, const char* name, const char** atts) {
    // Handles both conType and sslConfig. An sslConfig starts as inbound TCP with the SSL bit, and
    // interfaces defaults to -1. Each attribute below sets one field; an unknown name is reported
    // but does not stop the loop.
    state& s = st();
    const bool ssl = is(name, "sslConfig");
    qox_contype r;
    r.interfaces = -1;
    if (ssl) r.flags = qoc_ct::SSL | qoc_ct::INBOUND | qoc_ct::TCP;
    bool more = false, has_ctype = false, has_qom = false, has_port = false, icmp = false, has_ip = false;
    int32_t policy = 0, qom_id = 0;
    const char* dport = nullptr;
    const char* tname = nullptr;
    for (const char** a = atts; a && a[0]; a += 2) {
        const char* n = a[0];
        const char* v = a[1];
        if (is(n, "inbound")) {
            // Only the low bit of the number counts, so inbound="2" clears the flag. The same
            // holds for udp and tcp.
            r.flags = (r.flags & ~qoc_ct::INBOUND) | ((intattr(v) & 1) ? qoc_ct::INBOUND : 0);
        } else if (is(n, "more")) {
            more = boolattr(v);
        } else if (is(n, "sslUmKey")) {
            r.flags = (r.flags & ~qoc_ct::UMKEY) | (boolattr(v) ? qoc_ct::UMKEY : 0);
        } else if (is(n, "id")) {
            r.ssl_id = uint32_t(intattr(v));
        } else if (is(n, "interfaces")) {
            r.interfaces = intattr(v);
        } else if (icase(n, "specificIP")) {
            const int rc = parse_exact_ip(v, r.ip);
            if (rc < 0) {
                errf(&c, "mask not allowed, exact ip address is required");
            } else if (rc == 0) {
                errf(&c, "unexpected ip format, expected xx.xx.xx.xx or xx.xx.xx.*");
            } else {
                has_ip = true;
            }
        } else if (is(n, "icmp_type")) {
            icmp = true;
            // The low 16 bits of flags are replaced with the ICMP type, and the ICMP bit is set.
            r.flags = (r.flags & 0xFFFF0000u) | qoc_ct::ICMP | (uint32_t(intattr(v)) & 0xFFFF);
        } else if (is(n, "ctype")) {
            has_ctype = true;
            policy = intattr(v);
        } else if (is(n, "qom_id")) {
            has_qom = true;
            qom_id = intattr(v);
        } else if (is(n, "name")) {
            tname = v;
            addstr_nt(c.strpool, v);
            // Only the exact, case-sensitive name "http hbx" sets the HBX bit.
            if (is(v, "http hbx")) r.flags |= qoc_ct::HBX;
        } else if (is(n, "udp")) {
            r.flags = (r.flags & ~qoc_ct::UDP) | ((intattr(v) & 1) ? qoc_ct::UDP : 0);
        } else if (is(n, "tcp")) {
            r.flags = (r.flags & ~qoc_ct::TCP) | ((intattr(v) & 1) ? qoc_ct::TCP : 0);
        } else if (is(n, "dynamic_port")) {
            dport = v;
        } else if (is(n, "port")) {
            has_port = true;
            if (!parse_port_range(v, r.port_low, r.port_high)) {
                errf(&c, "error parsing port/port range");
                // A failed parse leaves the empty range 1..0, so the invalid range check below
                // reports it as well.
                r.port_low = 1;
                r.port_high = 0;
            }
        } else {
            errf(&c, "unrecognised attribute");
        }
    }
    // The name is used here when given, otherwise the ctype number; contype_child_end resets it.
    erfu.apptype = tname ? std::string(tname) : std::to_string(policy);

    // The type this element belongs to: the open one (after "more") or a new one.
    const bool continuing = s.ct.open;
    // A new type takes the next internal number, capped at 0xFFFF, and its records start at the
    // current end of the table. A "more" on the previous element sends later elements to that same
    // open type instead.
    if (!continuing) {
        s.ct = open_contype{};
        s.ct.open = true;
        s.ct.ssl = ssl;
        s.ct.has_policy = has_ctype;
        s.ct.policy = policy;
        s.ct.internal = uint16_t(std::min<uint32_t>(c.n_ctypes, 0xFFFF));
        s.ct.start = prog(c).contypes.size();
    }
    open_contype& ct = s.ct;
    // A plain conType without ctype that opens a new type takes the no-ctype path below.
    const bool noctype = !ssl && !has_ctype && !continuing;

    // Checks, in order.
    const uint8_t known = s.ct_dir[std::min<uint16_t>(ct.internal, 255)];
    if ((known & 2) && ((known & 1) != ((r.flags & qoc_ct::INBOUND) ? 1 : 0)))
        errf(&c, "not all conType with same ctype are in the same direction");
    if (dport) {
        auto it = s.dport_type.find(dport);
        if (it != s.dport_type.end() && it->second != ct.internal) errf(&c, "duplicate dynamic port definition");
        if (!has_qom) errf(&c, "dynamic port but no dport_id defined");
    }
    if (has_port && ((!(r.flags & (qoc_ct::TCP | qoc_ct::UDP))) || icmp)) errf(&c, "tcp or udp required for port range");
    if (!icmp && (!has_port || r.port_high < r.port_low)) errf(&c, "invalid port range");
    if (ssl) {
        if (has_ip && r.port_low != r.port_high) errf(&c, "port range not supported for ssl config with specificip");
        if (r.ssl_id == 0) errf(&c, "ssl config id cannot be 0");
        if (has_ctype) errf(&c, "ssl config ctype should not be specified");
    }
    ct.more = more;
    // An element with an invalid range adds no record. If it opened a no-ctype type, that type is
    // also never closed.
    if (!icmp && (!has_port || r.port_high < r.port_low)) {
        if (noctype) ct.skip_close = true;
        return;
    }

    auto& recs = prog(c).contypes;
    if (noctype) {
        // The no-ctype path needs an earlier record to copy from, unless the table has already
        // been emptied once.
        if (recs.empty() && !s.noctype_emptied) {
            errf(&c, "no ctype specified");
            ct.skip_close = true;
            return;
        }
        // On first use, the table's first record becomes the template and the table is emptied.
        // The map is dropped because its ranges point into the old table.
        if (!s.noctype_emptied) {
            s.noctype_first = recs.empty() ? qox_contype{} : recs[0];
            recs.clear();
            // The old first-record indexes point into the emptied table.
            std::fill(std::begin(prog(c).ct_first_record), std::end(prog(c).ct_first_record), 0u);
            s.ctmap.reset();
            s.noctype_emptied = true;
        }
        // Every no-ctype record copies the template's type, HBX bit and init code starts. It is
        // added directly and is never merged or numbered.
        r.ctype = s.noctype_first.ctype;
        r.flags = (r.flags & ~qoc_ct::HBX) | (s.noctype_first.flags & qoc_ct::HBX);
        r.fwd_init = s.noctype_first.fwd_init;
        r.bwd_init = s.noctype_first.bwd_init;
        ct.internal = r.ctype;
        ct.skip_close = true;
        ct.start = recs.size();
        if (icmp) {
            r.port_low = r.port_high = 0;
        }
        add_ctype(recs, r);
        return;
    }

    // Later elements of a continuing type copy the init code starts of its first record.
    r.ctype = ct.internal;
    if (continuing && ct.start < recs.size()) {
        // Every record of a type carries the initialisation code starts.
        r.fwd_init = recs[ct.start].fwd_init;
        r.bwd_init = recs[ct.start].bwd_init;
    }
    uint8_t& dir = s.ct_dir[std::min<uint16_t>(ct.internal, 255)];
    // Direction bits add up over all elements of the type.
    dir = uint8_t(dir | dir_of(r.flags));
    if (icmp) {
        r.port_low = r.port_high = 0;
        add_ctype(recs, r);
    } else if (dport) {
        int32_t number = 0;
        auto it = s.dport_type.find(dport);
        if (it == s.dport_type.end()) {
            // A name that instructions used first keeps the number they got.
            const int64_t ref = smap_find(c.dport_refs, dport);
            number = ref >= 0 ? int32_t(ref) : c.drule_next++;
            smap_add(c.dports, dport, number);
            s.dport_type[dport] = ct.internal;
            prog(c).dports.push_back(uint32_t(qom_id));
            prog(c).dports.push_back(uint32_t(number));
        } else {
            number = int32_t(smap_find(c.dports, dport));
        }
        // The full range 0-65535 is not added as a port record. For example, with range 0-65535,
        // no earlier reference and drule_next 7, only a record for port 7..7 is added, and ports
        // stays unchanged.
        if (!(r.port_low == 0 && r.port_high == 65535)) {
            add_ctype(recs, r);
            ct.ports += uint64_t(r.port_high - r.port_low + 1);
        }
        qox_contype d = r;
        d.port_low = d.port_high = uint32_t(number);
        add_ctype(recs, d);
    } else {
        add_ctype(recs, r);
        // ports counts the width of each range. For example, 80-90 adds 11.
        ct.ports += uint64_t(r.port_high - r.port_low + 1);
    }
}

}  // namespace qoc_pl

// Ranges of different length are ordered by length. Otherwise records are compared pairwise: ICMP
// bit, SSL by position, TCP, UDP, inbound, ports and then the remaining fields. The result is 0
// only when every pair matches. Because of the position test, a range containing an SSL record
// equals only itself.
int cmp_contype(const std::vector<qox_contype>& t, int32_t sa, int32_t la, int32_t sb, int32_t lb) {
    using qoc_pl::cmp_u;
    if (la != lb) return la < lb ? -1 : 1;
    for (int32_t i = 0; i < la; ++i) {
        const qox_contype& a = t[size_t(sa + i)];
        const qox_contype& b = t[size_t(sb + i)];
        int r = cmp_u(a.flags & qoc_ct::ICMP, b.flags & qoc_ct::ICMP);
        if (r) return r;
        // ssl configurations are told apart by where they are.
        if ((a.flags | b.flags) & qoc_ct::SSL) {
            r = cmp_u(uint64_t(sa + i), uint64_t(sb + i));
            if (r) return r;
        }
        for (uint32_t bit : {qoc_ct::TCP, qoc_ct::UDP, qoc_ct::INBOUND}) {
            r = cmp_u(a.flags & bit, b.flags & bit);
            if (r) return r;
        }
        if ((r = cmp_u(a.port_low, b.port_low))) return r;
        if ((r = cmp_u(a.port_high, b.port_high))) return r;
        // Types that differ in anything else the driver reads are not the same
        // type: ICMP type and other flags, interfaces, address, initial code.
        if ((r = cmp_u(qoc_pl::eq_flags(a), qoc_pl::eq_flags(b)))) return r;
        if ((r = cmp_u(uint32_t(a.interfaces), uint32_t(b.interfaces)))) return r;
        if ((r = cmp_u(a.ip, b.ip))) return r;
        if ((r = cmp_u(a.ssl_id, b.ssl_id))) return r;
        if ((r = cmp_u(a.fwd_init, b.fwd_init))) return r;
        if ((r = cmp_u(a.bwd_init, b.bwd_init))) return r;
    }
    return 0;
}

// Filter definitions are ordered by type, then by their ordinal.
bool cmpfltdef(const qox_filter_def& a, const qox_filter_def& b) {
    if (a.ctype != b.ctype) return a.ctype < b.ctype;
    return a.ordinal < b.ordinal;
}

namespace qoc_pl {

namespace {

// f1 selects the backward slot of the type's first record, otherwise the forward one. If the type
// has no record, nothing is done.
void set_init_code(qoc_ctx& c, frame& f) {
    state& s = st();
    auto& recs = prog(c).contypes;
    if (s.ct.start >= recs.size()) return;
    qox_contype& first = recs[s.ct.start];
    uint32_t& slot = f.f1 ? first.bwd_init : first.fwd_init;
    const int32_t earlier = int32_t(slot);
    const int end = int(c.instrs.size());
    // An empty block only gets its note and its terminators, and the slot keeps its earlier value.
    if (end == f.block_start) {
        close_block(c, f, f.f1 ? "empty bwd init code" : "empty fwd init code");
        return;
    }
    // A second piece of init code chains to the first, so all pieces run.
    if (earlier > 0) emit(c, OP_JUMP, earlier);
    close_block(c, f, nullptr);
    slot = uint32_t(f.block_start);
    // Every record of the type carries the starts of its first record.
    for (size_t i = s.ct.start + 1; i < recs.size(); ++i) {
        recs[i].fwd_init = first.fwd_init;
        recs[i].bwd_init = first.bwd_init;
    }
}

}  // namespace

// The element's settings go into the frame on top of the stack. Every child except var, and var
// only with connection scope, marks the type unique so it is never merged.
void contype_child_start(qoc_ctx& c, const char* name, const char** atts) {
    state& s = st();
    frame& f = s.stack.back();
    const char* nm = attr(atts, "name");
    if (is(name, "fwd") || is(name, "bwd")) {
        f.kind = F_CTCODE;
        f.f1 = is(name, "bwd");
        s.ct.unique = true;
        open_block(c, f);
    } else if (is(name, "sub")) {
        f.kind = F_SUB;
        s.ct.unique = true;
        if (!nm || !*nm) {
            errf(&c, "missing <name> for sub");
        } else if (smap_add(c.subs, nm, int64_t(c.instrs.size())) != 0) {
            errf(&c, "duplicate sub definition");
        }
        c.state = ST_CONTEXT;
        ++c.depth;
        open_block(c, f);
    } else if (is(name, "type")) {
        f.kind = F_TYPE;
        s.ct.unique = true;
        auto& nodes = prog(c).type_nodes;
        // The per-type parsing state is reset before any of the type's content is read. A node is
        // added even when the name is missing or already used.
        s.type_order = 0;
        s.dstrings = 0;
        s.loop_start = -1;
        s.run_start = c.instrs.size();
        if (!nm || !*nm) {
            errf(&c, "missing <name> for type");
            nm = "";
        } else if (!prefixed(nm)) {
            errf(&c, "type name %s is not of form prefix:name", nm);
        } else if (smap_add(c.lextypes, nm, int64_t(nodes.size())) != 0) {
            errf(&c, "duplicate type definition %s", nm);
        }
        s.type_name_off = int32_t(addstr_nt(c.strpool, nm));
        grow(nodes) = qox_type_node{55, s.type_name_off};
        c.state = ST_TYPE;
        ++c.depth;
    } else if (is(name, "event")) {
        s.ct.unique = true;
        std::string ev = nm ? nm : "";
        if (ev.empty()) {
            errf(&c, "missing <name> for event");
            ev = "<missing>";
        }
        if (smap_find(c.events, ev.c_str()) >= 0) {
            errf(&c, "duplicate event definition %s", ev.c_str());
        } else {
            // Events are numbered in the order they are defined.
            smap_add(c.events, ev.c_str(), int64_t(c.events.size()));
        }
    } else if (is(name, "var")) {
        def_var(c, atts);
    } else {
        errf(&c, "unrecognised element");
    }
}

// A conType or sslConfig with "more" leaves its type open, so the next such element adds records
// to it. Closing happens only on the last element.
void contype_child_end(qoc_ctx& c, frame& f) {
    state& s = st();
    switch (f.kind) {
    case F_CONTYPE:
        if (!s.ct.more) {
            close_contype(c);
            s.ct.open = false;
        }
        erfu.apptype.reset();
        break;
    case F_CTCODE:
        set_init_code(c, f);
        break;
    case F_SUB:
        close_block(c, f, nullptr);
        break;
    default:
        break;
    }
}

// ---- Per-port analysis ----

namespace {

// n counts the covering records. cnt holds counts by direction (IN, OUT) and kind (tcp, udp, ssl).
// dups lists types met twice in a row.
struct port_counts {
    int n = 0;
    int cnt[2][3] = {};  // [IN, OUT][tcp, udp, ssl]
    std::vector<uint16_t> dups;  // connection types met twice in a row
};

// The check covers ports 0 to 65534; port 65535 is never checked.
constexpr uint32_t LAST_CHECKED_PORT = 65534;

// ICMP records, and records starting above the last checked port, are left out of the analysis.
bool eligible(const qox_contype& r) { return !(r.flags & qoc_ct::ICMP) && r.port_low <= LAST_CHECKED_PORT; }

// A repeat is found only between consecutive records, so the records must arrive in table order.
// SSL records count only when they have no specific address.
void add_record(port_counts& pc, const qox_contype& r, int& prev) {
    if (pc.n > 0 && r.ctype == prev) pc.dups.push_back(r.ctype);
    prev = r.ctype;
    ++pc.n;
    const int d = (r.flags & qoc_ct::INBOUND) ? 0 : 1;
    if (r.flags & qoc_ct::TCP) ++pc.cnt[d][0];
    if (r.flags & qoc_ct::UDP) ++pc.cnt[d][1];
    if ((r.flags & qoc_ct::SSL) && r.ip == 0) ++pc.cnt[d][2];
}

// These are the same conditions under which emit_port writes something, so emit_port is called
// only when it has output.
bool has_messages(const port_counts& pc, bool stats_on) {
    if (!pc.dups.empty() || (pc.n > 1 && stats_on)) return true;
    for (int d = 0; d < 2; ++d)
        if (pc.cnt[d][0] > qoc_ct::MAX_PER_PORT || pc.cnt[d][1] > qoc_ct::MAX_PER_PORT || pc.cnt[d][2] > 1) return true;
    return false;
}

// Messages longer than the buffer are cut off by snprintf. Lines marked true are errors; lines
// marked false are statistics.
void emit_port(const port_counts& pc, uint32_t port, bool stats_on, const qoc_ct_sink& sink) {
    char buf[160];
    for (uint16_t ct : pc.dups) {
        std::snprintf(buf, sizeof buf, "application type %d has duplicate ports or overlapping port ranges for port %d",
                      int(ct), int(port));
        sink({true, buf});
    }
    if (pc.n > 1 && stats_on) {
        static const char* const dirs[2] = {"IN", "OUT"};
        for (int d = 0; d < 2; ++d) {
            std::snprintf(buf, sizeof buf, "port %d %s has ctypes  %d (tcp) %d (udp) %d (ssl)\n", int(port), dirs[d],
                          pc.cnt[d][0], pc.cnt[d][1], pc.cnt[d][2]);
            sink({false, buf});
        }
    }
    for (int d = 0; d < 2; ++d) {
        if (pc.cnt[d][0] > qoc_ct::MAX_PER_PORT || pc.cnt[d][1] > qoc_ct::MAX_PER_PORT) {
            std::snprintf(buf, sizeof buf, "too many application types apply to port %d", int(port));
            sink({true, buf});
        }
        if (pc.cnt[d][2] > 1) {
            std::snprintf(buf, sizeof buf, "ambiguous ssl config, multiple apply to %d", int(port));
            sink({true, buf});
        }
    }
}

}  // namespace
}  // namespace qoc_pl

// Checks every port against every record, which costs 65535 times the record count. The sweep
// below gives the same messages.
void qoc_analyze_contypes_scan(const std::vector<qox_contype>& recs, bool stats_on, const qoc_ct_sink& sink) {
    using namespace qoc_pl;
    for (uint32_t port = 0; port <= LAST_CHECKED_PORT; ++port) {
        port_counts pc;
        int prev = -1;
        for (const qox_contype& r : recs)
            if (eligible(r) && r.port_low <= port && port <= r.port_high) add_record(pc, r, prev);
        if (has_messages(pc, stats_on)) emit_port(pc, port, stats_on, sink);
    }
}

// The port range is split at every point where a record starts or stops covering. Within each
// piece the covering set does not change, so it is counted once and its messages are repeated for
// each port. For example, A 80-90 and B 85-85 give pieces 80-84 {A}, 85 {A,B} and 86-90 {A}.
void qoc_analyze_contypes_sweep(const std::vector<qox_contype>& recs, bool stats_on, const qoc_ct_sink& sink) {
    using namespace qoc_pl;
    // Boundaries where the set of covering records changes: a record enters
    // at its low port and leaves after its high port.
    struct event {
        uint32_t port;
        int32_t rec;  // >= 0 enters, < 0 leaves (~index)
    };
    std::vector<event> ev;
    ev.reserve(recs.size() * 2);
    for (size_t i = 0; i < recs.size(); ++i) {
        const qox_contype& r = recs[i];
        if (!eligible(r) || r.port_high < r.port_low) continue;
        ev.push_back({r.port_low, int32_t(i)});
        // The leave event is at high+1, with high capped at 65534. So a record reaching 65535
        // leaves at 65535, and that piece is skipped.
        ev.push_back({std::min<uint32_t>(r.port_high, LAST_CHECKED_PORT) + 1, ~int32_t(i)});
    }
    std::sort(ev.begin(), ev.end(), [](const event& a, const event& b) { return a.port < b.port; });
    // The ascending index order matches the scan's table order, so repeats in a row are found the
    // same way.
    std::set<int32_t> active;  // in table order, as the per-port scan meets them
    size_t k = 0;
    while (k < ev.size()) {
        const uint32_t from = ev[k].port;
        for (; k < ev.size() && ev[k].port == from; ++k) {
            if (ev[k].rec >= 0)
                active.insert(ev[k].rec);
            else
                active.erase(~ev[k].rec);
        }
        if (from > LAST_CHECKED_PORT || active.empty()) continue;
        // The piece ends at the next boundary, or after 65534 when no boundary is left.
        const uint32_t to = std::min<uint32_t>(k < ev.size() ? ev[k].port : LAST_CHECKED_PORT + 1, LAST_CHECKED_PORT + 1);
        port_counts pc;
        int prev = -1;
        for (int32_t i : active) add_record(pc, recs[size_t(i)], prev);
        if (!has_messages(pc, stats_on)) continue;
        for (uint32_t port = from; port < to; ++port) emit_port(pc, port, stats_on, sink);
    }
}

// Statistics are on only when a stats file is set. Errors go to errf; other lines are written to
// the stats file.
void analyze_contypes(qoc_ctx& c) {
    qoc_analyze_contypes_sweep(c.hdr->program->contypes, qoc_statsfp != nullptr, [&c](const qoc_ct_message& m) {
        if (m.is_error)
            errf(&c, "%s", m.text.c_str());
        else if (qoc_statsfp)
            std::fputs(m.text.c_str(), qoc_statsfp);
    });
}
