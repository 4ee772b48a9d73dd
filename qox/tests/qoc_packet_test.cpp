// Packet engine: lists, schedules, packet rules, endpoints, bypass
// microtables, logging policies and interface configurations.
#include <gtest/gtest.h>

#include <cstring>

#include "qoc_test_util.h"

using namespace qoctest;

namespace {

// Compiles packet-engine policies through the test helpers and checks the resulting structures:
// IP, port, MAC, program and user lists, schedule bitmaps, packet-rule actions, priorities and
// flag bits, endpoints, bypass microtables, built-in force-allow rules, logging policies and
// interface configurations. Most tests are table driven. Each row is wrapped in engine() or
// policy(), compiled, and checked for its error count, a diagnostic substring and the compiled
// fields. rule_by_id, builtins, port_of and policy_by_id look entries up in the compiled result,
// and flag 0x0008 separates built-in rules from policy rules. One test sets the global
// qoc_is_guest and clears it again. kAdv is the advFwEnabled setting that the program and user
// list tests add.
const std::string kAdv = "<SystemSetting name=\"advFwEnabled\" value=\"true\"/>";

// Only the first word of each entry's address and mask is compared, which holds the whole IPv4
// value. An empty error means the list must compile with no errors.
struct ip_case {
    std::string items;
    std::vector<std::array<uint32_t, 2>> masks;   // IPv4 address, mask
    std::vector<std::array<uint32_t, 2>> ranges;  // IPv4 low, high
    std::string error;                            // expected error text, empty when none
};

TEST(QocLists, IpListTable) {
    const ip_case cases[] = {
        {"10.0.0.0/8", {{0x0A000000, 0xFF000000}}, {}, ""},
        {"10.1.2.3/255.255.0.0", {{0x0A010203, 0xFFFF0000}}, {}, ""},
        {"10.1.2.3", {{0x0A010203, 0xFFFFFFFF}}, {}, ""},
        {"10.0.0.1-10.0.0.9", {}, {{0x0A000001, 0x0A000009}}, ""},
        {"10.*.*.*", {{0x0A000000, 0xFF000000}}, {}, ""},
        {"*.*.*.*", {{0, 0}}, {}, ""},
        {"1.2.3.4/0, 5.6.7.8-5.6.7.9,9.9.9.9/32",
         {{0x01020304, 0}, {0x09090909, 0xFFFFFFFF}},
         {{0x05060708, 0x05060709}},
         ""},
        {"10.0.0.0/33", {{0x0A000000, 0xFFFFFFFF}}, {}, "invalid cidr > 32"},
        {"10.0.0.256", {}, {}, "invalid ip - field out of range 1-255"},
        {"10.0.0", {}, {}, "invalid ip field seperator"},
        {"10.0.x.1", {}, {}, "invalid ip field"},
        {"10.0.0.1/x", {}, {}, "invalid ip format, cidr/mask expected"},
        {"10.0.0.1?", {}, {}, "invalid ip format, cidr/mask expected"},
        {"", {}, {}, "invalid start sequence"},
        {"2001:zz::1", {}, {}, "IPv6 addr error"},
        {"2001:db8::/129", {}, {}, "invalid cidr > 128"},
    };
    for (const ip_case& k : cases) {
        compiled c = compile_text(engine("<IpList id=\"5\" items=\"" + k.items + "\"/>"));
        if (k.error.empty()) {
            EXPECT_EQ(c.errors, 0) << k.items << "\n" << c.err;
        } else {
            EXPECT_GE(c.errors, 1) << k.items;
            // The text is matched with its "error: " prefix, so it must be reported as an error,
            // not as a note.
            EXPECT_NE(c.err.find("error: " + k.error), std::string::npos) << k.items << "\n" << c.err;
        }
        if (!k.error.empty() && k.masks.empty()) continue;  // refused lists leave no entries
        // Finishing did not run after an error; the entries are still collected.
        const auto& m = c.rules().ip_masks;
        const auto& r = c.rules().ip_ranges;
        // Masks and ranges go into separate vectors in item order: the mixed row's first and third
        // items become the two masks and its second item the one range. The /33 row still leaves
        // its entry, with an all-ones mask, even though it is reported as an error.
        ASSERT_EQ(m.size(), k.masks.size()) << k.items;
        ASSERT_EQ(r.size(), k.ranges.size()) << k.items;
        for (size_t i = 0; i < m.size(); ++i) {
            EXPECT_EQ(m[i].first[0], k.masks[i][0]) << k.items;
            EXPECT_EQ(m[i].second[0], k.masks[i][1]) << k.items;
            // IPv4 entries carry no flags; Ipv6Entries shows bit 31 set for IPv6 entries.
            EXPECT_EQ(m[i].flags, 0u);
        }
        for (size_t i = 0; i < r.size(); ++i) {
            EXPECT_EQ(r[i].first[0], k.ranges[i][0]) << k.items;
            EXPECT_EQ(r[i].second[0], k.ranges[i][1]) << k.items;
        }
    }
}

TEST(QocLists, Ipv6Entries) {
    // A /36 prefix covers the first word fully and the top four bits of the second: address word
    // 0x20010db8, mask words 0xFFFFFFFF, 0xF0000000, then 0. IPv6 entries use all four words and
    // set bit 31 of flags, in ranges as well as masks.
    compiled c = compile_text(engine("<IpList id=\"1\" items=\"2001:db8::/36,fe80::1,2001:db8::1-2001:db8::ff\"/>"));
    ASSERT_EQ(c.errors, 0) << c.err;
    const auto& m = c.rules().ip_masks;
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].flags, 1u << 31);
    EXPECT_EQ(m[0].first[0], 0x20010db8u);
    EXPECT_EQ(m[0].second[0], 0xFFFFFFFFu);
    EXPECT_EQ(m[0].second[1], 0xF0000000u);
    EXPECT_EQ(m[0].second[2], 0u);
    EXPECT_EQ(m[1].first[0], 0xfe800000u);
    EXPECT_EQ(m[1].first[3], 1u);
    EXPECT_EQ(m[1].second[3], 0xFFFFFFFFu);  // a bare address is /128
    const auto& r = c.rules().ip_ranges;
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].flags, 1u << 31);
    EXPECT_EQ(r[0].first[3], 1u);
    EXPECT_EQ(r[0].second[3], 0xffu);
}

