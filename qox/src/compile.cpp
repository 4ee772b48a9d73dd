// Compile driver: defaults, preload, the document parse and the finishing
// steps that turn what was collected into the output records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qox/filter_file.h"
#include "qox/globals.h"
#include "qox/qoc_compile.h"
#include "qox/qoc_payload.h"

// Drives one compile of a filter document into a qox_config_header: it sets up empty records and
// defaults, may take over the program of an earlier compiled file, parses the document, and then
// builds event indexes, patterns, interface configurations, built-in allow rules and bypass
// microtables. One static qoc_ctx holds the parse state; qoc_current points to it while a compile
// runs and each compile resets it. The finishing steps run only when the parse counted no errors,
// and their order matters: interface configurations come before the built-in rules that depend on
// them, instructions are patched before they move into the program, and packet rules are sorted
// before the microtables are built from them.
qoc_ctx* qoc_current = nullptr;

namespace {

// Packet rule flag bits, endpoint negation bits, the two opcodes patched by fix_instructions,
// frame types and IP protocol numbers.
constexpr uint16_t RF_ANY_FLAGS = 0x4000, RF_FLAGS_TEST = 0x2000, RF_FLAGS_NOT = 0x8000, RF_PROTO_NOT = 0x1000,
                   RF_FRAME_NOT = 0x0800, RF_INCOMING = 0x0400, RF_TYPE1 = 0x0100, RF_BUILTIN = 0x0008;
constexpr uint32_t EP_IP_NOT = 1u << 31, EP_MAC_NOT = 1u << 30, EP_PORT_NOT = 1u << 29;
constexpr uint16_t OP_DRULE_ALLOC = 88, OP_DRULE_ADD = 98;
constexpr uint32_t FRAME_IPV4 = 2048, FRAME_ARP = 2054, FRAME_IPV6 = 34525;
constexpr uint16_t PROTO_ICMP = 1, PROTO_TCP = 6, PROTO_UDP = 17;

// Parses a comma-separated list of decimal ports, trimming blanks and tabs around each item. An
// empty item, trailing text or a value above 65535 reports msg, sets ok false and returns the
// ports read so far: "80, 443" gives {80, 443}, while "" or "80," fails, since the loop also reads
// the empty item after the last comma.
std::vector<uint16_t> port_numbers(qoc_ctx& c, const std::string& text, const char* msg, bool& ok) {
    std::vector<uint16_t> out;
    ok = true;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(pos, comma - pos);
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        char* end = nullptr;
        const unsigned long v = item.empty() ? 0 : std::strtoul(item.c_str(), &end, 10);
        if (item.empty() || *end || v > 65535) {
            errf(&c, "%s", msg);
            ok = false;
            return out;
        }
        out.push_back(uint16_t(v));
        pos = comma + 1;
    }
    return out;
}

// ---- Built-in force-allow rules ----

struct builtin {
    bool incoming = false;
    uint32_t frame = FRAME_IPV4;
    uint16_t proto = 0;
    // A port of -1 leaves that endpoint without a port constraint.
    int32_t src_port = -1, dst_port = -1;
    bool any_flags = true;
};

// Appends a single-port range to the shared port list and points the endpoint at it.
void set_port(qoc_ctx& c, qox_endpoint& ep, int32_t port) {
    if (port < 0) return;
    auto& ports = c.hdr->rules->ports;
    ep.port_first = uint32_t(ports.size());
    ep.port_count = 1;
    grow(ports) = qox_port_range{uint16_t(port), uint16_t(port)};
}

// Built-ins are type 1 rules on every interface (-1) with action 2 and priority 4, flagged
// RF_BUILTIN, and are appended to the packet rules.
qox_packet_rule& add_builtin(qoc_ctx& c, const builtin& b) {
    qox_packet_rule r;
    r.type = 1;
    r.interfaces = -1;
    r.action = 2;
    r.priority = 4;
    r.frame_type = b.frame;
    r.proto = b.proto;
    r.flags = uint16_t(RF_TYPE1 | RF_BUILTIN | (b.any_flags ? RF_ANY_FLAGS : 0) | (b.incoming ? RF_INCOMING : 0));
    set_port(c, r.src, b.src_port);
    set_port(c, r.dst, b.dst_port);
    return grow(c.hdr->rules->packet_rules) = r;
}

