// Packet engine: named lists, schedules, packet rules, logging policies and
// interface configurations.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qox/qoc_compile.h"
#include "qox/qoc_payload.h"

namespace {

// Values stored in c.state when a PacketFilter child opens a nested element.
constexpr int ST_ENGINE = 4, ST_RULE = 5, ST_LOGPOL = 7, ST_USERLIST = 9;

// Bits of the 16-bit flags word of a qox_packet_rule.
constexpr uint16_t RF_FLAGS_NOT = 0x8000, RF_ANY_FLAGS = 0x4000, RF_FLAGS_TEST = 0x2000, RF_PROTO_NOT = 0x1000,
                   RF_FRAME_NOT = 0x0800, RF_INCOMING = 0x0400, RF_LOG = 0x0200, RF_TYPE1 = 0x0100,
                   RF_ACTION5 = 0x0080, RF_PCAP = 0x0040, RF_LOG_DATA = 0x0020, RF_LOG_PDU = 0x0010;
// The top three bits of an endpoint's flags negate its IP, MAC and port tests.
constexpr uint32_t EP_IP_NOT = 1u << 31, EP_MAC_NOT = 1u << 30, EP_PORT_NOT = 1u << 29;

// Flag bits of a log policy; LF_SLICES marks a field whose v[] hold packed slices, and LF_ANY
// marks a "*" value.
constexpr uint32_t LP_PDU = 1u << 31, LP_SYSLOG = 1u << 30, LP_IGNORE = 1u << 29, LP_BYPASS = 1u << 28;
constexpr uint32_t LF_SLICES = 1u << 0, LF_ANY = 1u << 1;
// Field 0 holds the protocol and rank r is stored at fields[r + 1], so ranks 0 to 19 plus field 0
// fill all 21 entries.
constexpr int LOG_MAX_FIELDS = 21;
constexpr int LOG_MAX_RANK = 19;
constexpr uint8_t KIND_PROTOCOL = 1;

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// Strips isspace characters from both ends; all-space text becomes empty.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Splits on every comma, with no quoting, and trims each piece. Empty pieces are kept, and empty
// text gives one empty item: "80, ,443" gives {"80", "", "443"}.
std::vector<std::string> split_commas(const char* text) {
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = text; *p; ++p) {
        if (*p == ',') {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += *p;
        }
    }
    out.push_back(trim(cur));
    return out;
}

// Decimal number of the whole text; false when anything else is there.
bool whole_number(const std::string& s, unsigned long& v) {
    // Requiring a leading digit keeps out the sign and leading whitespace that strtoul would
    // accept, so " 8" and "-8" are false, and so is "8x". A value that overflows comes back as
    // ULONG_MAX, which callers range-check.
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    char* end = nullptr;
    v = std::strtoul(s.c_str(), &end, 10);
    return *end == '\0';
}

// ---- Ports ----

bool parse_port(qoc_ctx& c, const std::string& s, uint16_t& out) {
    // Accepts only a whole decimal number from 0 to 65535; "80 " fails here, so callers trim
    // first.
    unsigned long v;
    if (!whole_number(s, v)) {
        errf(&c, "invalid port/port range format");
        return false;
    }
    if (v > 65535) {
        errf(&c, "port out of range 0-65535");
        return false;
    }
    out = uint16_t(v);
    return true;
}

// ---- IP addresses ----

void ipv6_words(const unsigned char* b, uint32_t w[4]) {
    // Reads the 16 address bytes as four big-endian words, with word 0 holding the leading bytes.
    for (int k = 0; k < 4; ++k) w[k] = qox::get_be32(b + 4 * k);
}

bool parse_ipv6(qoc_ctx& c, const std::string& text, uint32_t w[4]) {
    // Text of INET6_ADDRSTRLEN characters or more is rejected before inet_pton is called.
    if (text.size() >= INET6_ADDRSTRLEN) {
        errf(&c, "IPv6 input buffer error");
        return false;
    }
    unsigned char b[16];
    if (inet_pton(AF_INET6, text.c_str(), b) != 1) {
        errf(&c, "IPv6 addr error");
        return false;
    }
    ipv6_words(b, w);
    return true;
}

// Dotted IPv4 with "*" fields; returns the address and the mask implied by
// the wildcards. Stops at the first character after the address.
bool parse_ipv4_addr(qoc_ctx& c, const char*& p, uint32_t& addr, uint32_t& mask) {
    addr = 0;
    mask = 0;
    for (int field = 0; field < 4; ++field) {
        if (field > 0) {
            if (*p != '.') {
                errf(&c, "invalid ip field seperator");
                return false;
            }
            ++p;
        }
        // A "*" field adds 0 to both the address and the mask, so "10.*.*.*" gives address
        // 0x0A000000 and mask 0xFF000000.
        if (*p == '*') {
            ++p;
            addr <<= 8;
            mask <<= 8;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(*p))) {
            errf(&c, "invalid ip field");
            return false;
        }
        unsigned long v = 0;
        // The loop stops once a fourth digit is read, so any field with more than three digits
        // fails, counting leading zeros: "0001" fails.
        int digits = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            v = v * 10 + unsigned(*p - '0');
            ++p;
            if (++digits > 3) break;
        }
        if (v > 255 || digits > 3) {
            errf(&c, "invalid ip - field out of range 1-255");
            return false;
        }
        // Each field is shifted in from the right, so after four fields the first one is the top
        // byte.
        addr = (addr << 8) | uint32_t(v);
        mask = (mask << 8) | 0xFF;
    }
    return true;
}