TEST(QocLists, PortsAndMacs) {
    // A single port is stored with low equal to high. A reversed range such as 30-20 and a
    // semicolon separator are both format errors, and 70000 is out of range.
    struct port_case {
        std::string items;
        std::vector<std::pair<uint16_t, uint16_t>> want;
        std::string error;
    } ports[] = {
        {"20-21,80", {{20, 21}, {80, 80}}, ""},
        {"0, 65535", {{0, 0}, {65535, 65535}}, ""},
        {"70000", {}, "port out of range 0-65535"},
        {"20-x", {}, "invalid port/port range format"},
        {"20;21", {}, "invalid port/port range format"},
        {"30-20", {}, "invalid port/port range format"},
    };
    for (const auto& k : ports) {
        compiled c = compile_text(engine("<PortList id=\"1\" items=\"" + k.items + "\"/>"));
        EXPECT_EQ(c.errors, k.error.empty() ? 0 : 1) << k.items << c.err;
        if (!k.error.empty()) {
            EXPECT_NE(c.err.find(k.error), std::string::npos) << k.items << c.err;
        }
        const auto& got = c.rules().ports;
        // Built-in rules add their own ports after the lists on a clean compile.
        ASSERT_GE(got.size(), k.want.size()) << k.items;
        for (size_t i = 0; i < k.want.size(); ++i) {
            EXPECT_EQ(got[i].low, k.want[i].first) << k.items;
            EXPECT_EQ(got[i].high, k.want[i].second) << k.items;
        }
    }
    // Each MAC byte is one or two hex digits separated by colons, so a:b gives 0x0a, 0x0b. Seven
    // bytes are still accepted and eight are too long. A three-digit group such as 100 is invalid.
    struct mac_case {
        std::string items;
        std::vector<std::vector<uint8_t>> want;
        std::string error;
    } macs[] = {
        {"00:11:22:33:44:55,a:b:c:d:e:f", {{0, 0x11, 0x22, 0x33, 0x44, 0x55}, {0xa, 0xb, 0xc, 0xd, 0xe, 0xf}}, ""},
        {"1:2:3:4:5:6:7", {{1, 2, 3, 4, 5, 6, 7}}, ""},
        {"1:2:3:4:5:6:7:8", {}, "mac address too long"},
        {"00-11-22", {}, "invalid mac seperator"},
        {"100:11", {}, "invalid mac address"},
        {"zz:11", {}, "invalid mac address"},
    };
    for (const auto& k : macs) {
        compiled c = compile_text(engine("<MacList id=\"1\" items=\"" + k.items + "\"/>"));
        EXPECT_EQ(c.errors, k.error.empty() ? 0 : 1) << k.items << c.err;
        if (!k.error.empty()) {
            EXPECT_NE(c.err.find(k.error), std::string::npos) << k.items << c.err;
        }
        const auto& got = c.rules().macs;
        ASSERT_EQ(got.size(), k.want.size()) << k.items;
        for (size_t i = 0; i < got.size(); ++i) {
            // len is the number of bytes parsed, so memcmp compares only those bytes.
            ASSERT_EQ(got[i].len, k.want[i].size());
            EXPECT_EQ(0, std::memcmp(got[i].addr, k.want[i].data(), got[i].len)) << k.items;
        }
    }
    // List elements need both attributes.
    compiled c = compile_text(engine("<PortList items=\"1\"/><MacList id=\"2\"/><IpList id=\"3\" bad=\"1\" items=\"1.2.3.4\"/>"));
    // Three faulty list elements in one engine are each diagnosed separately, which gives three
    // errors.
    EXPECT_EQ(c.errors, 3);
    EXPECT_NE(c.err.find("missing id attribute"), std::string::npos);
    EXPECT_NE(c.err.find("missing items attribute"), std::string::npos);
    EXPECT_NE(c.err.find("unrecognised attribute"), std::string::npos);
}

// Program names go into the string pool as UTF-32 big-endian, four bytes per character. /bin/sh is
// 7 characters, so 28 bytes; the 9-character /opt/café is 36 bytes, with é as 00 00 00 E9 at
// offset 32. User names are stored as plain bytes. The platform 1 sid 0a0B is read as hex into
// 0x0a, 0x0b, while the platform 2 sid S-1-5 is kept as text.
TEST(QocLists, ProgramsAndUsers) {
    const std::string lists =
        "<ProgramList id=\"1\" items=\"/bin/sh,/opt/caf\xC3\xA9\"/>"
        "<UserList id=\"2\"><User name=\"alice\" sid=\"0a0B\" platform=\"1\" type=\"1\"/>"
        "<User name=\"bob\" sid=\"S-1-5\" platform=\"2\"/></UserList>"
        "<UserList id=\"3\"><User name=\"carol\" sid=\"S-9\" platform=\"2\"/></UserList>"
        "<PacketFilter id=\"7\" type=\"1\" filterAction=\"2\" protocol=\"6\" frameType=\"2048\">"
        "<ProgramInfo programListId=\"1,9\"/><UserInfo localUserListId=\"2\" remoteUserListId=\"3\"/></PacketFilter>";
    compiled c = compile_text(engine(lists, kAdv));
    ASSERT_EQ(c.errors, 0) << c.err;
    const qox_rule_set& rs = c.rules();
    ASSERT_EQ(rs.processes.size(), 2u);
    // Copies len bytes of the rule set's string pool starting at off.
    auto pool = [&](uint32_t off, uint32_t len) { return std::vector<uint8_t>(&rs.strpool[off], &rs.strpool[off] + len); };
    EXPECT_EQ(rs.strpool[0], 28);
    EXPECT_EQ(rs.processes[0].name_len, 7u * 4);
    EXPECT_EQ(pool(rs.processes[0].name_off, 8), (std::vector<uint8_t>{0, 0, 0, '/', 0, 0, 0, 'b'}));
    EXPECT_EQ(rs.processes[1].name_len, 9u * 4);  // "/opt/café": 9 characters
    EXPECT_EQ(pool(rs.processes[1].name_off + 32, 4), (std::vector<uint8_t>{0, 0, 0, 0xE9}));
    ASSERT_EQ(rs.users.size(), 3u);
    EXPECT_EQ(pool(rs.users[0].name_off, rs.users[0].name_len), (std::vector<uint8_t>{'a', 'l', 'i', 'c', 'e'}));
    EXPECT_EQ(pool(rs.users[0].sid_off, rs.users[0].sid_len), (std::vector<uint8_t>{0x0a, 0x0b}));
    EXPECT_EQ(pool(rs.users[1].sid_off, rs.users[1].sid_len), (std::vector<uint8_t>{'S', '-', '1', '-', '5'}));
    const qox_packet_rule* r = nullptr;
    for (const auto& p : rs.packet_rules)
        if (p.id == 7) r = &p;
    ASSERT_NE(r, nullptr);
    // Users are stored in definition order. Local list 2 (alice, bob) is therefore the slice from
    // 0 with length 2, and remote list 3 (carol) starts at 2 with length 1.
    EXPECT_EQ(r->proc_first, 0u);
    EXPECT_EQ(r->proc_count, 2u);
    EXPECT_EQ(r->luser_first, 0u);
    EXPECT_EQ(r->luser_count, 2u);
    EXPECT_EQ(r->ruser_first, 2u);
    EXPECT_EQ(r->ruser_count, 1u);

    struct bad {
        std::string xml, error;
    } bads[] = {
        {"<UserList id=\"1\"><User name=\"a\" sid=\"b\" platform=\"3\"/></UserList>",
         "The user name is in not supported platform"},
        {"<UserList id=\"1\"><User name=\"\" sid=\"b\" platform=\"2\"/></UserList>", "must not be empty"},
        {"<UserList id=\"1\"><User name=\"a\" sid=\"0g\" platform=\"1\"/></UserList>", "invalid hexadecimal sid"},
        {"<UserList id=\"1\"><Person/></UserList>", "unrecognised element"},
        {"<PacketFilter><ProgramInfo programListId=\"4\"/></PacketFilter>", "process list id not previously defined"},
        {"<PacketFilter><ProgramInfo programListId=\"\"/></PacketFilter>",
         "process list id not provided in ProcessListsId"},
        {"<PacketFilter><UserInfo localUserListId=\"\"/></PacketFilter>", "user list id not provided in localUserListId"},
        {"<PacketFilter><UserInfo remoteUserListId=\"8\"/></PacketFilter>", "user list id not previously defined"},
    };
    // Each faulty fragment must give exactly one error, carrying the listed text.
    for (const auto& b : bads) {
        compiled k = compile_text(engine(b.xml, kAdv));
        EXPECT_EQ(k.errors, 1) << b.xml << k.err;
        EXPECT_NE(k.err.find(b.error), std::string::npos) << b.xml << k.err;
    }
}