// The rule and its twin: endpoints swapped, direction reversed.
qox_packet_rule& add_builtin_pair(qoc_ctx& c, const builtin& b) {
    // The twin is added second and is the rule returned.
    add_builtin(c, b);
    builtin t = b;
    t.incoming = !b.incoming;
    std::swap(t.src_port, t.dst_port);
    return add_builtin(c, t);
}

void set_all_bits(uint32_t* set, size_t words) { std::fill(set, set + words, 0xFFFFFFFFu); }

void add_force_allow_rules(qoc_ctx& c, bool default_global_cfg) {
    qox_config_header& h = *c.hdr;
    // With no contypes and no packet rules, the agent is reached by setting every protocol and TCP
    // port bit in the global inbound and outbound microtables instead of adding rules; UDP bits
    // are left alone.
    const bool have_rules = !h.program->contypes.empty() || !h.rules->packet_rules.empty();
    // A missing agent port counts as an error, but the remaining built-ins are still added.
    if (!c.agent_port) {
        errf(&c, "agent port not defined");
    } else if (!have_rules) {
        for (auto* blocks : {&h.inbound, &h.outbound}) {
            qox_microtable& m = (*blocks)[0];
            set_all_bits(m.proto, std::size(m.proto));
            set_all_bits(m.tcp, std::size(m.tcp));
        }
    } else if (!c.agent_port_matched) {
        bool ok;
        for (uint16_t p : port_numbers(c, *c.agent_port, "error in qom port list", ok))
            add_builtin_pair(c, builtin{true, FRAME_IPV4, PROTO_TCP, -1, p});
    }
    // Manager ports get an outgoing TCP pair each, and the twin returned is the incoming
    // direction.
    if (c.manager_port && !c.manager_port_matched) {
        bool ok;
        for (uint16_t p : port_numbers(c, *c.manager_port, "error in qom port list", ok)) {
            qox_packet_rule& twin = add_builtin_pair(c, builtin{false, FRAME_IPV4, PROTO_TCP, -1, p});
            // Replies only: the twin refuses packets that carry SYN.
            twin.tcp_flags = 2;
            twin.flags |= RF_FLAGS_TEST | RF_FLAGS_NOT;
        }
    }
    // ARP is always allowed in both directions.
    add_builtin_pair(c, builtin{false, FRAME_ARP, 0, -1, -1});
    if (c.force_dhcp_dns != 0) {
        const builtin dns{false, FRAME_IPV4, PROTO_UDP, -1, 53};
        // DNS gets both directions only when stateful UDP is off or the global interface
        // configuration was defaulted; otherwise only the outgoing rule is added.
        if (c.udp_stateful_off || default_global_cfg) {
            add_builtin_pair(c, dns);
        } else {
            add_builtin(c, dns);
        }
    }
    if (c.force_dhcp_dns >= 2) {
        // A setting of 2 or more adds DHCP pairs for IPv4 (ports 68 to 67) and IPv6 (546 to 547).
        add_builtin_pair(c, builtin{false, FRAME_IPV4, PROTO_UDP, 68, 67});
        add_builtin_pair(c, builtin{false, FRAME_IPV6, PROTO_UDP, 546, 547});
    }
    if (c.force_icmp) {
        // A single incoming ICMP rule with any_flags cleared, limited to type 3 code 4.
        qox_packet_rule& r = add_builtin(c, builtin{true, FRAME_IPV4, PROTO_ICMP, -1, -1, false});
        r.icmp_type = 3;
        r.icmp_code = 4;
    }
}

// ---- Interface configurations ----