// Parses one item and appends it to ip_masks or ip_ranges of the rule set, raising the matching
// count in out. Callers set out.masks.first and out.ranges.first. Items containing ':' are IPv6
// and get flag bit 31; all other items are IPv4.
bool parse_ip_item(qoc_ctx& c, const std::string& item, qoc_ip_slices& out) {
    qox_rule_set& rs = *c.hdr->rules;
    // Hex digits are allowed as a first character so that IPv6 items such as "fe80::1" get
    // through.
    if (item.empty() || !(std::isxdigit(static_cast<unsigned char>(item[0])) || item[0] == '*' || item[0] == ':')) {
        errf(&c, "invalid start sequence\n");
        return false;
    }
    // A dash makes an IPv6 range and takes precedence over a slash; otherwise the item is
    // address[/prefix], with the prefix defaulting to 128.
    if (item.find(':') != std::string::npos) {
        qox_ip_entry e;
        e.flags = 1u << 31;
        const size_t dash = item.find('-');
        const size_t slash = item.find('/');
        if (dash != std::string::npos) {
            if (!parse_ipv6(c, trim(item.substr(0, dash)), e.first) || !parse_ipv6(c, trim(item.substr(dash + 1)), e.second))
                return false;
            grow(rs.ip_ranges) = e;
            ++out.ranges.count;
            return true;
        }
        unsigned long prefix = 128;
        if (slash != std::string::npos) {
            if (!whole_number(trim(item.substr(slash + 1)), prefix)) {
                errf(&c, "IPv6 address len error");
                return false;
            }
            // A prefix above 128 is reported, then clamped to 128, and the entry is still added.
            if (prefix > 128) {
                errf(&c, "invalid cidr > 128");
                prefix = 128;
            }
        }
        if (!parse_ipv6(c, trim(item.substr(0, slash)), e.first)) return false;
        for (int k = 0; k < 4; ++k) {
            // Turns the prefix into four word masks. For /40: word 0 is all ones, word 1 is
            // 0xFF000000, and words 2 and 3 are 0.
            const long bits = std::clamp(long(prefix) - 32 * k, 0L, 32L);
            e.second[k] = bits == 0 ? 0 : uint32_t(0xFFFFFFFFull << (32 - bits));
        }
        grow(rs.ip_masks) = e;
        ++out.masks.count;
        return true;
    }

    const char* p = item.c_str();
    qox_ip_entry e;
    uint32_t addr, mask;
    if (!parse_ipv4_addr(c, p, addr, mask)) return false;
    e.first[0] = addr;
    // A bare IPv4 address uses the mask made by its wildcards: "192.168.*.*" gets 0xFFFF0000, a
    // full address gets 0xFFFFFFFF.
    if (*p == '\0') {
        e.second[0] = mask;
    } else if (*p == '/') {
        ++p;
        // A dot after the slash means a dotted mask; its own wildcard mask is discarded, so its
        // "*" fields become zero bits. Otherwise the text after the slash is a prefix length.
        if (std::strchr(p, '.')) {
            uint32_t m, wild;
            if (!parse_ipv4_addr(c, p, m, wild)) return false;
            if (*p) {
                errf(&c, "invalid ip format, cidr/mask expected");
                return false;
            }
            e.second[0] = m;
        } else {
            unsigned long bits;
            if (!whole_number(p, bits)) {
                errf(&c, "invalid ip format, cidr/mask expected");
                return false;
            }
            if (bits > 32) {
                errf(&c, "invalid cidr > 32");
                bits = 32;
            }
            // Prefix to mask: /24 gives 0xFFFFFF00 and /0 gives 0.
            e.second[0] = bits == 0 ? 0 : uint32_t(0xFFFFFFFFull << (32 - bits));
        }
    } else if (*p == '-') {
        ++p;
        uint32_t hi, wild;
        if (!parse_ipv4_addr(c, p, hi, wild)) return false;
        if (*p) {
            errf(&c, "invalid ip format, cidr/mask expected");
            return false;
        }
        e.second[0] = hi;
        grow(rs.ip_ranges) = e;
        ++out.ranges.count;
        return true;
    } else {
        errf(&c, "invalid ip format, cidr/mask expected");
        return false;
    }
    grow(rs.ip_masks) = e;
    ++out.masks.count;
    return true;
}

// ---- Lookups ----

template <class M>
const typename M::mapped_type* find_id(const M& m, int32_t id) {
    // Returns a pointer to the mapped value, or null; the pointer stays valid only until that
    // entry is erased or the map is destroyed.
    auto it = m.find(id);
    return it == m.end() ? nullptr : &it->second;
}

// A policy rule that already lets the agent or manager port through: the
// built-in force-allow rules for that list are then left out.
void check_force_allow(qoc_ctx& c, const qox_packet_rule& r) {
    // Incoming rules are tested against the agent port and all others against the manager port,
    // using the rule's destination ports. Each port is marked only once, and only when its
    // settings word (157 or 158) is nonzero.
    const uint32_t* s = c.hdr->settings;
    const auto& ranges = c.hdr->rules->ports;
    if (r.flags & RF_INCOMING) {
        if (c.agent_port && !c.agent_port_matched && s[157] &&
            ruleFilters3bPortList(&c, ranges, r, r.dst, c.agent_port->c_str()))
            c.agent_port_matched = true;
    } else {
        if (c.manager_port && !c.manager_port_matched && s[158] &&
            ruleFilters3bPortList(&c, ranges, r, r.dst, c.manager_port->c_str()))
            c.manager_port_matched = true;
    }
}

// ---- Endpoints ----

void parse_endpoint(qoc_ctx& c, qox_endpoint& ep, const char** atts) {
    // Reads a SourceInfo or DestInfo element into ep. The IP comes from exactly one of three
    // forms: ip/ipMask, ipFrom/ipTo, or ipListId. MACs and ports come either inline or from a list
    // id. Inline values are appended to the rule-set pools, and list ids must already have been
    // defined.
    const char *ip = nullptr, *mask = nullptr, *from = nullptr, *to = nullptr, *iplist = nullptr;
    const char *mac = nullptr, *maclist = nullptr, *ports = nullptr, *portlist = nullptr;
    for (const char** a = atts; a && a[0]; a += 2) {
        const char* n = a[0];
        const char* v = a[1];
        if (is(n, "ip")) {
            ip = v;
        } else if (is(n, "ipMask")) {
            mask = v;
        } else if (is(n, "ipFrom")) {
            from = v;
        } else if (is(n, "ipTo")) {
            to = v;
        } else if (is(n, "ipListId")) {
            iplist = v;
        } else if (is(n, "ipNot")) {
            if (boolattr(v)) ep.flags |= EP_IP_NOT;
        } else if (is(n, "mac")) {
            mac = v;
        } else if (is(n, "macListId")) {
            maclist = v;
        } else if (is(n, "macNot")) {
            if (boolattr(v)) ep.flags |= EP_MAC_NOT;
        } else if (is(n, "ports")) {
            ports = v;
        } else if (is(n, "portListId")) {
            portlist = v;
        } else if (is(n, "portNot")) {
            if (boolattr(v)) ep.flags |= EP_PORT_NOT;
        } else if (is(n, "ipType") || is(n, "macType") || is(n, "portType")) {
            // informational
        } else {
            errf(&c, "unrecognised attribute");
        }
    }

    // Each form counts once however many of its attributes are given; two or more forms are
    // reported and the IP part is left unset.
    const int forms = (ip || mask ? 1 : 0) + (from || to ? 1 : 0) + (iplist ? 1 : 0);
    if (forms > 1) {
        errf(&c, "multiple ip definitions");
    } else if (iplist) {
        if (const qoc_ip_slices* s = find_id(c.ip_lists, intattr(iplist))) {
            ep.ipmask_first = s->masks.first;
            ep.ipmask_count = s->masks.count;
            ep.iprange_first = s->ranges.first;
            ep.iprange_count = s->ranges.count;
        } else {
            errf(&c, "ip list id not previously defined");
        }
    } else if (ip || mask || from || to) {
        std::string text;
        if (ip || mask) {
            const std::string addr = ip ? ip : "0.0.0.0";
            const bool v6 = addr.find(':') != std::string::npos;
            text = addr + "/" + (mask ? mask : (v6 ? "128" : "255.255.255.255"));
        } else {
            if (!from || !to) errf(&c, "missing ipTo or ipFrom");
            text = std::string(from ? from : "0.0.0.0") + "-" + (to ? to : "0.0.0.0");
        }
        qoc_ip_slices s;
        // first is set to the current pool sizes, so the counts added by parse_ip_item describe
        // just the appended entries; if parsing fails, ep keeps its earlier slices.
        s.masks.first = uint32_t(c.hdr->rules->ip_masks.size());
        s.ranges.first = uint32_t(c.hdr->rules->ip_ranges.size());
        if (parse_ip_item(c, text, s)) {
            ep.ipmask_first = s.masks.first;
            ep.ipmask_count = s.masks.count;
            ep.iprange_first = s.ranges.first;
            ep.iprange_count = s.ranges.count;
        }
    }

    if (mac && maclist) {
        errf(&c, "multiple values");
    } else if (maclist) {
        if (const qoc_slice* s = find_id(c.mac_lists, intattr(maclist))) {
            ep.mac_first = s->first;
            ep.mac_count = s->count;
        } else {
            errf(&c, "mac list id not previously defined");
        }
    } else if (mac) {
        qoc_slice s;
        if (parseMacList(c, mac, s)) {
            ep.mac_first = s.first;
            ep.mac_count = s.count;
        }
    }

    if (ports && portlist) {
        errf(&c, "multiple values");
    } else if (portlist) {
        if (const qoc_slice* s = find_id(c.port_lists, intattr(portlist))) {
            ep.port_first = s->first;
            ep.port_count = s->count;
        } else {
            errf(&c, "port list id not previously defined");
        }
    } else if (ports) {
        qoc_slice s;
        if (parsePortList(c, ports, s)) {
            ep.port_first = s.first;
            ep.port_count = s.count;
        }
    }
}