TEST(QocLists, ProcessNamesThatCannotBeConvertedAreErrors) {
    std::vector<uint8_t> out;
    // The code point U+1F600 becomes 00 01 F6 00 after the 'a'. The rejected inputs are the
    // standard invalid UTF-8 forms: a byte that never starts a sequence, a truncated sequence, an
    // overlong encoding, a surrogate, and a code point above U+10FFFF.
    EXPECT_TRUE(qoc_utf8_to_utf32be("a\xF0\x9F\x98\x80", out));
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 'a', 0, 1, 0xF6, 0x00}));
    for (const char* bad : {"\xFF", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80"})
        EXPECT_FALSE(qoc_utf8_to_utf32be(bad, out)) << bad;

    // A header with an empty rule set and program, plus a context reset against it, is enough to
    // call parseProcessList directly without compiling a document.
    qox_config_header h;
    h.rules = std::make_unique<qox_rule_set>();
    h.program = std::make_unique<qox_program>();
    auto c = std::make_unique<qoc_ctx>();
    c->reset_all(&h);
    qoc_slice s;
    // The conversion failure is printed to stderr, so stderr is captured to check the message.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parseProcessList(*c, "/bin/ok,/bin/\xFF", s));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c->errors, 1);
    EXPECT_NE(err.find("Process [/bin/\xFF] convert to byte array failed"), std::string::npos);
    // The call fails and counts one error, yet the slice still counts the first name, which did
    // convert.
    EXPECT_EQ(s.count, 1u);
}

TEST(QocLists, Schedules) {
    // hourOfWeek has one character per hour, 168 for a week.
    const std::string ones(168, '1');
    std::string work(168, '0');
    for (int h : {0, 9, 167}) work[size_t(h)] = '1';
    compiled c = compile_text(engine("<Schedule id=\"1\" name=\"always\" hourOfWeek=\"" + ones +
                                     "\"/><Schedule id=\"2\" hourOfWeek=\"" + work +
                                     "\"/>"
                                     "<PacketFilter id=\"1\" type=\"1\" filterAction=\"2\" scheduleId=\"1\"/>"
                                     "<PacketFilter id=\"2\" type=\"1\" filterAction=\"2\" scheduleId=\"2\"/>"));
    ASSERT_EQ(c.errors, 0) << c.err;
    ASSERT_EQ(c.rules().schedules.size(), 2u);  // entry 0 is "no schedule"; 168 ones need none
    const qox_schedule& s = c.rules().schedules[1];
    for (uint8_t b : c.rules().schedules[0].hours) {
        EXPECT_EQ(b, 0);
    }
    // Hour h sets bit h % 8 of byte h / 8. Hour 0 gives byte 0 = 0x01, hour 9 gives byte 1 = 0x02,
    // and hour 167 gives byte 20 = 0x80.
    EXPECT_EQ(s.hours[0], 0x01);
    EXPECT_EQ(s.hours[1], 0x02);
    EXPECT_EQ(s.hours[20], 0x80);
    for (const auto& r : c.rules().packet_rules) {
        if (r.id == 1) {
            // The all-ones schedule got no table entry, so its rule points at entry 0.
            EXPECT_EQ(r.schedule, 0u);
        }
        if (r.id == 2) {
            EXPECT_EQ(r.schedule, 1u);
        }
    }

    struct bad {
        std::string bits, error;
    } bads[] = {
        {std::string(167, '1'), "bitmap attribute too short"},
        {std::string(169, '1'), "bitmap schedule too long"},
        {std::string(167, '1') + "2", "invalid bit in bitmap"},
        {std::string(168, '0'), "schedule makes filter null"},
    };
    for (const auto& b : bads) {
        // Too short, too long, a character other than 0 or 1, and an all-zero week each give one
        // error.
        compiled k = compile_text(engine("<Schedule id=\"1\" hourOfWeek=\"" + b.bits + "\"/>"));
        EXPECT_EQ(k.errors, 1) << b.error;
        EXPECT_NE(k.err.find(b.error), std::string::npos) << k.err;
    }
    // An unknown schedule attribute and a reference to undefined schedule 4 count as two separate
    // errors.
    compiled k = compile_text(engine("<Schedule id=\"1\" day=\"x\" hourOfWeek=\"" + ones +
                                     "\"/><PacketFilter scheduleId=\"4\"/>"));
    EXPECT_EQ(k.errors, 2);
    EXPECT_NE(k.err.find("unrecognised schedule attribute"), std::string::npos);
    EXPECT_NE(k.err.find("schedule list id not previously defined"), std::string::npos);
}

// Finds the policy rule with this id and skips rules carrying flag 0x0008, which this file treats
// as built-ins. On a miss it records a failure and returns a static default rule, so the caller's
// field checks still run.
const qox_packet_rule& rule_by_id(const compiled& c, uint32_t id) {
    for (const auto& r : c.rules().packet_rules)
        if (r.id == id && !(r.flags & 0x0008)) return r;
    static qox_packet_rule none;
    ADD_FAILURE() << "no rule " << id;
    return none;
}

// Each row compiles PacketFilter 9 with the given attributes, applied in document order.
// filterAction sets a default priority: a priority given after it holds, one given before it is
// reset (row 3 ends at 0). filterAction 0 stores action 3 with priority 4, 1 stores 0, 2 stores 1,
// 3 stores 2, 4 stores 4, and 5 stores 3 with priority 4 plus flag 0x0080.
TEST(QocRules, ActionsPrioritiesAndFlags) {
    struct row {
        std::string attrs;
        uint32_t action;
        uint16_t priority;
        uint16_t flags;  // beyond 0x0200 (logging on)
    } rows[] = {
        {"filterAction=\"0\"", 3, 4, 0},
        {"filterAction=\"1\" priority=\"3\"", 0, 3, 0},  // document order: the later priority holds
        {"priority=\"3\" filterAction=\"1\"", 0, 0, 0},  // the action resets it
        {"filterAction=\"2\" priority=\"3\"", 1, 3, 0},
        {"filterAction=\"3\"", 2, 0, 0},
        {"filterAction=\"4\" priority=\"4\"", 4, 4, 0},
        {"filterAction=\"5\"", 3, 4, 0x0080},
        {"filterAction=\"5\" priority=\"1\"", 3, 1, 0x0080},
        {"type=\"1\" protocolNot=\"true\" frameTypeNot=\"1\" packetDirection=\"1\"", 0, 0, 0x0100 | 0x1000 | 0x0800 | 0x0400},
        {"log_data=\"true\" logPduFirst=\"true\" logPduPeriod=\"30\"", 0, 0, 0x0020 | 0x0010},
        {"name=\"x PCAP HDR y\"", 0, 0, 0x0040},
    };
    for (const row& r : rows) {
        compiled c = compile_text(engine("<PacketFilter id=\"9\" " + r.attrs + "/>"));
        ASSERT_EQ(c.errors, 0) << r.attrs << c.err;
        const qox_packet_rule& p = rule_by_id(c, 9);
        EXPECT_EQ(p.action, r.action) << r.attrs;
        EXPECT_EQ(p.priority, r.priority) << r.attrs;
        EXPECT_EQ(p.flags, uint16_t(0x0200 | r.flags)) << r.attrs;
    }
    // disableLog clears the default 0x0200, so the flags end at 0. The protocol value 0x1106 is
    // split: the low byte 0x06 goes to proto and the high byte 0x11 to proto2.
    compiled c = compile_text(engine("<PacketFilter id=\"9\" disableLog=\"TRUE\" protocol=\"0x1106\" frameType=\"34525\" "
                                     "interfaces=\"6\" logPduPeriod=\"30\"/>"));
    ASSERT_EQ(c.errors, 0) << c.err;
    const qox_packet_rule& p = rule_by_id(c, 9);
    EXPECT_EQ(p.flags, 0u);
    EXPECT_EQ(p.proto, 6);
    EXPECT_EQ(p.proto2, 0x11);
    EXPECT_EQ(p.frame_type, 34525u);
    EXPECT_EQ(p.interfaces, 6);
    EXPECT_EQ(p.pdu_period, 30u);

    struct bad {
        std::string attrs, error;
    } bads[] = {
        {"filterAction=\"6\"", "invalid packet filter action"},
        {"interfaces=\"0\"", "filter defined for 0 interfaces"},
        {"priority=\"5\"", "invalid priority"},
        {"colour=\"red\"", "unrecognised attribute"},
        {"context=\"abc\"", "undefined context abc"},
    };
    for (const auto& b : bads) {
        compiled k = compile_text(engine("<PacketFilter " + b.attrs + "/>"));
        EXPECT_EQ(k.errors, 1) << b.attrs << k.err;
        EXPECT_NE(k.err.find(b.error), std::string::npos) << k.err;
    }
    // An unknown child of PacketFilter and an unknown element directly in the engine each count as
    // an error, giving 2.
    compiled k = compile_text(engine("<PacketFilter><Nonsense/></PacketFilter><Nonsense/>"));
    EXPECT_EQ(k.errors, 2);
}

TEST(QocRules, GuestModeDropsRulesThatNameAContext) {
    // qoc_is_guest is a global. It is cleared right after the compile, before any assertion that
    // could end the test early, so later tests run without guest mode. Rule 1 names a context and
    // is dropped with no error; rule 2 stays.
    qoc_is_guest = 1;
    compiled c = compile_text(engine("<PacketFilter id=\"1\" context=\"7\"/><PacketFilter id=\"2\"/>"));
    qoc_is_guest = 0;
    ASSERT_EQ(c.errors, 0) << c.err;
    int user_rules = 0;
    for (const auto& r : c.rules().packet_rules)
        if (!(r.flags & 0x0008)) {
            ++user_rules;
            EXPECT_EQ(r.id, 2u);
        }
    EXPECT_EQ(user_rules, 1);
}

TEST(QocRules, Endpoints) {
    // IpList 1 holds one mask and one range, PortList 2 holds two port entries and MacList 3 holds
    // one address. A rule naming all three lists therefore gets counts 1, 1, 2 and 1.
    const std::string lists = "<IpList id=\"1\" items=\"10.0.0.0/8,1.1.1.1-1.1.1.5\"/><PortList id=\"2\" items=\"80,90-99\"/>"
                              "<MacList id=\"3\" items=\"1:2:3:4:5:6\"/>";
    struct row {
        std::string attrs;
        uint32_t nmask, nrange, nport, nmac, flags;
    } rows[] = {
        {"ip=\"10.1.1.1\"", 1, 0, 0, 0, 0},
        {"ip=\"10.1.1.0\" ipMask=\"255.255.255.0\" ipNot=\"true\"", 1, 0, 0, 0, 1u << 31},
        {"ip=\"2001:db8::1\"", 1, 0, 0, 0, 0},
        {"ipFrom=\"10.0.0.1\" ipTo=\"10.0.0.8\"", 0, 1, 0, 0, 0},
        {"ipListId=\"1\" portListId=\"2\" macListId=\"3\"", 1, 1, 2, 1, 0},
        {"ports=\"1,2,3\" portNot=\"1\" mac=\"a:b\" macNot=\"true\" ipType=\"1\" macType=\"1\" portType=\"1\"", 0, 0, 3,
         1, (1u << 30) | (1u << 29)},
    };
    for (const row& r : rows) {
        compiled c = compile_text(engine(lists + "<PacketFilter id=\"3\"><SourceInfo " + r.attrs +
                                         "/><DestInfo ports=\"7\"/></PacketFilter>"));
        ASSERT_EQ(c.errors, 0) << r.attrs << c.err;
        const qox_packet_rule& p = rule_by_id(c, 3);
        EXPECT_EQ(p.src.ipmask_count, r.nmask) << r.attrs;
        EXPECT_EQ(p.src.iprange_count, r.nrange) << r.attrs;
        EXPECT_EQ(p.src.port_count, r.nport) << r.attrs;
        EXPECT_EQ(p.src.mac_count, r.nmac) << r.attrs;
        // ipNot sets bit 31 of the endpoint flags; the negations in the last row give bits 30 and
        // 29.
        EXPECT_EQ(p.src.flags, r.flags) << r.attrs;
        ASSERT_EQ(p.dst.port_count, 1u);
        EXPECT_EQ(c.rules().ports[p.dst.port_first].low, 7);
        // A bare IPv4 address gets a full mask, an explicit ipMask is used as given, and a bare
        // IPv6 address is full in its last word too.
        if (r.nmask && r.attrs.find("ipMask") != std::string::npos) {
            EXPECT_EQ(c.rules().ip_masks[p.src.ipmask_first].second[0], 0xFFFFFF00u);
        }
        if (r.attrs == "ip=\"10.1.1.1\"") {
            EXPECT_EQ(c.rules().ip_masks[p.src.ipmask_first].second[0], 0xFFFFFFFFu);
        }
        if (r.attrs == "ip=\"2001:db8::1\"") {
            EXPECT_EQ(c.rules().ip_masks[p.src.ipmask_first].second[3], 0xFFFFFFFFu);
        }
    }
    // Each fragment is placed in a DestInfo and must give exactly one error.
    struct bad {
        std::string attrs, error;
        uint32_t nrange = 0;
    } bads[] = {
        {"ip=\"1.2.3.4\" ipFrom=\"1.2.3.4\" ipTo=\"1.2.3.5\"", "multiple ip definitions"},
        {"ip=\"1.2.3.4\" ipListId=\"1\"", "multiple ip definitions"},
        {"ipFrom=\"1.2.3.4\"", "missing ipTo or ipFrom", 1},
        {"ipListId=\"9\"", "ip list id not previously defined"},
        {"portListId=\"9\"", "port list id not previously defined"},
        {"macListId=\"9\"", "mac list id not previously defined"},
        {"colour=\"1\"", "unrecognised attribute"},
    };
    for (const auto& b : bads) {
        compiled c = compile_text(engine(lists + "<PacketFilter id=\"3\"><DestInfo " + b.attrs + "/></PacketFilter>"));
        EXPECT_EQ(c.errors, 1) << b.attrs << c.err;
        EXPECT_NE(c.err.find(b.error), std::string::npos) << c.err;
    }
    // Half a pair reads the missing end as 0.0.0.0.
    compiled c = compile_text(engine("<PacketFilter id=\"3\"><DestInfo ipFrom=\"1.2.3.4\"/></PacketFilter>"));
    ASSERT_EQ(c.rules().ip_ranges.size(), 1u);
    EXPECT_EQ(c.rules().ip_ranges[0].first[0], 0x01020304u);
    EXPECT_EQ(c.rules().ip_ranges[0].second[0], 0u);
}

TEST(QocRules, FlagsElementAndTheIcmpRepliesSwitch) {
    // Rule 1's Flags element sets all three bits of 0xE000 and tcpFlags 0x12, and its type
    // attribute raises no error. Rule 3's name arms a switch that rule 4's Flags element uses up,
    // so rule 5, with icmpType alone, keeps bit 0x2000.
    compiled c = compile_text(engine(
        "<PacketFilter id=\"1\"><Flags not=\"true\" anyFlags=\"1\" tcpFlags=\"0x12\" type=\"x\"/></PacketFilter>"
        "<PacketFilter id=\"2\"><Flags icmpType=\"8\" icmpCode=\"3\"/></PacketFilter>"
        "<PacketFilter id=\"3\" name=\"Allow solicited ICMP replies\"/>"
        "<PacketFilter id=\"4\"><Flags tcpFlags=\"2\" icmpType=\"0\"/></PacketFilter>"
        "<PacketFilter id=\"5\"><Flags icmpType=\"8\"/></PacketFilter>"));
    ASSERT_EQ(c.errors, 0) << c.err;
    const auto& r1 = rule_by_id(c, 1);
    EXPECT_EQ(r1.flags & 0xE000, 0xE000);
    EXPECT_EQ(r1.tcp_flags, 0x12);
    const auto& r2 = rule_by_id(c, 2);
    EXPECT_EQ(r2.flags & 0x2000, 0);  // icmpCode clears the flags test
    EXPECT_EQ(r2.icmp_type, 8);
    EXPECT_EQ(r2.icmp_code, 3);
    // The switch armed by rule 3 clears the next Flags element only (rule 4's).
    const auto& r4 = rule_by_id(c, 4);
    EXPECT_EQ(r4.flags & 0x2000, 0);
    EXPECT_EQ(r4.tcp_flags, 2);
    const auto& r5 = rule_by_id(c, 5);
    EXPECT_EQ(r5.flags & 0x2000, 0x2000);
    EXPECT_EQ(r5.icmp_type, 8);
}

TEST(QocRules, SortedByPriorityThenAction) {
    // Rules sort by priority, highest first, then by stored action, higher first, with ties in
    // document order. filterAction 3 stores action 2 and filterAction 2 stores 1, so at priority 1
    // rules 2 and 4 come before rule 1. Rule 5 (filterAction 1, so priority 0) comes last: 3, 2,
    // 4, 1, 5.
    compiled c = compile_text(engine("<PacketFilter id=\"1\" filterAction=\"2\" priority=\"1\"/>"
                                     "<PacketFilter id=\"2\" filterAction=\"3\" priority=\"1\"/>"
                                     "<PacketFilter id=\"3\" filterAction=\"2\" priority=\"3\"/>"
                                     "<PacketFilter id=\"4\" filterAction=\"3\" priority=\"1\"/>"
                                     "<PacketFilter id=\"5\" filterAction=\"1\"/>"));
    ASSERT_EQ(c.errors, 0) << c.err;
    std::vector<uint32_t> order;
    for (const auto& r : c.rules().packet_rules)
        if (!(r.flags & 0x0008)) order.push_back(r.id);
    EXPECT_EQ(order, (std::vector<uint32_t>{3, 2, 4, 1, 5}));
    // Built-in rules (priority 4) come first.
    EXPECT_TRUE(c.rules().packet_rules.front().flags & 0x0008);
}

TEST(QocBypass, MicrotablesFromBypassRules) {
    // filterAction 4 at priority 4 marks a bypass rule. Rule 1 (TCP, packetDirection 1,
    // destination ports 20-21) becomes bits 20 and 21 in the inbound TCP table. Rules 2 and 3 give
    // no packetDirection and land in outbound tables. Rule 2, with interfaces 4, goes to block 1,
    // and rule 3 (protocol 47, no ports) sets a protocol bit.
    compiled c = compile_text(engine(
        "<PacketFilter id=\"1\" filterAction=\"4\" priority=\"4\" protocol=\"6\" frameType=\"2048\" packetDirection=\"1\">"
        "<DestInfo ports=\"20-21\"/></PacketFilter>"
        "<PacketFilter id=\"2\" filterAction=\"4\" priority=\"4\" protocol=\"17\" frameType=\"2048\" interfaces=\"4\">"
        "<SourceInfo ports=\"5000\"/></PacketFilter>"
        "<PacketFilter id=\"3\" filterAction=\"4\" priority=\"4\" protocol=\"47\" frameType=\"2048\"/>"
        "<PacketFilter id=\"4\" filterAction=\"4\" priority=\"4\" protocol=\"6\" frameType=\"2048\" packetDirection=\"1\">"
        "<SourceInfo ip=\"1.2.3.4\"/><DestInfo ports=\"30\"/></PacketFilter>"
        "<PacketFilter id=\"5\" filterAction=\"4\" priority=\"4\" protocol=\"1\" frameType=\"2048\" packetDirection=\"1\">"
        "<DestInfo ports=\"40\"/></PacketFilter>"
        "<PacketFilter id=\"6\" filterAction=\"4\" priority=\"4\" protocol=\"6\" frameType=\"2048\" packetDirection=\"1\">"
        "<SourceInfo ports=\"50\"/></PacketFilter>"));
    EXPECT_EQ(c.errors, 1) << c.err;  // rule 5: ports without TCP or UDP
    EXPECT_NE(c.err.find("invalid proto for bypass rule"), std::string::npos);
    // Notes about bypass handling go to standard output (c.out); the error goes to c.err.
    EXPECT_NE(c.out.find("note: bypass rule 1 will be handled by micro packet filter as port bypass\n"),
              std::string::npos);
    EXPECT_NE(c.out.find("bypass rule 3 will be handled by micro packet filter as ip bypass\n"), std::string::npos);
    const qox_config_header& h = *c.h;
    // Two blocks exist: block 0 for every interface and block 1, which ut_index assigns to
    // interface 2.
    EXPECT_EQ(h.ut_count, 2u);
    EXPECT_EQ(h.ut_index[2], 1u);
    const qox_microtable& in0 = h.inbound[0];
    EXPECT_TRUE(bit(in0.tcp, 20));
    EXPECT_TRUE(bit(in0.tcp, 21));
    EXPECT_FALSE(bit(in0.tcp, 22));
    EXPECT_FALSE(bit(in0.tcp, 30));  // source address: not a bypass
    EXPECT_FALSE(bit(in0.tcp, 50));  // remote port list: not a bypass
    EXPECT_TRUE(bit(h.outbound[0].proto, 47));
    EXPECT_FALSE(bit(h.inbound[0].proto, 47));
    // Interface 2's outbound block: its own UDP port and block 0 merged in.
    EXPECT_TRUE(bit(h.outbound[1].udp, 5000));
    EXPECT_FALSE(bit(h.outbound[0].udp, 5000));
    EXPECT_TRUE(bit(h.outbound[1].proto, 47));
    EXPECT_TRUE(bit(h.inbound[1].tcp, 20));
}

TEST(QocBypass, AgentPortWithoutRulesBypassesEverything) {
    // With an empty policy, block 0 in both directions has every protocol bit and every TCP port
    // bit set and no UDP bit.
    compiled c = compile_text(policy(""));
    ASSERT_EQ(c.errors, 0) << c.err;
    for (const auto* blocks : {&c.h->inbound, &c.h->outbound}) {
        const qox_microtable& m = (*blocks)[0];
        for (uint32_t w : m.proto) {
            EXPECT_EQ(w, 0xFFFFFFFFu);
        }
        for (uint32_t w : m.tcp) {
            ASSERT_EQ(w, 0xFFFFFFFFu);
        }
        for (uint32_t w : m.udp) {
            ASSERT_EQ(w, 0u);
        }
    }
    // Only the ARP, DNS, DHCP and ICMP built-ins remain.
    for (const auto& r : c.rules().packet_rules) EXPECT_NE(r.proto, 6) << r.id;
}

// Collects pointers to the rules carrying flag 0x0008, in rule-set order, which is the order of
// the wants table below.
std::vector<const qox_packet_rule*> builtins(const compiled& c) {
    std::vector<const qox_packet_rule*> out;
    for (const auto& r : c.rules().packet_rules)
        if (r.flags & 0x0008) out.push_back(&r);
    return out;
}

// Returns the low end of the endpoint's first port entry, or 0 when it has none, so an endpoint
// with no ports reads as port 0.
uint16_t port_of(const compiled& c, const qox_endpoint& ep) {
    return ep.port_count ? c.rules().ports[ep.port_first].low : 0;
}

TEST(QocBuiltins, ForceAllowRules) {
    const std::string rule = "<PacketFilter id=\"1\" filterAction=\"1\"/>";
    // managerPort 4120 adds a second TCP pair beside the agent port 4118. With no InterfaceConfig
    // the default is used, and a note says so.
    compiled c = compile_text(engine(rule, "<SystemSetting name=\"managerPort\" value=\"4120\"/>"));
    ASSERT_EQ(c.errors, 0) << c.err;
    struct want {
        uint32_t frame;
        uint16_t proto;
        bool incoming;
        uint16_t sport, dport;
    };
    // Agent pair, manager pair, ARP pair, DNS (no twin: UDP inspection not
    // turned off, but entry 0 was defaulted: twin), DHCP pairs, ICMP.
    const want wants[] = {
        {2048, 6, true, 0, 4118},   {2048, 6, false, 4118, 0},  {2048, 6, false, 0, 4120}, {2048, 6, true, 4120, 0},
        {2054, 0, false, 0, 0},     {2054, 0, true, 0, 0},      {2048, 17, false, 0, 53},  {2048, 17, true, 53, 0},
        {2048, 17, false, 68, 67},  {2048, 17, true, 67, 68},   {34525, 17, false, 546, 547},
        {34525, 17, true, 547, 546}, {2048, 1, true, 0, 0},
    };
    const auto got = builtins(c);
    ASSERT_EQ(got.size(), std::size(wants));
    for (size_t i = 0; i < got.size(); ++i) {
        const qox_packet_rule& r = *got[i];
        EXPECT_EQ(r.frame_type, wants[i].frame) << i;
        EXPECT_EQ(r.proto, wants[i].proto) << i;
        EXPECT_EQ(bool(r.flags & 0x0400), wants[i].incoming) << i;
        EXPECT_EQ(port_of(c, r.src), wants[i].sport) << i;
        EXPECT_EQ(port_of(c, r.dst), wants[i].dport) << i;
        EXPECT_EQ(r.action, 2u);
        EXPECT_EQ(r.priority, 4);
        EXPECT_EQ(r.type, 1u);
        EXPECT_EQ(r.interfaces, -1);
        EXPECT_EQ(r.flags & 0x0200, 0);  // logging off
    }
    // The manager twin only lets replies in: SYN negated.
    EXPECT_EQ(got[3]->tcp_flags, 2);
    EXPECT_EQ(got[3]->flags & 0xA000, 0xA000);
    EXPECT_EQ(got[2]->flags & 0x2000, 0);
    // ICMP type 3 code 4, without any-flags.
    EXPECT_EQ(got[12]->icmp_type, 3);
    EXPECT_EQ(got[12]->icmp_code, 4);
    EXPECT_EQ(got[12]->flags & 0x4000, 0);
    EXPECT_EQ(got[0]->flags & 0x4000, 0x4000);
    EXPECT_NE(c.err.find("no global interface config provided, using default"), std::string::npos);

    // A global interface configuration with UDP inspection on: DNS has no twin.
    // Switches off: no DHCP, no DNS, no ICMP.
    c = compile_text(engine(rule, "<InterfaceConfig interface=\"0\" EnableUDPStatefulInspection=\"true\"/>"));
    // Without a manager port there are 11 built-ins: the agent, ARP and DNS pairs, four DHCP rules
    // and ICMP. Turning UDP inspection on globally drops the DNS twin, which leaves 10.
    EXPECT_EQ(builtins(c).size(), 4u + 1 + 4 + 1);
    c = compile_text(engine(rule, "<SystemSetting name=\"forceAllowDhcpDns\" value=\"1\"/>"
                                  "<SystemSetting name=\"forceAllowIcmpT3C4\" value=\"0\"/>"));
    // forceAllowDhcpDns 1 with ICMP turned off leaves six built-ins; forceAllowDhcpDns 0 alone
    // leaves five.
    EXPECT_EQ(builtins(c).size(), 2u + 2 + 2);
    c = compile_text(engine(rule, "<SystemSetting name=\"forceAllowDhcpDns\" value=\"0\"/>"));
    EXPECT_EQ(builtins(c).size(), 2u + 2 + 1);

    // A policy rule that already opens the agent port: no built-in agent pair.
    const std::string own = "<PacketFilter id=\"2\" filterAction=\"3\" priority=\"4\" protocol=\"6\" packetDirection=\"1\">"
                            "<DestInfo ports=\"4000-4200\"/></PacketFilter>";
    // Rule 2 already lets incoming TCP to 4000-4200 through, which covers 4118. With
    // customizeForceAllowQOA on, no built-in targets 4118; without it, the agent pair is still
    // first.
    c = compile_text(engine(rule + own, "<SystemSetting name=\"customizeForceAllowQOA\" value=\"true\"/>"));
    ASSERT_EQ(c.errors, 0) << c.err;
    for (const auto* r : builtins(c)) EXPECT_NE(port_of(c, r->dst), 4118);
    c = compile_text(engine(rule + own));  // switch off: the pair is added anyway
    EXPECT_EQ(port_of(c, builtins(c)[0]->dst), 4118);

    // Every policy needs the agent port; this error comes from the finishing step.
    c = compile_text(policy("<PacketEngine>" + rule + "</PacketEngine>", false));
    EXPECT_EQ(c.errors, 1);
    EXPECT_NE(c.err.find("agent port not defined"), std::string::npos);
    // A manager port that doesn't parse is reported as a single error.
    c = compile_text(engine(rule, "<SystemSetting name=\"managerPort\" value=\"41x\"/>"));
    EXPECT_EQ(c.errors, 1);
    EXPECT_NE(c.err.find("error in qom port list"), std::string::npos);
}

// Searches the logging policies by id and returns nullptr when none has it.
const qox_log_policy* policy_by_id(const compiled& c, uint16_t id) {
    for (const auto& p : c.h->log_policies)
        if (p.id == id) return &p;
    return nullptr;
}

TEST(QocLogging, PoliciesAndFields) {
    const std::string lists = "<IpList id=\"1\" items=\"1.1.1.1,2.2.2.2-2.2.2.3\"/><PortList id=\"2\" items=\"1,2\"/>"
                              "<MacList id=\"3\" items=\"1:2\"/>";
    // A field of rank r is stored at fields[r + 1], and fields[0] is the policy header. The two
    // rank-7 entries share one slot, which ends up holding DestIP. With the three closing fields
    // that makes 1 + 8 + 3 entries.
    compiled c = compile_text(engine(lists +
        "<LoggingPolicy id=\"7\" priority=\"5\" memory=\"4800\" pdu=\"3\" syslog=\"false\" protocol=\"17\" frameType=\"2048\" name=\"n\">"
        "<Field rank=\"0\" name=\"DestPort\" from=\"10\" to=\"20\"/>"
        "<Field rank=\"1\" name=\"SourceIP\" listId=\"1\"/>"
        "<Field rank=\"2\" name=\"Action\" value=\"*\"/>"
        "<Field rank=\"3\" name=\"Status\" value=\"0x10\"/>"
        "<Field rank=\"4\" name=\"DestMAC\" listId=\"3\"/>"
        "<Field rank=\"5\" name=\"Note\" from=\"3\"/>"
        "<Field rank=\"6\" name=\"SourcePort\" listId=\"2\"/>"
        "<Field rank=\"7\" name=\"Flags\" ignore=\"true\"/>"
        "<Field rank=\"7\" name=\"DestIP\" value=\"9.9.9.0\" mask=\"255.255.255.0\"/>"
        "</LoggingPolicy>"
        "<LoggingPolicy id=\"8\" priority=\"9\" bypass=\"true\"><Field rank=\"0\" name=\"Interface\" value=\"a:b\"/></LoggingPolicy>"));
    ASSERT_EQ(c.errors, 0) << c.err;
    ASSERT_EQ(c.h->log_policies.size(), 2u);
    EXPECT_EQ(c.h->log_policies[0].id, 8);  // higher priority first
    const qox_log_policy* p = policy_by_id(c, 7);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->priority, 5);
    EXPECT_EQ(p->memory, 100u);
    EXPECT_EQ(p->pdu_count, 3u);
    EXPECT_EQ(p->flags, 1u << 31);  // PDU logging, syslog off
    EXPECT_EQ(p->fields[0].kind, 1);
    // The header word packs frameType, protocol and 3: 2048 << 16 | 17 << 8 | 3.
    EXPECT_EQ(p->fields[0].v[1], (2048u << 16) | (17u << 8) | 3u);
    EXPECT_EQ(p->nfields, 1u + 8 + 3);
    EXPECT_EQ(p->fields[1].kind, 11);
    EXPECT_EQ(p->fields[1].v[0], 10u);
    EXPECT_EQ(p->fields[1].v[1], 20u);
    // In list fields the high 16 bits hold the first entry and the low 16 bits the count. An IP
    // list uses v[0] for its masks and v[1] for its ranges.
    EXPECT_EQ(p->fields[2].kind, 10);
    EXPECT_EQ(p->fields[2].v[0], (0u << 16) | 1u);  // one mask entry from 0
    EXPECT_EQ(p->fields[2].v[1], (0u << 16) | 1u);  // one range entry from 0
    EXPECT_EQ(p->fields[3].flags & 2u, 2u);         // any value
    // A single value sets both ends, so Status 0x10 gives 16 to 16.
    EXPECT_EQ(p->fields[4].v[0], 16u);
    EXPECT_EQ(p->fields[4].v[1], 16u);
    EXPECT_EQ(p->fields[5].v[0], (0u << 16) | 1u);  // MAC list 3: one entry at 0
    // A from with no to leaves the upper end at 0xFFFFFFFF.
    EXPECT_EQ(p->fields[6].v[0], 3u);
    EXPECT_EQ(p->fields[6].v[1], 0xFFFFFFFFu);
    EXPECT_EQ(p->fields[8].kind, 9);
    EXPECT_EQ(c.rules().ip_masks[p->fields[8].v[0] >> 16].second[0], 0xFFFFFF00u);
    EXPECT_EQ(p->fields[9].kind, 18);
    EXPECT_EQ(p->fields[10].kind, 19);
    EXPECT_EQ(p->fields[11].kind, 20);
    const qox_log_policy* q = policy_by_id(c, 8);
    EXPECT_EQ(q->nfields, 2u);  // bypass: no closing fields
    // Policy 8 gives no memory attribute and reads back 0xFFFFFFFF.
    EXPECT_EQ(q->memory, 0xFFFFFFFFu);
    EXPECT_EQ(q->flags, (1u << 30) | (1u << 28));

    struct bad {
        std::string xml, error;
    } bads[] = {
        {"<LoggingPolicy memory=\"960\"/>", "memory is set too low"},
        {"<LoggingPolicy protocol=\"256\"/>", "invalid protocol"},
        {"<LoggingPolicy frameType=\"65536\"/>", "invalid frametype"},
        {"<LoggingPolicy><Field rank=\"1\" name=\"Action\" value=\"1\"/></LoggingPolicy>", "Missing field of rank 0"},
        {"<LoggingPolicy><Field rank=\"0\"/></LoggingPolicy>", "Missing log policy field"},
        {"<LoggingPolicy><Field rank=\"0\" name=\"Colour\"/></LoggingPolicy>", "unknown log policy field name"},
        {"<LoggingPolicy><Field rank=\"0\" name=\"Action\" from=\"1\" value=\"2\"/></LoggingPolicy>", "multiple values"},
        {"<LoggingPolicy><Field rank=\"0\" name=\"DestPort\" listId=\"1\" value=\"2\"/></LoggingPolicy>", "multiple values"},
        {"<LoggingPolicy><Field rank=\"0\" name=\"Action\" from=\"5\" to=\"4\"/></LoggingPolicy>", "4 is smaller then 5"},
        {"<LoggingPolicy><Field rank=\"0\" name=\"DestIP\" listId=\"4\"/></LoggingPolicy>", "ip list id not previously defined"},
        {"<LoggingPolicy><Field rank=\"0\" name=\"DestMAC\" listId=\"4\"/></LoggingPolicy>", "mac list id not previously defined"},
        {"<LoggingPolicy><Field rank=\"0\" name=\"DestPort\" listId=\"4\"/></LoggingPolicy>", "port list id not previously defined"},
        {"<LoggingPolicy><Rank/></LoggingPolicy>", "unknown log policy element"},
    };
    for (const auto& b : bads) {
        compiled k = compile_text(engine(b.xml));
        EXPECT_EQ(k.errors, 1) << b.xml << k.err;
        EXPECT_NE(k.err.find(b.error), std::string::npos) << b.xml << k.err;
    }
    // A LoggingPolicy outside the packet-engine element gives two errors, one of them about a
    // closing element with no matching start.
    compiled k = compile_text(policy("<LoggingPolicy/>"));
    EXPECT_EQ(k.errors, 2);
    EXPECT_NE(k.err.find("closed element without matching start"), std::string::npos);
}