bool build_interface_configs(qoc_ctx& c) {
    // Rebuilds the interface list with one entry per key from 0 to the highest key in ifcfgs; the
    // return value tells whether the global entry had to be defaulted.
    auto& out = c.hdr->rules->interfaces;
    out.clear();
    bool defaulted = false;
    qox_interface_config global;
    if (auto it = c.ifcfgs.find(0); it != c.ifcfgs.end()) {
        global = it->second;
    } else {
        notef(&c, "no global interface config provided, using default");
        global.w[0] = 11;
        defaulted = true;
    }
    // Missing keys in between take a copy of the global entry: with keys 0 and 3, entries 1 and 2
    // are copies of entry 0.
    const int32_t highest = c.ifcfgs.empty() ? 0 : c.ifcfgs.rbegin()->first;
    for (int32_t i = 0; i <= highest; ++i) {
        auto it = c.ifcfgs.find(i);
        grow(out) = (i == 0 || it == c.ifcfgs.end()) ? global : it->second;
    }
    // Strict mode only ever touches the global entry.
    if (c.posture == 1 && out[0].w[1] == 0) {
        notef(&c, "overriding disabled global stateful configuration because of strict mode");
        out[0].w[1] = 1;
        out[0].w[2] = 1;
    }
    return defaulted;
}

// ---- Final instruction walk ----

void fix_instructions(qoc_ctx& c) {
    // Virtual numbers handed out by drule_alloc before the port was defined.
    std::map<int64_t, std::string> virtual_names;
    // Inverts the name-to-number references so each ALLOC operand can be looked up by number; when
    // two names share one number, the first one emplaced is kept.
    for (const auto& [name, num] : c.dport_refs) virtual_names.emplace(num, name);
    int32_t last_alloc = 0;
    for (size_t i = 0; i < c.instrs.size(); ++i) {
        qox_instr& in = c.instrs[i];
        // Instructions taken over from the preload file keep their operands; only those added by
        // this parse are rewritten.
        if (i >= c.preload_instrs) {
            if (in.op == OP_DRULE_ALLOC) {
                auto vn = virtual_names.find(in.a);
                if (vn != virtual_names.end()) {
                    // A negative lookup means the port was never defined; after a note the operand
                    // becomes 0.
                    const int64_t real = smap_find(c.dports, vn->second.c_str());
                    if (real < 0) {
                        notef(&c, "could not map virtual port %d", int(in.a));
                        in.a = 0;
                    } else {
                        in.a = int32_t(real);
                    }
                }
                last_alloc = in.a;
                // ALLOC and ADD instructions of this parse skip the opcode check below.
                continue;
            }
            if (in.op == OP_DRULE_ADD) {
                // Each ADD takes the operand of the nearest ALLOC before it, or 0 when none came
                // first.
                in.a = last_alloc;
                continue;
            }
        }
        // Every other instruction needs its opcode enabled in opcheck; an opcode past the end of
        // the table is an error too.
        if (in.op >= sizeof c.opcheck || !c.opcheck[in.op]) {
            errf(&c, "internal consistency error on opcode %d\n", int(in.op));
        }
    }
}

// ---- Event rules ----

void finish_events(qoc_ctx& c) {
    qox_program& prog = *c.hdr->program;
    auto& rules = c.event_rules;
    // Sorts by event number, held in pat_off, then by code; the sort is stable, so equal rules
    // keep their order.
    std::stable_sort(rules.begin(), rules.end(), [](const qox_event_rule& a, const qox_event_rule& b) {
        if (a.pat_off != b.pat_off) return a.pat_off < b.pat_off;
        return a.code < b.code;
    });
    const size_t nevents = c.events.size();
    prog.event_index.assign(nevents, 0);
    // Names are gathered by index only for the notes below; indexes out of range are skipped.
    std::vector<std::string> names(nevents);
    for (const auto& [name, idx] : c.events)
        if (idx >= 0 && size_t(idx) < nevents) names[size_t(idx)] = name;
    size_t r = 0;
    // event_index[e] becomes the first rule with event number at least e: rules for events 0, 0
    // and 2 give indexes 0, 2, 2, and event 1 is noted as unused.
    for (size_t e = 0; e < nevents; ++e) {
        while (r < rules.size() && rules[r].pat_off < e) ++r;
        prog.event_index[e] = uint32_t(r);
        if ((r >= rules.size() || rules[r].pat_off != e) && qoc_stdout)
            std::fprintf(stderr, "note: event \"%s\" defined but never used\n", names[e].c_str());
    }
    qox_event_rule closing;
    // A closing rule numbered nevents + 1, above every real event, is appended, so the list is
    // never empty.
    closing.pat_off = uint32_t(nevents + 1);
    rules.push_back(closing);
    // The rules move into the program; clear() then leaves the moved-from vector empty for the
    // next compile.
    prog.event_rules = std::move(rules);
    rules.clear();
}