// ---- Logging policies ----

struct log_kind {
    const char* name;
    uint8_t kind;
};
// Names are compared case-sensitively; the kinds 2 to 16 are the same values as the KIND_
// constants below.
constexpr log_kind log_kinds[] = {
    {"Interface", 2}, {"Direction", 3},   {"Action", 4},      {"FilterID", 5},  {"Status", 6},
    {"Note", 7},      {"Flags", 8},       {"DestIP", 9},      {"SourceIP", 10}, {"DestPort", 11},
    {"SourcePort", 12}, {"DestMAC", 13},  {"SourceMAC", 14},  {"PacketSize", 15}, {"TimeStamp", 16},
};
constexpr uint8_t KIND_INTERFACE = 2, KIND_DIRECTION = 3, KIND_STATUS = 6, KIND_DEST_IP = 9, KIND_SOURCE_IP = 10,
                  KIND_DEST_PORT = 11, KIND_SOURCE_PORT = 12, KIND_DEST_MAC = 13, KIND_SOURCE_MAC = 14;
// Kinds of the three fields that add_closing_fields appends after the user's fields.
constexpr uint8_t KIND_CLOSING[3] = {18, 19, 20};

// Packs first into the top 16 bits and count into the low 16 bits: first 3 with count 2 gives
// 0x00030002.
uint32_t pack_slice(uint32_t first, uint32_t count) { return (first << 16) | (count & 0xFFFF); }

// Parses one Field of the open LoggingPolicy into c.logpol at index rank + 1 and records the rank
// in c.logpol_ranks. ignore="true" drops the field before any other check.
void parse_log_field(qoc_ctx& c, const char** atts) {
    const char *rank = nullptr, *name = nullptr, *from = nullptr, *to = nullptr, *value = nullptr, *mask = nullptr,
               *listid = nullptr;
    bool ignore = false;
    for (const char** a = atts; a && a[0]; a += 2) {
        const char* n = a[0];
        const char* v = a[1];
        if (is(n, "rank")) {
            rank = v;
        } else if (is(n, "name")) {
            name = v;
        } else if (is(n, "ignore")) {
            ignore = boolattr(v) != 0;
        } else if (is(n, "from")) {
            from = v;
        } else if (is(n, "to")) {
            to = v;
        } else if (is(n, "value")) {
            value = v;
        } else if (is(n, "mask")) {
            mask = v;
        } else if (is(n, "listId")) {
            listid = v;
        } else {
            errf(&c, "unrecognised attribute");
        }
    }
    if (ignore) return;
    // A missing rank means rank 0. A rank above 19 ends the process after the error, and a
    // negative rank, read as unsigned, does too.
    const uint32_t r = rank ? uint32_t(intattr(rank)) : 0;
    if (r > uint32_t(LOG_MAX_RANK)) {
        errf(&c, "invalid rank");
        std::exit(1);
    }
    if (!name) {
        errf(&c, "Missing log policy field");
        return;
    }
    uint8_t kind = 0;
    for (const log_kind& k : log_kinds) {
        if (is(k.name, name)) kind = k.kind;
    }
    if (!kind) {
        errf(&c, "unknown log policy field name");
        return;
    }
    // from/to cannot be mixed with value, mask or listId, and listId cannot be mixed with value or
    // mask; value together with mask is allowed, as the IP form "value/mask".
    if (((from || to) && (value || mask || listid)) || (listid && (value || mask))) {
        errf(&c, "multiple values");
        return;
    }

    qox_log_field f;
    f.rank = uint8_t(r);
    f.kind = kind;
    switch (kind) {
    case KIND_INTERFACE:
    case KIND_DEST_MAC:
    // Interface and MAC fields take either a MAC list id or inline MACs; with neither, the default
    // qoc_slice is packed.
    case KIND_SOURCE_MAC: {
        qoc_slice s;
        if (listid) {
            const qoc_slice* found = find_id(c.mac_lists, intattr(listid));
            if (!found) {
                errf(&c, "mac list id not previously defined");
                return;
            }
            s = *found;
        } else if (value) {
            if (!parseMacList(c, value, s)) return;
        }
        f.flags |= LF_SLICES;
        f.v[0] = pack_slice(s.first, s.count);
        break;
    }
    case KIND_DEST_PORT:
    case KIND_SOURCE_PORT:
        // Without a list or value, a port field is the numeric range from..to, defaulting to
        // 0..65535.
        if (listid || value) {
            qoc_slice s;
            if (listid) {
                const qoc_slice* found = find_id(c.port_lists, intattr(listid));
                if (!found) {
                    errf(&c, "port list id not previously defined");
                    return;
                }
                s = *found;
            } else if (!parsePortList(c, value, s)) {
                return;
            }
            f.flags |= LF_SLICES;
            f.v[0] = pack_slice(s.first, s.count);
        } else {
            f.v[0] = from ? uint32_t(intattr(from)) : 0;
            f.v[1] = to ? uint32_t(intattr(to)) : 65535;
        }
        break;
    case KIND_DEST_IP:
    case KIND_SOURCE_IP: {
        qoc_ip_slices s;
        if (listid) {
            const qoc_ip_slices* found = find_id(c.ip_lists, intattr(listid));
            if (!found) {
                errf(&c, "ip list id not previously defined");
                return;
            }
            s = *found;
        } else {
            std::string text;
            if (value) {
                text = value;
                if (mask) text += std::string("/") + mask;
            } else {
                text = std::string(from ? from : "0.0.0.0") + "-" + (to ? to : "0.0.0.0");
            }
            s.masks.first = uint32_t(c.hdr->rules->ip_masks.size());
            s.ranges.first = uint32_t(c.hdr->rules->ip_ranges.size());
            if (!parse_ip_item(c, text, s)) return;
        }
        // Both the start and the count of each slice must fit 16 bits for pack_slice.
        if (s.masks.first > 65535 || s.masks.count > 65535 || s.ranges.first > 65535 || s.ranges.count > 65535) {
            errf(&c, "max iplist limit for log policy reached");
            return;
        }
        f.flags |= LF_SLICES;
        f.v[0] = pack_slice(s.masks.first, s.masks.count);
        f.v[1] = pack_slice(s.ranges.first, s.ranges.count);
        break;
    }
    // All other kinds take one numeric value or a from..to range. strtoul with base 0 also accepts
    // 0x hex and leading-0 octal, so from="0x10" to="20" gives 16..20. "*" gives the full range
    // 0..0xFFFFFFFF with LF_ANY.
    default:
        if (value) {
            if (is(value, "*")) {
                f.flags |= LF_ANY;
                f.v[0] = 0;
                f.v[1] = 0xFFFFFFFFu;
            } else {
                f.v[0] = f.v[1] = uint32_t(std::strtoul(value, nullptr, 0));
            }
        } else {
            f.v[0] = from ? uint32_t(std::strtoul(from, nullptr, 0)) : 0;
            f.v[1] = to ? uint32_t(std::strtoul(to, nullptr, 0)) : 0xFFFFFFFFu;
            if (f.v[1] < f.v[0]) {
                errf(&c, "%u is smaller then %u", f.v[1], f.v[0]);
                return;
            }
        }
        break;
    }
    qox_log_policy& lp = c.logpol;
    // A repeated rank overwrites the earlier field. nfields covers the highest rank + 2, so ranks
    // 0 and 3 give nfields 5 with ranks 1 and 2 missing, which qoc_close_logging_policy then
    // reports.
    lp.fields[r + 1] = f;
    c.logpol_ranks |= 1u << r;
    lp.nfields = std::max(lp.nfields, r + 2);
}