TEST(QocLogging, RanksUpToNineteenAndTheFieldLimit) {
    std::string fields;
    for (int r = 0; r <= 19; ++r) fields += "<Field rank=\"" + std::to_string(r) + "\" name=\"Action\" value=\"1\"/>";
    // Twenty fields and three closing ones do not fit the 21 entries.
    compiled c = compile_text(engine("<LoggingPolicy id=\"1\">" + fields + "</LoggingPolicy>"));
    EXPECT_EQ(c.errors, 1);
    EXPECT_NE(c.err.find("MAX FIELD LIMIT"), std::string::npos);
    // The same without closing fields (ignore) fits.
    c = compile_text(engine("<LoggingPolicy id=\"1\" ignore=\"1\">" + fields + "</LoggingPolicy>"));
    ASSERT_EQ(c.errors, 0) << c.err;
    // nfields includes the header entry, so 1 + 20 fields fill all 21.
    EXPECT_EQ(c.h->log_policies[0].nfields, 21u);
    // 17 fields and the closing three fill it exactly.
    std::string seventeen;
    for (int r = 0; r < 17; ++r) seventeen += "<Field rank=\"" + std::to_string(r) + "\" name=\"Action\" value=\"1\"/>";
    c = compile_text(engine("<LoggingPolicy id=\"1\">" + seventeen + "</LoggingPolicy>"));
    ASSERT_EQ(c.errors, 0) << c.err;
    EXPECT_EQ(c.h->log_policies[0].nfields, 21u);
}