void finish(qoc_ctx& c) {
    qox_config_header& h = *c.hdr;
    qox_program& prog = *h.program;

    finish_events(c);
    qoc_payload_build_patterns(c);
    if (qoc_stdout) std::printf("total subops %d\n", int(c.instrs.size()));

    prog.uriopt = c.uriopt;
    // Pairs are fixed at one pair, (1, 0).
    prog.pairs = {1, 0};

    // Interface configurations come first because the force-allow rules use whether the global
    // entry was defaulted.
    const bool defaulted = build_interface_configs(c);
    override_system_settings(c);
    add_force_allow_rules(c, defaulted);

    // Instructions are patched while still in the context, before they move into the program.
    fix_instructions(c);
    prog.instrs = std::move(c.instrs);
    c.instrs.clear();
    prog.strpool = std::move(c.strpool);
    c.strpool.clear();

    uint64_t flags = 0;
    // Bit 63 marks debug mode, bit 62 filter debugging (only together with debug mode), bit 61
    // debug or profile mode.
    if (h.settings[qoc_slot::debugMode]) {
        flags |= 1ull << 63;
        if (c.filter_debug) flags |= 1ull << 62;
    }
    if (h.settings[qoc_slot::debugMode] || h.settings[qoc_slot::profileMode]) flags |= 1ull << 61;
    prog.flags = flags;

    auto& rules = h.rules->packet_rules;
    // The sort comes before build_microtables, which scans only the leading run of priority 4,
    // action 4 rules in this order.
    std::stable_sort(rules.begin(), rules.end(), cmp_pfrule);
    build_microtables(c);
    std::stable_sort(h.log_policies.begin(), h.log_policies.end(), cmp_logrule);
}

}  // namespace

// Replaces every field with a default-constructed context and then attaches the header.
void qoc_ctx::reset_all(qox_config_header* h) {
    *this = qoc_ctx();
    hdr = h;
}

// ---- Bypass microtables ----