// Appends the three closing fields; false when they do not fit.
bool add_closing_fields(qoc_ctx& c, qox_log_policy& lp) {
    // Ignore and bypass policies get no closing fields and always succeed.
    if (lp.flags & (LP_IGNORE | LP_BYPASS)) return true;
    if (lp.nfields + 3 > uint32_t(LOG_MAX_FIELDS)) {
        errf(&c, "MAX FIELD LIMIT");
        return false;
    }
    // The closing fields continue the rank sequence: with nfields 4 they go to indexes 4, 5 and 6
    // with ranks 3, 4 and 5, leaving nfields 7.
    for (uint8_t k : KIND_CLOSING) {
        qox_log_field& f = lp.fields[lp.nfields];
        f = qox_log_field{};
        f.rank = uint8_t(lp.nfields - 1);
        f.kind = k;
        ++lp.nfields;
    }
    return true;
}

// A fresh policy has memory all ones, syslog on, and one field: the protocol field at index 0.
void new_log_policy(qox_log_policy& lp) {
    lp = qox_log_policy{};
    lp.memory = 0xFFFFFFFFu;
    lp.flags = LP_SYSLOG;
    lp.fields[0].kind = KIND_PROTOCOL;
    lp.nfields = 1;
}

// In v[1] of the protocol field, bits 8 to 15 hold the protocol with bit 0 marking it set, and
// bits 16 to 31 hold the frame type with bit 1 marking it set; -1 leaves that part alone. Protocol
// 6 gives 0x0601, and then frame 0x0800 gives 0x08000603.
void set_log_protocol(qox_log_policy& lp, int proto, int frame) {
    uint32_t& w = lp.fields[0].v[1];
    if (proto >= 0) w = (w & ~0xFF01u) | (uint32_t(proto) << 8) | 1u;
    if (frame >= 0) w = (w & 0x0000FFFFu) | (uint32_t(frame) << 16) | 2u;
}

// ---- Preset logging policies ----

struct preset_row {
    uint16_t priority;
    int16_t proto;      // -1 any
    int32_t direction;  // -1 none
    bool has_codes;
    int32_t lo, hi;
    uint32_t options;
};
// Rows whose options are OPT_EMPTY (indexes 7 and 15) are never added.
constexpr uint32_t OPT_EMPTY = 256;
constexpr preset_row preset_logpolicy[29] = {
    {1, -1, -1, false, 0, 0, 8},   {2, 1, 0, false, 0, 0, 8},     {3, 6, 0, false, 0, 0, 8},
    {4, 17, 0, false, 0, 0, 8},    {5, 1, 2, false, 0, 0, 8},     {6, 6, 2, false, 0, 0, 8},
    {7, 17, 2, false, 0, 0, 8},    {0, -1, -1, false, 0, 0, OPT_EMPTY},
    {1, -1, -1, false, 0, 0, 28},  {2, 1, 0, false, 0, 0, 28},    {3, 6, 0, false, 0, 0, 28},
    {4, 17, 0, false, 0, 0, 28},   {5, 1, 2, false, 0, 0, 28},    {6, 6, 2, false, 0, 0, 28},
    {7, 17, 2, false, 0, 0, 28},   {0, -1, -1, false, 0, 0, OPT_EMPTY},
    {10, -1, -1, true, 100, 100, 2}, {10, -1, -1, true, 101, 103, 2}, {10, -1, -1, true, 121, 123, 2},
    {10, -1, -1, true, 105, 119, 2}, {10, -1, -1, true, 126, 134, 2}, {10, -1, -1, true, -207, -200, 2},
    {10, -1, -1, true, -314, -300, 2}, {10, -1, -1, true, -508, -500, 2}, {10, -1, -1, true, -714, -700, 2},
    {10, -1, -1, true, -806, -801, 2}, {10, -1, -1, true, 137, 139, 2}, {10, -1, -1, true, 139, 139, 2},
    {10, -1, -1, true, 100, 139, 2},
};

// Row options as policy flags: 2 ignore, 4 PDU logging, 8 syslog.
uint32_t options_flags(uint32_t options) {
    // Other option bits are ignored, so 28 (16 + 8 + 4) gives LP_PDU | LP_SYSLOG.
    uint32_t f = 0;
    if (options & 2) f |= LP_IGNORE;
    if (options & 4) f |= LP_PDU;
    if (options & 8) f |= LP_SYSLOG;
    return f;
}

// Builds a preset policy: id, priority, and flags taken from the row, which replace the default
// syslog flag. It then adds a protocol when proto >= 0, a Direction field and a Status range as
// the row asks, and the closing fields. The policy is dropped when the closing fields do not fit.
void add_preset(qoc_ctx& c, uint16_t id, const preset_row& row) {
    qox_log_policy lp;
    new_log_policy(lp);
    lp.id = id;
    lp.priority = row.priority;
    lp.flags = options_flags(row.options);
    if (row.proto >= 0) set_log_protocol(lp, row.proto, -1);
    // Past 21 fields a field is reported and dropped; each field's rank is its index minus 1.
    auto add_field = [&](uint8_t kind, uint32_t a, uint32_t b) {
        if (lp.nfields >= uint32_t(LOG_MAX_FIELDS)) {
            errf(&c, "MAX FIELD LIMIT");
            return;
        }
        qox_log_field& f = lp.fields[lp.nfields];
        f.rank = uint8_t(lp.nfields - 1);
        f.kind = kind;
        f.v[0] = a;
        f.v[1] = b;
        ++lp.nfields;
    };
    if (row.direction >= 0) add_field(KIND_DIRECTION, uint32_t(row.direction), uint32_t(row.direction));
    if (row.has_codes) add_field(KIND_STATUS, uint32_t(row.lo), uint32_t(row.hi));
    if (!add_closing_fields(c, lp)) return;
    c.hdr->log_policies.push_back(lp);
}

}  // namespace

// ---- List parsers ----