TEST(QocLoggingDeathTest, RankAboveNineteenEndsTheCompile) {
    // A rank above 19 ends the process with exit code 1 and "invalid rank" on stderr instead of
    // counting an error, so it is run as a death test.
    EXPECT_EXIT(compile_quiet(engine("<LoggingPolicy><Field rank=\"20\" name=\"Action\"/></LoggingPolicy>")),
                testing::ExitedWithCode(1), "invalid rank");
}

// logRules -1 yields ids 100 to 106, and with detect-only mode also 116, 117 and 126. 0x8180 sets
// bits 7, 8 and 15 but yields only 108. ignoreStatus0 and ignoreStatus2 add policies 200 and 202,
// and each addition is noted in the diagnostics.
TEST(QocLogging, PresetPolicies) {
    struct row {
        std::string settings;
        std::vector<uint16_t> ids;
    } rows[] = {
        {"", {}},
        {"<SystemSetting name=\"logRules\" value=\"-1\"/>", {100, 101, 102, 103, 104, 105, 106}},
        {"<SystemSetting name=\"logRules\" value=\"-1\"/><SystemSetting name=\"networkDriverGlobalDetectOnlyMode\" value=\"true\"/>",
         {100, 101, 102, 103, 104, 105, 106, 116, 117, 126}},
        {"<SystemSetting name=\"logRules\" value=\"0x8180\"/>", {108}},  // bits 7 and 15 are empty rows
        {"<SystemSetting name=\"ignoreStatus0\" value=\"-5\"/><SystemSetting name=\"ignoreStatus2\" value=\"7\"/>",
         {200, 202}},
    };
    for (const row& r : rows) {
        compiled c = compile_text(engine("", r.settings));
        ASSERT_EQ(c.errors, 0) << c.err;
        std::vector<uint16_t> ids;
        for (const auto& p : c.h->log_policies) ids.push_back(p.id);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, r.ids) << r.settings;
        for (uint16_t id : r.ids) {
            EXPECT_NE(c.err.find(id >= 200 ? "adding log ignore policy" : "adding preset log policy"), std::string::npos);
        }
    }
    // 0x10006 sets bits 1, 2 and 16, which select rows 1, 2 and 16. ignoreStatus1 at -300 adds
    // policy 201 at priority 100, which sorts ahead of every preset.
    compiled c = compile_text(engine("", "<SystemSetting name=\"logRules\" value=\"0x10006\"/>"
                                         "<SystemSetting name=\"ignoreStatus1\" value=\"-300\"/>"));
    ASSERT_EQ(c.errors, 0) << c.err;
    const qox_log_policy* p = policy_by_id(c, 102);  // row 2: TCP, direction 0
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->priority, 3);
    EXPECT_EQ(p->fields[0].v[1], (6u << 8) | 1u);
    EXPECT_EQ(p->fields[1].kind, 3);
    EXPECT_EQ(p->flags, 1u << 30);
    p = policy_by_id(c, 116);  // row 16: status 100 to 100
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->priority, 10);
    EXPECT_EQ(p->fields[1].kind, 6);
    EXPECT_EQ(p->fields[1].v[0], 100u);
    p = policy_by_id(c, 201);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->priority, 100);
    // The negative status is stored at both ends in its unsigned 32-bit form.
    EXPECT_EQ(p->fields[1].v[0], uint32_t(-300));
    EXPECT_EQ(p->fields[1].v[1], uint32_t(-300));
    EXPECT_EQ(c.h->log_policies.front().id, 201);  // highest priority first
}