void build_microtables(qoc_ctx& c) {
    // Turns bypass rules into bits of the inbound and outbound microtables: block 0 serves rules
    // for all interfaces, and each interface bit in a rule's mask gets a block of its own.
    qox_config_header& h = *c.hdr;
    const auto& rules = h.rules->packet_rules;
    const auto& ports = h.rules->ports;
    // Hands out block numbers on first use, counting up from ut_count: the first interface seen,
    // say 3, gets block 1 and ut_count becomes 2. Once QOX_MAX_MICROTABLES blocks exist, any
    // further interface falls back to block 0.
    auto block_of = [&](int k) -> uint32_t {
        if (h.ut_index[k] == 0) {
            if (h.ut_count >= uint32_t(qox::QOX_MAX_MICROTABLES)) return 0;
            h.ut_index[k] = h.ut_count++;
        }
        return h.ut_index[k];
    };
    for (const qox_packet_rule& r : rules) {
        // The scan stops at the first rule that is not priority 4 with action 4.
        if (r.priority != 4 || r.action != 4) break;
        // Only unscheduled IPv4 rules without negation flags, TCP flag tests, address or MAC lists
        // and endpoint negations qualify; others are skipped.
        if (r.frame_type != FRAME_IPV4 || r.schedule != 0) continue;
        if (r.flags & (RF_FLAGS_NOT | RF_PROTO_NOT | RF_FRAME_NOT) || r.tcp_flags) continue;
        const qox_endpoint* eps[2] = {&r.src, &r.dst};
        bool lists = false;
        for (const qox_endpoint* ep : eps) {
            if (ep->ipmask_count || ep->iprange_count || ep->mac_count || (ep->flags & (EP_IP_NOT | EP_MAC_NOT | EP_PORT_NOT)))
                lists = true;
        }
        if (lists) continue;
        const bool incoming = (r.flags & RF_INCOMING) != 0;
        // Local is the destination for incoming rules and the source for outgoing ones; a rule
        // with a remote port constraint is skipped.
        const qox_endpoint& local = incoming ? r.dst : r.src;
        const qox_endpoint& remote = incoming ? r.src : r.dst;
        if (remote.port_count) continue;
        auto& blocks = incoming ? h.inbound : h.outbound;

        std::vector<uint32_t> targets;
        if (r.interfaces == -1) {
            targets.push_back(0);
        } else {
            // Bit 0 of the interface mask is not examined.
            for (int k = 1; k < 32; ++k)
                if (uint32_t(r.interfaces) & (1u << k)) targets.push_back(block_of(k));
        }
        if (local.port_count) {
            const bool tcp = r.proto == PROTO_TCP || r.proto2 == PROTO_TCP;
            const bool udp = r.proto == PROTO_UDP || r.proto2 == PROTO_UDP;
            if (!tcp && !udp) {
                errf(&c, "invalid proto for bypass rule");
                continue;
            }
            if (qoc_stdout)
                std::printf("note: bypass rule %d will be handled by micro packet filter as port bypass\n", int(r.id));
            for (uint32_t t : targets) {
                qox_microtable& m = blocks[t];
                for (uint32_t k = 0; k < local.port_count; ++k) {
                    const qox_port_range& pr = ports[local.port_first + k];
                    // Every port in each local range is set, in the TCP table, the UDP table or
                    // both: a range 1000-1002 sets three bits per table.
                    for (uint32_t p = pr.low; p <= pr.high; ++p) {
                        if (tcp) wq_bitarray_set_bit(m.tcp, p);
                        if (udp) wq_bitarray_set_bit(m.udp, p);
                    }
                }
            }
        } else if (r.proto) {
            // Without a local port, the rule bypasses whole protocols by number; a rule with
            // neither a local port nor a protocol sets nothing.
            if (qoc_stdout)
                std::printf("bypass rule %d will be handled by micro packet filter as ip bypass\n", int(r.id));
            for (uint32_t t : targets) {
                qox_microtable& m = blocks[t];
                // Only the low 8 bits of each protocol choose a bit.
                wq_bitarray_set_bit(m.proto, r.proto & 0xFF);
                if (r.proto2) wq_bitarray_set_bit(m.proto, r.proto2 & 0xFF);
            }
        }
    }
    // Each per-interface block also takes all bits of block 0, so global bypasses still apply on
    // interfaces that have their own block.
    for (auto* blocks : {&h.inbound, &h.outbound}) {
        const qox_microtable& b0 = (*blocks)[0];
        for (uint32_t b = 1; b < h.ut_count; ++b) {
            qox_microtable& m = (*blocks)[b];
            for (size_t w = 0; w < std::size(m.proto); ++w) m.proto[w] |= b0.proto[w];
            for (size_t w = 0; w < std::size(m.tcp); ++w) m.tcp[w] |= b0.tcp[w];
            for (size_t w = 0; w < std::size(m.udp); ++w) m.udp[w] |= b0.udp[w];
        }
    }
}

// ---- Preload ----