bool parsePortList(qoc_ctx& c, const char* text, qoc_slice& out) {
    // Parses "port" or "low-high" items into the rule set's port ranges: "80,1000-2000" appends
    // {80,80} and {1000,2000}. Any bad item, including "2000-1000", removes every range this call
    // appended and returns false, leaving out unchanged.
    auto& ports = c.hdr->rules->ports;
    const size_t first = ports.size();
    for (const std::string& item : split_commas(text)) {
        qox_port_range r;
        const size_t dash = item.find('-');
        if (dash == std::string::npos) {
            if (!parse_port(c, item, r.low)) goto fail;
            r.high = r.low;
        } else {
            if (!parse_port(c, trim(item.substr(0, dash)), r.low) || !parse_port(c, trim(item.substr(dash + 1)), r.high))
                goto fail;
            if (r.high < r.low) {
                errf(&c, "invalid port/port range format");
                goto fail;
            }
        }
        grow(ports) = r;
    }
    out.first = uint32_t(first);
    out.count = uint32_t(ports.size() - first);
    return true;
fail:
    ports.resize(first);
    return false;
}

bool parseMacList(qoc_ctx& c, const char* text, qoc_slice& out) {
    // Each item is a run of hex bytes separated by ':', from 1 to 7 bytes: "00:1a:2b" gives 3
    // bytes. Any error removes every entry this call appended.
    auto& macs = c.hdr->rules->macs;
    const size_t first = macs.size();
    for (const std::string& item : split_commas(text)) {
        qox_mac_entry m;
        const char* p = item.c_str();
        while (*p) {
            // The length is checked before each byte is read, so an eighth byte fails the item.
            if (m.len >= 7) {
                errf(&c, "mac address too long");
                macs.resize(first);
                return false;
            }
            char* end = nullptr;
            if (!std::isxdigit(static_cast<unsigned char>(*p))) {
                errf(&c, "invalid mac address");
                macs.resize(first);
                return false;
            }
            const unsigned long v = std::strtoul(p, &end, 16);
            if (v > 255) {
                errf(&c, "invalid mac address");
                macs.resize(first);
                return false;
            }
            m.addr[m.len++] = uint8_t(v);
            p = end;
            // A trailing ':' fails, and so does any separator other than ':'.
            if (*p == ':') {
                ++p;
                if (!*p) {
                    errf(&c, "invalid mac address");
                    macs.resize(first);
                    return false;
                }
            } else if (*p) {
                errf(&c, "invalid mac seperator");
                macs.resize(first);
                return false;
            }
        }
        if (m.len == 0) {
            errf(&c, "invalid mac address");
            macs.resize(first);
            return false;
        }
        grow(macs) = m;
    }
    out.first = uint32_t(first);
    out.count = uint32_t(macs.size() - first);
    return true;
}

// Any mix of IPv4 and IPv6 items is accepted, since parse_ip_item handles both. The first bad item
// truncates both pools back to their starting sizes and zeroes both counts.
bool parseIpv4List(qoc_ctx& c, const char* text, qoc_ip_slices& out) {
    qox_rule_set& rs = *c.hdr->rules;
    out = qoc_ip_slices{};
    out.masks.first = uint32_t(rs.ip_masks.size());
    out.ranges.first = uint32_t(rs.ip_ranges.size());
    for (const std::string& item : split_commas(text)) {
        if (!parse_ip_item(c, item, out)) {
            rs.ip_masks.resize(out.masks.first);
            rs.ip_ranges.resize(out.ranges.first);
            out.masks.count = out.ranges.count = 0;
            return false;
        }
    }
    return true;
}