TEST(QocInterfaces, Configurations) {
    // Interface 0 is the global configuration, and its attributes fill the words in order. The six
    // inspection and logging switches go to w[1..6], the limits 10, 20, 30 to w[7..9] and the two
    // deny switches to w[10..11]. Four entries result: interfaces 1 and 2 copy the global words
    // and interface 3 has its own. The lower-case interfaceconfig element is accepted too.
    compiled c = compile_text(engine("<PacketFilter id=\"1\" filterAction=\"1\"/>",
        "<InterfaceConfig interface=\"0\" EnableTCPStatefulInspection=\"true\" EnableTCPStatefulLogging=\"false\" "
        "EnableUDPStatefulInspection=\"1\" EnableUDPStatefulLogging=\"true\" EnableICMPStatefulInspection=\"true\" "
        "EnableICMPStatefulLogging=\"true\" IncomingConnectionLimit=\"10\" OutgoingConnectionLimit=\"20\" "
        "HalfOpenConnectionLimit=\"30\" DenyFragmentedPackets=\"true\" DenyTcpEcnFlags=\"true\" name=\"g\" id=\"5\"/>"
        "<interfaceconfig interface=\"3\" interfaceName=\"eth3\" EnableUDPStatefulInspection=\"false\" "
        "AllowIncomingActiveFTP=\"true\"/>"));
    ASSERT_EQ(c.errors, 0) << c.err;
    const auto& ifs = c.rules().interfaces;
    ASSERT_EQ(ifs.size(), 4u);
    const uint32_t global[14] = {11, 1, 0, 1, 1, 1, 1, 10, 20, 30, 1, 1, 0, 0};
    for (int i : {0, 1, 2})
        for (int w = 0; w < 14; ++w) {
            EXPECT_EQ(ifs[size_t(i)].w[w], global[w]) << i << ":" << w;
        }
    // Interface 3 doesn't inherit the global values: its TCP inspection word is 0 although the
    // global one is 1.
    EXPECT_EQ(ifs[3].w[0], 11u);
    EXPECT_EQ(ifs[3].w[3], 0u);
    EXPECT_EQ(ifs[3].w[1], 0u);
    // AllowIncomingActiveFTP is accepted with a note, not an error.
    EXPECT_NE(c.err.find("note: Interface setting is no longer supported 'AllowIncomingActiveFTP'"), std::string::npos);
    // UDP inspection off somewhere: the DNS rule gets its twin.
    int dns = 0;
    for (const auto& r : c.rules().packet_rules)
        if ((r.flags & 0x0008) && r.proto == 17 && (port_of(c, r.dst) == 53 || port_of(c, r.src) == 53)) ++dns;
    EXPECT_EQ(dns, 2);

    // Strict posture turns global TCP inspection on.
    c = compile_text(engine("<PacketFilter id=\"1\"/>", "<SystemSetting name=\"securityPosture\" value=\"1\"/>"
                                                        "<InterfaceConfig interface=\"0\"/>"));
    ASSERT_EQ(c.errors, 0) << c.err;
    // securityPosture 1 sets global TCP inspection and logging (w[1] and w[2]) although interface
    // 0 sets neither, and a note reports it.
    EXPECT_EQ(c.rules().interfaces[0].w[1], 1u);
    EXPECT_EQ(c.rules().interfaces[0].w[2], 1u);
    EXPECT_NE(c.err.find("overriding disabled global stateful configuration because of strict mode"), std::string::npos);

    struct bad {
        std::string xml, error;
    } bads[] = {
        {"<InterfaceConfig EnableTCPStatefulInspection=\"true\"/>", "no interface id specified"},
        {"<InterfaceConfig interface=\"1\" Colour=\"1\"/>", "unexpected attribute"},
        {"<InterfaceConfig interface=\"32\"/>", "invalid interface id"},
    };
    // Each fragment gives exactly one error; interface id 32 is already reported as invalid.
    for (const auto& b : bads) {
        compiled k = compile_text(policy(b.xml));
        EXPECT_EQ(k.errors, 1) << b.xml << k.err;
        EXPECT_NE(k.err.find(b.error), std::string::npos) << k.err;
    }
}

}  // namespace