void preload(qoc_ctx& c, const char* dir) {
    // Without a folder the earlier file lies in the current one, not at "/".
    const std::string path = (dir && *dir) ? std::string(dir) + "/preload.wqf" : std::string("preload.wqf");
    // O_NONBLOCK keeps the open from waiting on a FIFO; the file type is checked right after.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (qoc_stdout) std::printf("can't open preload file - ignored %s\n", path.c_str());
        return;
    }
    // Only a regular file whose length fits the format's 32-bit lengths is
    // read: a pipe or a device put there would hold the compile or fill its
    // memory, an oversized file is no compiled filter file.
    std::vector<unsigned char> buf;
    {
        struct stat st {};
        // The file must be at least the header plus 8 bytes.
        bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= off_t(qox::QOX_HEADER_SIZE + 8) &&
                  uint64_t(st.st_size) <= 0xffffffffu;
        if (ok) {
            buf.resize(size_t(st.st_size));
            size_t got = 0;
            while (got < buf.size()) {
                const ssize_t n = read(fd, buf.data() + got, buf.size() - got);
                // Interrupted reads retry; end of file or an error stops the loop, and the length
                // check below rejects a partial read.
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += size_t(n);
            }
            ok = got == buf.size();
        }
        close(fd);
        if (!ok) {
            if (qoc_stdout) std::fputs("error reading preload file - ignored\n", stderr);
            return;
        }
    }
    using qox::get_be32;
    const uint32_t rev = get_be32(&buf[0]);
    uint32_t ver[4];
    for (int k = 0; k < 4; ++k) ver[k] = get_be32(&buf[8 + 4 * k]);
    const auto& want = qox::QOX_CONFIG_VERSION;
    // The revision and the first three version words must match for the file to be used; a
    // different fourth word is only reported.
    const bool same_release = rev == qox::QOX_CONFIG_REVISION && ver[0] == want[0] && ver[1] == want[1] && ver[2] == want[2];
    if (!same_release || ver[3] != want[3]) {
        if (qoc_stdout)
            std::printf("revision missmatch info=%d.%d.%d.%d:rev=%d expecting=%d.%d.%d.%d:rev=%d\n", int(ver[0]),
                        int(ver[1]), int(ver[2]), int(ver[3]), int(rev), int(want[0]), int(want[1]), int(want[2]),
                        int(want[3]), int(qox::QOX_CONFIG_REVISION));
        if (!same_release) return;
    }
    // The last four bytes must be the plain section mark that qox_write_filters ends each file
    // with.
    const uint32_t trailer = get_be32(&buf[buf.size() - 4]);
    if (trailer != qox::QOX_SECTION_MARK) {
        if (qoc_stdout) std::fprintf(stderr, "bad trailing magic %x, corrupt blob\n", trailer);
        return;
    }
    qox_config_header old;
    // The whole file is decoded into old before anything is taken over, so a rejected file leaves
    // the context unchanged.
    if (qox_read_filters_into(buf.size(), buf.data(), 0, &old) != 0) {
        if (qoc_stdout) std::fputs("corrupted preload file - ignored\n", stderr);
        return;
    }
    const uint32_t mini = get_be32(&buf[qox::hdr::mini_len]);
    if (qoc_stdout) std::printf("config size %d mini size %d\n", int(buf.size()), int(mini));
    // The mini length comes from the header and the word just before it must be the section mark;
    // a length out of range reads as 0 and fails the check, which here ends the process.
    const uint32_t mini_mark = (mini >= 4 && mini <= buf.size()) ? get_be32(&buf[mini - 4]) : 0;
    if (mini_mark != qox::QOX_SECTION_MARK) {
        std::fprintf(stderr, "bad trailing mini magic %x, corrupt blob\n", mini_mark);
        std::exit(1);
    }

    // Take over the earlier program: the arrays are the decoded copies, owned
    // by this compile from here on.
    qox_program& from = *old.program;
    qox_program& to = *c.hdr->program;
    c.instrs = std::move(from.instrs);
    // An empty instruction list is seeded with one op 1 instruction, and preload_instrs marks
    // where this parse's instructions begin for fix_instructions.
    if (c.instrs.empty()) growops(c.instrs).op = 1;
    c.preload_instrs = c.instrs.size();
    to.type_nodes = std::move(from.type_nodes);
    to.regexes = std::move(from.regexes);
    to.class_sets = std::move(from.class_sets);
    to.bmhs = std::move(from.bmhs);
    c.strpool = std::move(from.strpool);
    // An empty pool is set up as a fresh one.
    if (c.strpool.empty()) qox_init_pool(c.strpool);
    std::copy(std::begin(from.ct_first_record), std::end(from.ct_first_record), std::begin(to.ct_first_record));
    to.contypes = std::move(from.contypes);
    // The contype count is taken from the earlier ct_nvars, and is at least 1.
    c.n_ctypes = std::max<uint32_t>(1, uint32_t(from.ct_nvars.size()));
    c.ct_nvars = std::move(from.ct_nvars);
}

// ---- The compile ----