// Decodes UTF-8 into 4-byte big-endian code points: "é" (C3 A9) becomes 00 00 00 E9. It rejects
// bad lead bytes, truncated or malformed continuation bytes, overlong forms, values above 0x10FFFF
// and surrogates. out is cleared first, so it holds a partial result after a failure.
bool qoc_utf8_to_utf32be(const std::string& in, std::vector<uint8_t>& out) {
    out.clear();
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    for (size_t i = 0; i < n;) {
        const unsigned char b = s[i];
        uint32_t cp;
        size_t len;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            len = 4;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Minimum code point for each sequence length; C0 80 decodes to 0, which is below 0x80, so
        // it fails.
        static constexpr uint32_t min_cp[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_cp[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        uint8_t be[4];
        qox::put_be32(be, cp);
        out.insert(out.end(), be, be + 4);
        i += len;
    }
    return true;
}

// Appends one process entry per name, with the name's UTF-32BE bytes stored in the rule-set string
// pool; an empty name gets offset 0 and length 0. A bad name is reported and skipped while the
// rest are still added, and out counts only the added entries. A false result makes
// parse_named_list leave the list unregistered.
bool parseProcessList(qoc_ctx& c, const char* text, qoc_slice& out) {
    qox_rule_set& rs = *c.hdr->rules;
    out.first = uint32_t(rs.processes.size());
    std::vector<uint8_t> wide;
    bool ok = true;
    for (const std::string& name : split_commas(text)) {
        if (!qoc_utf8_to_utf32be(name, wide)) {
            // A skipped name would widen the rule to every other program.
            errf(&c, "Process [%s] convert to byte array failed", name.c_str());
            ok = false;
            continue;
        }
        qox_process_entry& e = grow(rs.processes);
        e.name_off = wide.empty() ? 0 : addpktstrn(rs, wide.data(), wide.size());
        e.name_len = uint32_t(wide.size());
    }
    out.count = uint32_t(rs.processes.size() - out.first);
    return ok;
}

// Orders rules by descending priority, then by descending action.
bool cmp_pfrule(const qox_packet_rule& a, const qox_packet_rule& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.action > b.action;
}

// Orders log policies by descending priority.
bool cmp_logrule(const qox_log_policy& a, const qox_log_policy& b) { return a.priority > b.priority; }

// ---- Children of PacketEngine ----

namespace {

const char* find_attr(const char** atts, const char* key) {
    // Returns the value of the first attribute named key, or null when there is none.
    for (const char** a = atts; a && a[0]; a += 2)
        if (is(a[0], key)) return a[1];
    return nullptr;
}

// Every attribute outside `known` is an error.
void check_attrs(qoc_ctx& c, const char** atts, std::initializer_list<const char*> known) {
    // Each unknown attribute raises its own error, and checking goes on.
    for (const char** a = atts; a && a[0]; a += 2) {
        bool ok = false;
        for (const char* k : known) ok = ok || is(a[0], k);
        if (!ok) errf(&c, "unrecognised attribute");
    }
}

enum class list_kind { program, mac, ip, port };

// ProgramList, MacList, IpList and PortList: one named list each, by id.
void parse_named_list(qoc_ctx& c, list_kind kind, const char** atts) {
    // A ProgramList while isAdvFWEnabled is off ends the process.
    if (kind == list_kind::program && !isAdvFWEnabled) {
        std::fputs("Application Firewall not enabled, should not have ProgramList in the rule\n", stderr);
        std::exit(1);
    }
    check_attrs(c, atts, {"id", "items"});
    const char* id = find_attr(atts, "id");
    const char* items = find_attr(atts, "items");
    if (!id) {
        errf(&c, "missing id attribute");
        return;
    }
    if (!items) {
        errf(&c, "missing items attribute");
        return;
    }
    // A list whose items fail to parse is not registered. A repeated id replaces the earlier
    // mapping, while the earlier entries stay in the pools.
    const int32_t key = intattr(id);
    if (kind == list_kind::ip) {
        qoc_ip_slices s;
        if (parseIpv4List(c, items, s)) c.ip_lists[key] = s;
    } else {
        qoc_slice s;
        if (kind == list_kind::program && parseProcessList(c, items, s)) c.program_lists[key] = s;
        if (kind == list_kind::mac && parseMacList(c, items, s)) c.mac_lists[key] = s;
        if (kind == list_kind::port && parsePortList(c, items, s)) c.port_lists[key] = s;
    }
}

// UserList: opens the list its User children fill (state 9).
void open_user_list(qoc_ctx& c, const char** atts) {
    if (!isAdvFWEnabled) {
        std::fputs("User-based Firewall not enabled, should not have UserList in the rule\n", stderr);
        std::exit(1);
    }
    check_attrs(c, atts, {"id"});
    const char* id = find_attr(atts, "id");
    if (!id) errf(&c, "missing id attribute");
    c.user_list_open = true;
    // Without an id, user_list_id is -1: User children are still parsed and stored but added to no
    // list.
    c.user_list_id = id ? intattr(id) : -1;
    // The list starts at the current end of users with count 0, and parseUserList adds 1 for each
    // User child.
    if (c.user_list_id >= 0) c.user_lists[c.user_list_id] = qoc_slice{uint32_t(c.hdr->rules->users.size()), 0};
    c.state = ST_USERLIST;
}

// Schedule: a 168-bit hour-of-week bitmap; an all-ones one is no schedule.
void parse_schedule(qoc_ctx& c, const char** atts) {
    const char* id = nullptr;
    const char* bits = nullptr;
    for (const char** a = atts; a && a[0]; a += 2) {
        if (is(a[0], "id")) {
            id = a[1];
        } else if (is(a[0], "hourOfWeek")) {
            bits = a[1];
        } else if (!is(a[0], "name")) {
            errf(&c, "unrecognised schedule attribute");
        }
    }
    if (!id) {
        errf(&c, "missing id attribute");
        return;
    }
    qox_schedule sch;
    int ones = 0;
    // The bitmap must be exactly 168 characters of '0' or '1'. Character h sets bit h%8 of byte
    // h/8, so character 9 sets bit 1 of hours[1].
    const size_t n = bits ? std::strlen(bits) : 0;
    if (n < 168) {
        errf(&c, "bitmap attribute too short");
        return;
    }
    if (n > 168) {
        errf(&c, "bitmap schedule too long");
        return;
    }
    for (size_t h = 0; h < 168; ++h) {
        if (bits[h] == '1') {
            sch.hours[h / 8] |= uint8_t(1u << (h % 8));
            ++ones;
        } else if (bits[h] != '0') {
            errf(&c, "invalid bit in bitmap");
            return;
        }
    }
    // An all-zero bitmap is reported. Both all-zero and all-ones map the id to index 0 without
    // storing a schedule; any other bitmap is appended and the id maps to its position.
    if (ones == 0) errf(&c, "schedule makes filter null");
    uint32_t index = 0;
    if (ones != 0 && ones != 168) {
        auto& scheds = c.hdr->rules->schedules;
        index = uint32_t(scheds.size());
        grow(scheds) = sch;
    }
    c.schedules[intattr(id)] = index;
}

// LoggingPolicy: opens the policy its children complete (state 7).
void open_logging_policy(qoc_ctx& c, const char** atts) {
    // Starts a fresh policy and clears the rank mask, so fields of an earlier policy do not carry
    // over.
    new_log_policy(c.logpol);
    c.logpol_ranks = 0;
    c.logpol_open = true;
    c.state = ST_LOGPOL;
    qox_log_policy& lp = c.logpol;
    for (const char** a = atts; a && a[0]; a += 2) {
        const char* n = a[0];
        const char* v = a[1];
        if (is(n, "id")) {
            lp.id = uint16_t(intattr(v));
        } else if (is(n, "priority")) {
            lp.priority = uint16_t(intattr(v));
        } else if (is(n, "memory")) {
            // The memory value is divided by 48 with integer division: 960 gives 20, which is
            // reported as too low, while 1008 gives 21 and passes.
            lp.memory = uint32_t(intattr(v)) / 48;
            if (lp.memory <= 20) errf(&c, "memory is set too low");
        } else if (is(n, "pdu")) {
            lp.pdu_count = uint32_t(intattr(v));
            // A nonzero pdu count sets LP_PDU; pdu="0" does not clear it.
            if (lp.pdu_count) lp.flags |= LP_PDU;
        } else if (is(n, "syslog")) {
            lp.flags = boolattr(v) ? (lp.flags | LP_SYSLOG) : (lp.flags & ~LP_SYSLOG);
        } else if (is(n, "bypass")) {
            lp.flags = boolattr(v) ? (lp.flags | LP_BYPASS) : (lp.flags & ~LP_BYPASS);
        } else if (is(n, "ignore")) {
            lp.flags = boolattr(v) ? (lp.flags | LP_IGNORE) : (lp.flags & ~LP_IGNORE);
        } else if (is(n, "name")) {
            // informational
        } else if (is(n, "protocol")) {
            // The protocol must be 0 to 255 and the frame type 0 to 65535; an out-of-range value
            // is reported and leaves field 0 unchanged.
            const uint32_t p = uint32_t(intattr(v));
            if (p > 255) {
                errf(&c, "invalid protocol");
            } else {
                set_log_protocol(lp, int(p), -1);
            }
        } else if (is(n, "frameType")) {
            const uint32_t f = uint32_t(intattr(v));
            if (f > 65535) {
                errf(&c, "invalid frametype");
            } else {
                set_log_protocol(lp, -1, int(f));
            }
        } else {
            errf(&c, "unrecognised attribute");
        }
    }
}

// PacketFilter: opens the packet rule its children complete (state 5).
void open_packet_rule(qoc_ctx& c, const char** atts) {
    // Each rule starts from defaults: all interfaces (-1), logging on, and not dropped.
    qox_packet_rule& r = c.rule;
    r = qox_packet_rule{};
    r.interfaces = -1;
    r.flags = RF_LOG;
    c.rule_open = true;
    c.rule_drop = false;
    c.state = ST_RULE;
    for (const char** a = atts; a && a[0]; a += 2) {
        const char* n = a[0];
        const char* v = a[1];
        if (is(n, "type")) {
            r.type = uint32_t(intattr(v));
            if (r.type == 1) r.flags |= RF_TYPE1;
        } else if (is(n, "id")) {
            r.id = uint32_t(intattr(v));
        } else if (is(n, "interfaces")) {
            r.interfaces = intattr(v);
            if (r.interfaces == 0) errf(&c, "filter defined for 0 interfaces");
        } else if (is(n, "protocol")) {
            // The low byte goes to proto and the next byte to proto2: 0x0611 gives proto 0x11 and
            // proto2 0x06.
            const uint32_t p = uint32_t(intattr(v));
            r.proto = uint16_t(p & 0xFF);
            r.proto2 = uint16_t((p >> 8) & 0xFF);
        } else if (is(n, "protocolNot")) {
            if (boolattr(v)) r.flags |= RF_PROTO_NOT;
        } else if (is(n, "frameType")) {
            r.frame_type = uint32_t(intattr(v));
        } else if (is(n, "frameTypeNot")) {
            if (boolattr(v)) r.flags |= RF_FRAME_NOT;
        } else if (is(n, "priority")) {
            const uint32_t p = uint32_t(intattr(v));
            if (p > 4) {
                errf(&c, "invalid priority");
            } else {
                r.priority = uint16_t(p);
            }
        } else if (is(n, "packetDirection")) {
            if (intattr(v) == 1) {
                r.flags |= RF_INCOMING;
            } else {
                r.flags &= uint16_t(~RF_INCOMING);
            }
        } else if (is(n, "filterAction")) {
            // filterAction values map to internal action codes. Values 0 and 5 both give action 3
            // with priority 4, value 5 also setting RF_ACTION5, and value 1 forces priority 0.
            // Attributes are read in order, so a priority attribute placed after filterAction
            // overrides this priority and one placed before is overridden.
            switch (intattr(v)) {
            case 0: r.action = 3; r.priority = 4; break;
            case 1: r.action = 0; r.priority = 0; break;
            case 2: r.action = 1; break;
            case 3: r.action = 2; break;
            case 4: r.action = 4; break;
            case 5: r.action = 3; r.priority = 4; r.flags |= RF_ACTION5; break;
            default: errf(&c, "invalid packet filter action"); break;
            }
        } else if (is(n, "log_data") || is(n, "logData")) {
            if (boolattr(v)) r.flags |= RF_LOG_DATA;
        } else if (is(n, "log_first_pdu") || is(n, "logPduFirst")) {
            if (boolattr(v)) r.flags |= RF_LOG_PDU;
        } else if (is(n, "log_first_pdu_time_interval") || is(n, "logPduPeriod")) {
            r.pdu_period = uint32_t(intattr(v));
        } else if (is(n, "disableLog")) {
            if (boolattr(v)) {
                r.flags &= uint16_t(~RF_LOG);
            } else {
                r.flags |= RF_LOG;
            }
        } else if (is(n, "scheduleId")) {
            const uint32_t* s = find_id(c.schedules, intattr(v));
            if (!s) {
                errf(&c, "schedule list id not previously defined");
            } else {
                r.schedule = *s;
            }
        } else if (is(n, "name")) {
            // Substrings of the name set flags. The second sets hack_icmp, which the next Flags
            // element reads and then clears.
            if (std::strstr(v, "PCAP HDR")) r.flags |= RF_PCAP;
            if (std::strstr(v, "Allow solicited ICMP replies")) c.hack_icmp = true;
        } else if (is(n, "context") || is(n, "ruleContextId")) {
            // When compiling for a guest, any rule with a context is marked to be dropped when it
            // closes.
            if (qoc_is_guest) {
                c.rule_drop = true;
            } else {
                const int32_t idx = qoc_payload_find_context(c, v);
                if (idx < 0) {
                    errf(&c, "undefined context %s\n", v);
                } else {
                    r.context = uint32_t(idx);
                }
            }
        } else {
            errf(&c, "unrecognised attribute");
        }
    }
}

}  // namespace

void parsePacketFilter(qoc_ctx& c, const char* name, const char** atts) {
    // Dispatches on the element name: IpList matches case-insensitively, all other names exactly.
    if (is(name, "ProgramList")) {
        parse_named_list(c, list_kind::program, atts);
    } else if (is(name, "MacList")) {
        parse_named_list(c, list_kind::mac, atts);
    } else if (strcasecmp(name, "IpList") == 0) {
        parse_named_list(c, list_kind::ip, atts);
    } else if (is(name, "PortList")) {
        parse_named_list(c, list_kind::port, atts);
    } else if (is(name, "UserList")) {
        open_user_list(c, atts);
    } else if (is(name, "Schedule")) {
        parse_schedule(c, atts);
    } else if (is(name, "LoggingPolicy")) {
        open_logging_policy(c, atts);
    } else if (is(name, "PacketFilter")) {
        open_packet_rule(c, atts);
    } else {
        errf(&c, "unrecognised element");
    }
}

// ---- Children of PacketFilter ----

void parsePacketRule(qoc_ctx& c, const char* name, const char** atts) {
    // Children of an open PacketFilter fill in c.rule. ProgramInfo and UserInfo use only the first
    // id of their id list, and that list must already be defined.
    qox_packet_rule& r = c.rule;
    if (is(name, "ProgramInfo")) {
        for (const char** a = atts; a && a[0]; a += 2) {
            if (!is(a[0], "programListId")) {
                errf(&c, "unrecognised attribute");
                continue;
            }
            const int32_t id = getFirstItemFromIdList(a[1]);
            if (id < 0) {
                errf(&c, "process list id not provided in ProcessListsId");
            } else if (const qoc_slice* s = find_id(c.program_lists, id)) {
                r.proc_first = s->first;
                r.proc_count = s->count;
            } else {
                errf(&c, "process list id not previously defined");
            }
        }
    } else if (is(name, "UserInfo")) {
        for (const char** a = atts; a && a[0]; a += 2) {
            const bool local = is(a[0], "localUserListId");
            if (!local && !is(a[0], "remoteUserListId")) {
                errf(&c, "unrecognised attribute");
                continue;
            }
            const int32_t id = getFirstItemFromIdList(a[1]);
            if (id < 0) {
                errf(&c, local ? "user list id not provided in localUserListId"
                               : "user list id not provided in remoteUserListId");
            } else if (const qoc_slice* s = find_id(c.user_lists, id)) {
                (local ? r.luser_first : r.ruser_first) = s->first;
                (local ? r.luser_count : r.ruser_count) = s->count;
            } else {
                errf(&c, "user list id not previously defined");
            }
        }
    } else if (is(name, "Flags")) {
        // Flags sets RF_FLAGS_TEST first. An icmpCode attribute clears it again, and so does a
        // pending hack_icmp, which also zeroes the ICMP type and code.
        r.flags |= RF_FLAGS_TEST;
        for (const char** a = atts; a && a[0]; a += 2) {
            const char* n = a[0];
            const char* v = a[1];
            if (is(n, "not")) {
                if (boolattr(v)) r.flags |= RF_FLAGS_NOT;
            } else if (is(n, "anyFlags")) {
                if (boolattr(v)) r.flags |= RF_ANY_FLAGS;
            } else if (is(n, "tcpFlags")) {
                r.tcp_flags = uint16_t(intattr(v));
            } else if (is(n, "icmpType")) {
                r.icmp_type = uint16_t(intattr(v));
            } else if (is(n, "icmpCode")) {
                r.icmp_code = uint16_t(intattr(v));
                r.flags &= uint16_t(~RF_FLAGS_TEST);
            } else if (!is(n, "type")) {
                errf(&c, "unrecognised attribute");
            }
        }
        if (c.hack_icmp) {
            r.flags &= uint16_t(~RF_FLAGS_TEST);
            r.icmp_type = r.icmp_code = 0;
            c.hack_icmp = false;
        }
    } else if (is(name, "SourceInfo")) {
        parse_endpoint(c, r.src, atts);
    } else if (is(name, "DestInfo")) {
        parse_endpoint(c, r.dst, atts);
    } else {
        errf(&c, "unrecognised element");
    }
}

void qoc_close_packet_rule(qoc_ctx& c) {
    // A close with no open rule does nothing. A dropped rule is discarded without the force-allow
    // check; a kept rule is checked and then appended to the rule set.
    if (!c.rule_open) return;
    c.rule_open = false;
    if (c.rule_drop) return;
    check_force_allow(c, c.rule);
    grow(c.hdr->rules->packet_rules) = c.rule;
}

// ---- Children of UserList ----

void parseUserList(qoc_ctx& c, const char* name, const char** atts) {
    // Parses one User into the rule-set pools and adds 1 to the count of the open user list.
    // Platform 1 reads the sid as hex pairs and platform 2 stores its raw bytes.
    if (!is(name, "User")) {
        errf(&c, "unrecognised element");
        return;
    }
    const char *uname = "", *sid = "";
    int32_t platform = 0;
    for (const char** a = atts; a && a[0]; a += 2) {
        if (is(a[0], "name")) {
            uname = a[1];
        } else if (is(a[0], "sid")) {
            sid = a[1];
        } else if (is(a[0], "platform")) {
            platform = intattr(a[1]);
        } else if (!is(a[0], "type")) {
            errf(&c, "unrecognised attribute");
        }
    }
    if (platform != 1 && platform != 2) {
        errf(&c, "The user name is in not supported platform");
        return;
    }
    if (!*uname || !*sid) {
        errf(&c, "user name and sid must not be empty");
        return;
    }
    std::vector<uint8_t> sidbytes;
    if (platform == 1) {
        const size_t n = std::strlen(sid);
        // Reads the sid two hex characters at a time: "0A1B" gives {0x0A, 0x1B}, while an odd
        // length such as "0A1" fails on its last character.
        for (size_t i = 0; i + 1 < n + 1; i += 2) {
            if (i + 1 >= n || !std::isxdigit(static_cast<unsigned char>(sid[i])) ||
                !std::isxdigit(static_cast<unsigned char>(sid[i + 1]))) {
                errf(&c, "invalid hexadecimal sid");
                return;
            }
            const char pair[3] = {sid[i], sid[i + 1], 0};
            sidbytes.push_back(uint8_t(std::strtoul(pair, nullptr, 16)));
        }
    } else {
        sidbytes.assign(sid, sid + std::strlen(sid));
    }
    qox_rule_set& rs = *c.hdr->rules;
    qox_user_entry e;
    e.name_len = uint32_t(std::strlen(uname));
    e.name_off = addpktstrn(rs, uname, e.name_len);
    e.sid_len = uint32_t(sidbytes.size());
    e.sid_off = addpktstrn(rs, sidbytes.data(), sidbytes.size());
    grow(rs.users) = e;
    if (c.user_list_id >= 0) ++c.user_lists[c.user_list_id].count;
}

// ---- Children of LoggingPolicy ----

void parseLoggingPolicy(qoc_ctx& c, const char* name, const char** atts) {
    if (!is(name, "Field")) {
        errf(&c, "unknown log policy element");
        return;
    }
    parse_log_field(c, atts);
}

void qoc_close_logging_policy(qoc_ctx& c) {
    c.logpol_open = false;
    qox_log_policy& lp = c.logpol;
    bool ok = true;
    // Every rank below nfields - 1 must be present, so nfields 5 needs ranks 0 to 3. Each missing
    // rank is reported, and the policy is then discarded.
    for (uint32_t r = 0; r + 1 < lp.nfields; ++r) {
        if (!(c.logpol_ranks & (1u << r))) {
            errf(&c, "Missing field of rank %d", int(r));
            ok = false;
        }
    }
    if (ok && add_closing_fields(c, lp)) c.hdr->log_policies.push_back(lp);
}

void qoc_add_preset_log_policies(qoc_ctx& c) {
    uint32_t mask = uint32_t(c.log_rules);
    // Bit i of the mask selects preset row i. log_rules -1 means a default that depends on
    // detect-only mode, where 127 selects rows 0 to 6, giving ids 100 to 106.
    if (c.log_rules == -1) mask = c.hdr->settings[qoc_slot::networkDriverGlobalDetectOnlyMode] ? 0x403007Fu : 127u;
    for (int i = 0; i < 29; ++i) {
        if (!(mask & (1u << i)) || preset_logpolicy[i].options == OPT_EMPTY) continue;
        notef(&c, "adding preset log policy %d", i);
        add_preset(c, uint16_t(100 + i), preset_logpolicy[i]);
    }
    // Each nonzero ignore status adds a policy with id 200 + k and priority 100 that ignores
    // exactly that status code.
    for (int k = 0; k < 3; ++k) {
        const int32_t code = c.ignore_status[k];
        if (!code) continue;
        notef(&c, "adding log ignore policy %d: code=%d", k, code);
        add_preset(c, uint16_t(200 + k), preset_row{100, -1, -1, true, code, code, 2});
    }
}

// ---- InterfaceConfig ----

void parseInterfaceConfig(qoc_ctx& c, const char** atts) {
    // Record words 1..11 in file order.
    static const char* const bools[] = {"EnableTCPStatefulInspection", "EnableTCPStatefulLogging",
                                        "EnableUDPStatefulInspection", "EnableUDPStatefulLogging",
                                        "EnableICMPStatefulInspection", "EnableICMPStatefulLogging"};
    static const char* const limits[] = {"IncomingConnectionLimit", "OutgoingConnectionLimit",
                                         "HalfOpenConnectionLimit"};
    static const char* const denies[] = {"DenyFragmentedPackets", "DenyTcpEcnFlags"};
    static const char* const retired[] = {"AllowIncomingActiveFTP",  "AllowOutgoingActiveFTP",
                                          "AllowIncomingPassiveFTP", "AllowOutgoingPassiveFTP",
                                          "SynFloodProtectionThreshold", "AckStormDropConnection",
                                          "AckStormProtectionThreshold"};
    // w[0] holds the word count 11, followed by the booleans in w[1..6], the limits in w[7..9] and
    // the deny flags in w[10..11]. Words not named by an attribute keep their defaults, and
    // retired settings only produce a note.
    qox_interface_config cfg;
    cfg.w[0] = 11;
    int32_t index = -1;
    bool udp_off = false;
    for (const char** a = atts; a && a[0]; a += 2) {
        const char* n = a[0];
        const char* v = a[1];
        bool done = false;
        if (is(n, "interface")) {
            index = intattr(v);
            done = true;
        } else if (is(n, "interfaceName") || is(n, "name") || is(n, "statefulConfiguration") || is(n, "id")) {
            done = true;
        }
        for (int k = 0; !done && k < 6; ++k) {
            if (is(n, bools[k])) {
                cfg.w[1 + k] = boolattr(v) ? 1 : 0;
                // UDP inspection turned off on any interface sets the global udp_stateful_off, but
                // only once the interface index has been accepted.
                if (k == 2 && !boolattr(v)) udp_off = true;
                done = true;
            }
        }
        for (int k = 0; !done && k < 3; ++k) {
            if (is(n, limits[k])) {
                cfg.w[7 + k] = uint32_t(intattr(v));
                done = true;
            }
        }
        for (int k = 0; !done && k < 2; ++k) {
            if (is(n, denies[k])) {
                cfg.w[10 + k] = boolattr(v) ? 1 : 0;
                done = true;
            }
        }
        for (const char* r : retired) {
            if (!done && is(n, r)) {
                notef(&c, "Interface setting is no longer supported '%s'", n);
                done = true;
            }
        }
        if (!done) errf(&c, "unexpected attribute");
    }
    if (index < 0) {
        errf(&c, "no interface id specified");
        return;
    }
    // The index must lie from 0 to QOX_MAX_MICROTABLES - 1; a repeated index replaces the earlier
    // configuration.
    if (index >= qox::QOX_MAX_MICROTABLES) {
        errf(&c, "invalid interface id %d", index);
        return;
    }
    if (udp_off) c.udp_stateful_off = true;
    c.ifcfgs[index] = cfg;
}