int qoc_compile(const char* dir, BIO* in, qox_config_header& h) {
    // The same static context serves every call; reset_all clears it below.
    static qoc_ctx ctx_storage;
    qoc_ctx& c = ctx_storage;

    // 1. Records.
    qox_free_config(h);
    h.program = std::make_unique<qox_program>();
    h.rules = std::make_unique<qox_rule_set>();
    // Both microtable arrays get the full QOX_MAX_MICROTABLES blocks; ut_count 1 means only block
    // 0 is in use, and a zero ut_index entry means no block yet.
    h.inbound.assign(qox::QOX_MAX_MICROTABLES, qox_microtable{});
    h.outbound.assign(qox::QOX_MAX_MICROTABLES, qox_microtable{});
    h.ut_count = 1;
    std::fill(std::begin(h.ut_index), std::end(h.ut_index), 0u);
    // Filter 0 and schedule 0 are placeholders, so real entries start at index 1.
    h.program->filters.assign(1, qox_filter_def{});
    h.rules->schedules.assign(1, qox_schedule{});  // index 0 means no schedule

    // 2. Defaults.
    qoc_set_setting_defaults(h);

    // 3. Parser context.
    c.reset_all(&h);
    qoc_current = &c;
    isAdvFWEnabled = 0;
    qox_init_pool(h.rules->strpool);
    h.program->log_bands[0] = 0;
    // Band 0 is 0 and bands 1 to 8 start with the top three bits set, with bit 29 cleared again in
    // band 5.
    for (int b = 1; b <= 8; ++b) h.program->log_bands[b] = 0xE0000000u;
    h.program->log_bands[5] &= ~(1u << 29);

    // 4. Instruction checks.
    qoc_optables_setup(&c);

    // 5, 6.
    preload(c, dir);
    // Preloading happens before the parse, so the parse appends to the instructions, string pool
    // and contypes taken over from the earlier file.
    qoc_payload_begin(c);
    qoc_parse_document(c, in);

    // 7. Dynamic ports referenced but never defined.
    for (const auto& [name, num] : c.dport_refs) {
        if (smap_find(c.dports, name.c_str()) < 0)
            notef(&c, "dynamic port %s->%d is referenced but not defined (apptype not applied)", name.c_str(), int(num));
    }

    // 8. Program record: tags in use.
    qox_program& prog = *h.program;
    uint32_t ntags = 0;
    // ntags is one past the highest tag with rules: rules only in tag 2 give 3.
    for (int t = 0; t < qox::QOX_MAX_TAGS; ++t)
        if (!c.rules[t].empty()) ntags = uint32_t(t + 1);
    prog.ntags = ntags;

    // 9, 10.
    qoc_payload_resolve_type_labels(c);
    qoc_payload_finish_contypes(c);
    // The contype arrays cover the larger of the contype count and the ct_nvars length.
    const size_t nct = std::max<size_t>(c.n_ctypes, c.ct_nvars.size());
    c.ct_nvars.resize(nct, 0);
    prog.ct_first_filter.assign(nct, 0);
    prog.ct_nfilters.assign(nct, 0);
    // Filter 0 is skipped; for each contype the first filter seen and the number of filters are
    // recorded, so filters 1 and 4 of contype 2 give first 1, count 2. Filters with a contype out
    // of range are left out.
    for (size_t f = 1; f < prog.filters.size(); ++f) {
        const uint16_t ct = prog.filters[f].ctype;
        if (ct >= nct) continue;
        if (prog.ct_nfilters[ct]++ == 0) prog.ct_first_filter[ct] = uint32_t(f);
    }
    prog.ct_nvars = c.ct_nvars;

    // 11. Finishing, only for a clean parse; it may count errors of its own.
    if (c.errors == 0) finish(c);

    // 12.
    qoc_optables_clear(&c);
    c.hack_icmp = false;
    // The count includes errors raised by the finishing steps.
    const int errors = c.errors;
    qoc_current = nullptr;
    return errors;
}

// Ends the process with status 1 when the compile counted any errors.
void parsefilters(const char* dir, BIO* in, qox_config_header& h) {
    const int errors = qoc_compile(dir, in, h);
    if (errors) {
        if (qoc_stdout) std::fprintf(stderr, "%d errors during parsing\n", errors);
        std::exit(1);
    }
}
