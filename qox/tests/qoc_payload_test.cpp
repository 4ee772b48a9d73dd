// Connection types, payload type programs, payload filters, rule contexts,
// and the pattern tables the finishing step emits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "payload_walker.h"
#include "qoc_test_util.h"
#include "qox/filter_file.h"
#include "qox/globals.h"
#include "qox/qoc_payload.h"

using namespace qoctest;

namespace {

// Empty fixture; the aliases Ct, Types, Filters and Automata below reuse it so each group of tests
// gets its own suite name.
class Payload : public testing::Test {};

// Plain substring search over the collected error output, so a message still matches when the
// compiler adds text around it; true for any match, not only at the start.
bool has(const compiled& c, const std::string& text) { return c.err.find(text) != std::string::npos; }

// Builds a conType element from raw attribute text: self-closing when body is empty, otherwise
// wrapped around body; e.g. ct("ctype=\"1\"") gives <conType ctype="1"/> plus a newline, so
// several calls can be concatenated.
std::string ct(const std::string& attrs, const std::string& body = "") {
    return "<conType " + attrs + (body.empty() ? "/>" : ">" + body + "</conType>") + "\n";
}

using Ct = Payload;
using Types = Payload;
using Filters = Payload;
using Automata = Payload;

}  // namespace

// ---- Connection types ----

TEST_F(Ct, AttributeErrors) {
    // One negative case: a policy fragment and a substring that must appear in the compiler's
    // error output.
    struct row {
        std::string body;
        std::string text;
    } rows[] = {
        {ct("ctype=\"1\" tcp=\"1\" port=\"70000\""), "error parsing port/port range"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"-1\""), "error parsing port/port range"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"1-65536\""), "error parsing port/port range"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80x\""), "error parsing port/port range"},
        {ct("ctype=\"1\" port=\"80\""), "tcp or udp required for port range"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"90-80\""), "invalid port range"},
        {ct("ctype=\"1\" tcp=\"1\""), "invalid port range"},
        {ct("tcp=\"1\" port=\"80\""), "no ctype specified"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\" specificIP=\"10.1.2.*\""), "mask not allowed, exact ip address is required"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\" specificIP=\"10.1.2\""), "unexpected ip format"},
        {"<sslConfig id=\"0\" port=\"443\"/>", "ssl config id cannot be 0"},
        {"<sslConfig id=\"3\" ctype=\"4\" port=\"443\"/>", "ssl config ctype should not be specified"},
        {"<sslConfig id=\"3\" port=\"443-445\" specificIP=\"10.0.0.1\"/>",
         "port range not supported for ssl config with specificip"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\" dynamic_port=\"ftp\""), "dynamic port but no dport_id defined"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\" dynamic_port=\"ftp\" qom_id=\"1\"") +
             ct("ctype=\"2\" tcp=\"1\" port=\"81\" dynamic_port=\"ftp\" qom_id=\"1\""),
         "duplicate dynamic port definition"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\" more=\"true\"") + ct("ctype=\"1\" tcp=\"1\" port=\"81\" inbound=\"1\""),
         "not all conType with same ctype are in the same direction"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\"") + ct("ctype=\"1\" tcp=\"1\" port=\"81\""),
         "duplicate or out of order contype definitions"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\" bogus=\"1\""), "unrecognised attribute"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80-90\" more=\"true\"") + ct("ctype=\"1\" tcp=\"1\" port=\"85\""),
         "application type 1 has duplicate ports or overlapping port ranges for port 85"},
        // The overlap check reaches the last port.
        {ct("ctype=\"1\" tcp=\"1\" port=\"65534\" more=\"true\"") + ct("ctype=\"1\" tcp=\"1\" port=\"65000-65535\""),
         "application type 1 has duplicate ports or overlapping port ranges for port 65534"},
        {"<sslConfig id=\"3\" port=\"443\"/><sslConfig id=\"4\" port=\"443\"/>",
         "ambiguous ssl config, multiple apply to 443"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\"", "<sub/>"), "missing <name> for sub"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\"", "<sub name=\"a\"/><sub name=\"a\"/>"), "duplicate sub definition"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\"", "<event/>"), "missing <name> for event"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\"", "<event name=\"e\"/><event name=\"e\"/>"), "duplicate event definition e"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\"", "<var name=\"x:a\"/>"),
         "scope=connection|global must be specified for variable x:a"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\"", "<var name=\"a\" scope=\"global\"/>"),
         "variable name a is not of form prefix:name"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\"", "<var name=\"x:a\" scope=\"global\"/><var name=\"x:a\" scope=\"connection\"/>"),
         "variable x:a is not globally unique"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\"", "<var name=\"x:a\" scope=\"global\"/><var name=\"x:a\" scope=\"global\"/>"),
         "duplicate var definition x:a"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\"", "<type name=\"t\"/>"), "type name t is not of form prefix:name"},
        {ct("ctype=\"1\" tcp=\"1\" port=\"80\"", "<bogus/>"), "unrecognised element"},
    };
    // Each fragment is compiled alone inside policy(), so one case's errors cannot leak into
    // another; on failure the fragment and the full error text are printed.
    for (const row& r : rows) {
        compiled c = compile_text(policy(r.body));
        // At least one error, not exactly one, because a malformed element may trigger follow-on
        // messages besides the one looked for.
        EXPECT_GE(c.errors, 1) << r.body << "\n" << c.err;
        EXPECT_TRUE(has(c, r.text)) << r.body << "\n" << c.err;
    }
}

// Nine policy ctypes (10 to 17 plus the sslConfig) become internal types 1 to 9 in order of
// appearance, as the trailing numbers say; they yield 11 records because ctype 12 has two elements
// and the dynamic port adds a record of its own.
TEST_F(Ct, RecordsAndFlags) {
    const std::string body =
        ct("ctype=\"10\" tcp=\"1\" port=\"80\" name=\"web\"") +                        // 1
        ct("ctype=\"11\" udp=\"1\" tcp=\"1\" port=\"53\" inbound=\"1\" interfaces=\"6\"") +  // 2
        ct("ctype=\"12\" tcp=\"1\" port=\"2000-3000\" more=\"true\"") +               // 3, two elements
        ct("ctype=\"12\" tcp=\"1\" port=\"100-200\"") +
        ct("ctype=\"13\" icmp_type=\"8\"") +                                           // 4
        ct("ctype=\"14\" tcp=\"1\" port=\"1-20000\"") +                                // 5, wide
        ct("ctype=\"15\" tcp=\"1\" port=\"21\" dynamic_port=\"ftpdata\" qom_id=\"7\"") +  // 6
        ct("ctype=\"16\" tcp=\"1\" port=\"8080\" name=\"http hbx\" sslUmKey=\"1\"") +   // 7
        ct("ctype=\"17\" tcp=\"1\" port=\"22\" specificIP=\"10.1.2.3\"") +             // 8
        "<sslConfig id=\"9\" port=\"443\" specificIP=\"10.0.0.1\"/>\n";                // 9
    // Records come out ordered by internal type and, within a type, by low port, which is why
    // 100-200 precedes 2000-3000 below even though it was written second.
    compiled c = compile_text(policy(body));
    ASSERT_EQ(c.errors, 0) << c.err;
    const auto& t = c.prog().contypes;
    ASSERT_EQ(t.size(), 11u);
    using namespace qoc_ct;
    // Expected fields of each record, in the order the records are emitted.
    struct want {
        uint32_t lo, hi, flags;
        uint16_t ctype;
    } w[] = {
        {80, 80, TCP, 1},
        {53, 53, TCP | UDP | INBOUND, 2},
        {100, 200, TCP, 3},  // sorted by port within the type
        {2000, 3000, TCP, 3},
        {0, 0, ICMP | 8, 4},
        {1, 20000, TCP | WIDE, 5},
        {21, 21, TCP, 6},
        {65537, 65537, TCP, 6},  // the dynamic port's own record
        {8080, 8080, TCP | HBX | UMKEY, 7},
        {22, 22, TCP, 8},
        {443, 443, qoc_ct::SSL | INBOUND | TCP, 9},
    };
    // Only the first t.size() rows of w are read, so the table must stay in step with the 11
    // asserted above.
    for (size_t i = 0; i < t.size(); ++i) {
        EXPECT_EQ(t[i].port_low, w[i].lo) << i;
        EXPECT_EQ(t[i].port_high, w[i].hi) << i;
        EXPECT_EQ(t[i].flags, w[i].flags) << i;
        EXPECT_EQ(t[i].ctype, w[i].ctype) << i;
    }
    // interfaces keeps the attribute's value when given; record 0 had none and reads -1.
    EXPECT_EQ(t[1].interfaces, 6);
    EXPECT_EQ(t[0].interfaces, -1);
    EXPECT_EQ(t[9].ip, 0x0A010203u);
    EXPECT_EQ(t[10].ssl_id, 9u);
    // dports holds pairs of qom_id and assigned number: qom_id 7 maps to 65537, the first number
    // above the 16-bit port range, matching the extra record's port.
    EXPECT_EQ(c.prog().dports, (std::vector<uint32_t>{7, 65537}));
    // ct_first_record indexes records by internal type: type 3's two records begin at index 2 and
    // type 6's at index 6, with its dynamic record following at 7.
    EXPECT_EQ(c.prog().ct_first_record[3], 2u);
    EXPECT_EQ(c.prog().ct_first_record[6], 6u);
    EXPECT_EQ(c.prog().ct_nfilters.size(), 10u);  // internal types 0 to 9
    EXPECT_EQ(c.slot(91), 1u);                     // deep packet inspection on
}

// A dynamic port name used by code before its definition keeps the number
// the code got; an undefined one is only noted.
TEST_F(Ct, DynamicPortNumbers) {
    // Context code names "late" and "never" before any conType defines them; "late" takes 65537
    // and "never" 65538 on first use, then "early", defined first, gets the next free number 65539
    // and "late" keeps 65537 when its definition arrives.
    compiled c = compile_text(policy("<context id=\"1\" name=\"x\">drule_alloc r1 late\ndrule_add r1\n"
                                     "drule_alloc r2 never\n</context>" +
                                     ct("ctype=\"1\" tcp=\"1\" port=\"20\" dynamic_port=\"early\" qom_id=\"3\"") +
                                     ct("ctype=\"2\" tcp=\"1\" port=\"0-65535\" dynamic_port=\"late\" qom_id=\"4\"")));
    ASSERT_EQ(c.errors, 0) << c.err;
    // The pairs follow conType order: early (qom_id 3) then late (qom_id 4), with the numbers
    // traced above.
    EXPECT_EQ(c.prog().dports, (std::vector<uint32_t>{3, 65539, 4, 65537}));
    // The full range adds no range record, only the dynamic port's own.
    ASSERT_EQ(c.prog().contypes.size(), 3u);
    // Sorted by type then port, type 1 holds port 20 and its dynamic record 65539, so index 2 is
    // type 2's only record, 65537.
    EXPECT_EQ(c.prog().contypes[2].port_low, 65537u);
    // Only a note: the error count stayed 0 above even though "never" has no definition.
    EXPECT_TRUE(has(c, "note: dynamic port never->65538 is referenced but not defined (apptype not applied)")) << c.err;
    // The instructions at indexes 1 and 2 still carry 65537, the number given at first use, so a
    // later definition does not renumber code already compiled.
    const auto& in = c.prog().instrs;
    EXPECT_EQ(in[1].op, 88);
    EXPECT_EQ(in[1].a, 65537);
    EXPECT_EQ(in[2].a, 65537);
}

// Captures the statistics stream by pointing the global qoc_statsfp at a temporary file for the
// compile, then reads what was written.
TEST_F(Ct, EqualTypesShareOneNumber) {
    // mkstemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char path[] = "/tmp/qoc_stats_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Opened "w+" so the same stream can be read back after the compile writes to it.
    FILE* f = fdopen(fd, "w+");
    qoc_statsfp = f;
    const std::string body = ct("ctype=\"5\" tcp=\"1\" port=\"80-81\"") + ct("ctype=\"6\" tcp=\"1\" port=\"80-81\"") +
                             ct("ctype=\"7\" tcp=\"1\" port=\"80-81\" inbound=\"1\"") +
                             ct("ctype=\"8\" tcp=\"1\" port=\"80-81\" interfaces=\"2\"") +
                             ct("ctype=\"9\" icmp_type=\"8\"") + ct("ctype=\"10\" icmp_type=\"0\"") +
                             "<filter ctype=\"6\" id=\"1\"><rule pat=\"abc\"/></filter>";
    compiled c = compile_text(policy(body));
    // The global is cleared before the file is closed, so no later compile writes to a closed
    // stream.
    qoc_statsfp = nullptr;
    // The compile leaves the position at the end of what it wrote; rewind is needed before reading
    // it back.
    std::rewind(f);
    std::string stats;
    for (int ch; (ch = std::fgetc(f)) != EOF;) stats.push_back(char(ch));
    std::fclose(f);
    std::remove(path);
    ASSERT_EQ(c.errors, 0) << c.err;
    // Types 5 and 6 have identical port, protocol and direction, so 6 is folded into 5's internal
    // number 1 instead of getting its own.
    EXPECT_NE(stats.find("mapping qom_ctype 5 to internal ctype 1 (internal)\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("compressing qom_ctype 6 to equivalent ctype 1 (internal)\n"), std::string::npos) << stats;
    // Direction, interfaces and ICMP type make different types.
    EXPECT_NE(stats.find("mapping qom_ctype 7 to internal ctype 2 (internal)\n"), std::string::npos) << stats;
    // Type 9 (ICMP type 8) took internal 4, so type 10 with ICMP type 0 lands on 5 rather than
    // being folded into 4.
    EXPECT_NE(stats.find("mapping qom_ctype 8 to internal ctype 3 (internal)\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("mapping qom_ctype 10 to internal ctype 5 (internal)\n"), std::string::npos) << stats;
    // Overlapping types across directions are reported per port.
    EXPECT_NE(stats.find("port 80 IN has ctypes  1 (tcp) 0 (udp) 0 (ssl)\nport 80 OUT has ctypes  2 (tcp) 0 (udp) 0 (ssl)\n"),
              std::string::npos) << stats;
    // Five internal types, hence five records; the folded type 6 adds none.
    EXPECT_EQ(c.prog().contypes.size(), 5u);
    // Entry 0 of filters is not one of the policy's filters: one filter here gives size 2, and
    // four give size 5 in the filter tests.
    ASSERT_EQ(c.prog().filters.size(), 2u);
    EXPECT_EQ(c.prog().filters[1].ctype, 1);  // policy type 6 is internal 1
}

// 255 distinct types fit, giving ct_nfilters entries for internal 0 to 255; one more distinct type
// makes exactly one error.
TEST_F(Ct, InternalTypeLimit) {
    std::string body;
    // Each type gets its own port i+1, so no two are equal and none are folded into another's
    // number.
    for (int i = 0; i < 255; ++i) body += ct("ctype=\"" + std::to_string(i + 1) + "\" tcp=\"1\" port=\"" + std::to_string(i + 1) + "\"");
    compiled c = compile_text(policy(body));
    EXPECT_EQ(c.errors, 0) << c.err;
    EXPECT_EQ(c.prog().ct_nfilters.size(), 256u);
    body += ct("ctype=\"999\" tcp=\"1\" port=\"999\"");
    c = compile_text(policy(body));
    EXPECT_EQ(c.errors, 1);
    EXPECT_TRUE(has(c, "too many application types")) << c.err;
}

// Type i covers 101-i to 100, so port 100 is covered by all 17 types while port 99 has 16; the
// single error at port 100 shows 16 types per port pass and 17 do not.
TEST_F(Ct, PerPortLimits) {
    std::string body;
    for (int i = 1; i <= 17; ++i)
        body += ct("ctype=\"" + std::to_string(i) + "\" tcp=\"1\" port=\"" + std::to_string(101 - i) + "-100\"");
    compiled c = compile_text(policy(body));
    EXPECT_EQ(c.errors, 1) << c.err;
    EXPECT_TRUE(has(c, "too many application types apply to port 100")) << c.err;
}

// The sweep over sorted ranges gives the per-port scan's messages, in order.
TEST(CtAnalysis, SweepMatchesScan) {
    // Fixed seed, so every run checks the same 40 random record sets.
    std::mt19937 rng(11);
    for (int round = 0; round < 40; ++round) {
        std::vector<qox_contype> recs;
        // One to 30 types, each with one to four records that may overlap both within and across
        // types.
        const int ntypes = 1 + int(rng() % 30);
        for (int t = 1; t <= ntypes; ++t) {
            const int n = 1 + int(rng() % 4);
            for (int k = 0; k < n; ++k) {
                qox_contype r;
                r.ctype = uint16_t(t);
                // Every third round places ranges at 65400 and above, with highs clamped to 65535,
                // to exercise the top of the port space.
                const uint32_t base = (round % 3 == 0) ? 65400 : 0;
                r.port_low = base + rng() % 136;
                r.port_high = std::min<uint32_t>(65535, r.port_low + rng() % 40);
                // kind 0 gives UDP, kind 4 gives TCP with SSL, others plain TCP; direction is
                // random.
                const uint32_t kind = rng() % 5;
                r.flags = (kind == 0 ? qoc_ct::UDP : qoc_ct::TCP) | (rng() % 2 ? qoc_ct::INBOUND : 0) |
                          (kind == 4 ? qoc_ct::SSL : 0);
                // About one record in 17 becomes ICMP type 3, keeping its random ports.
                if (rng() % 17 == 0) r.flags = qoc_ct::ICMP | 3;
                recs.push_back(r);
            }
        }
        // Every fifth round adds a record at 65537, above the port range, which both analyses must
        // treat alike.
        if (round % 5 == 0) {
            qox_contype d;  // a dynamic port record lies beyond the port space
            d.port_low = d.port_high = 65537;
            d.flags = qoc_ct::TCP;
            recs.push_back(d);
        }
        // Both with and without statistics output, the two analyses must emit equal messages in
        // the same order, compared element by element.
        for (bool stats : {false, true}) {
            std::vector<qoc_ct_message> a, b;
            qoc_analyze_contypes_scan(recs, stats, [&](const qoc_ct_message& m) { a.push_back(m); });
            qoc_analyze_contypes_sweep(recs, stats, [&](const qoc_ct_message& m) { b.push_back(m); });
            // Sizes are checked first so a mismatch reports counts before the full comparison.
            ASSERT_EQ(a.size(), b.size()) << round;
            EXPECT_TRUE(a == b) << round;
        }
    }
}

// The per-port check stops at port 65534: the last port is never checked.
TEST(CtAnalysis, LastPortIsNotChecked) {
    // Two identical type-1 records, so every port of the range is covered twice and should be
    // reported as overlapping.
    auto twice = [](uint32_t low, uint32_t high) {
        qox_contype r;
        r.ctype = 1;
        r.port_low = low;
        r.port_high = high;
        r.flags = qoc_ct::TCP;
        return std::vector<qox_contype>{r, r};
    };
    const std::string dup = "application type 1 has duplicate ports or overlapping port ranges for port ";
    // Cases: 65535 alone gives nothing; 65534-65535 reports 65534 only; 65533-65534 reports both
    // ports.
    struct {
        uint32_t low, high;
        std::vector<std::string> want;
    } cases[] = {
        {65535, 65535, {}},
        {65534, 65535, {dup + "65534"}},
        {65533, 65534, {dup + "65533", dup + "65534"}},
    };
    for (const auto& c : cases) {
        // Both analyses share one signature (records, stats flag, message callback), so they are
        // run from one list with identical expectations.
        for (auto run : {qoc_analyze_contypes_scan, qoc_analyze_contypes_sweep}) {
            std::vector<std::string> got;
            run(twice(c.low, c.high), false, [&](const qoc_ct_message& m) { got.push_back(m.text); });
            EXPECT_EQ(got, c.want) << c.low << "-" << c.high;
        }
    }
}

// ---- Payload type programs ----

namespace {

// Flattens the program's type nodes to (kind, arg) pairs in emitted order for direct comparison.
std::vector<std::pair<uint32_t, int32_t>> nodes_of(const compiled& c) {
    std::vector<std::pair<uint32_t, int32_t>> v;
    for (const auto& n : c.prog().type_nodes) v.emplace_back(n.kind, n.arg);
    return v;
}

// Wraps one type named p:t in a ctype 1 conType on port 80; extra goes before the type, so a test
// can pre-declare subs, vars or a clashing type.
std::string typed(const std::string& type_body, const std::string& extra = "") {
    return policy(ct("ctype=\"1\" tcp=\"1\" port=\"80\"", extra + "<type name=\"p:t\">" + type_body + "</type>"));
}

}  // namespace

// Node args that name positions are absolute node indexes; p:t is the only type and starts at 0.
// In the if row, each 58 node points at the next clause marker (elseif at 6, else at 11), and each
// 36 jump points at the closing 61 node at 13.
TEST_F(Types, Programs) {
    using V = std::vector<std::pair<uint32_t, int32_t>>;
    // One type body and the node stream it must compile to.
    struct row {
        std::string body;
        V want;  // nodes after the opening {55, name}
    } rows[] = {
        {"<string pat=\"GET \"/><istr pat=\"Host\" hold=\"true\"/>", {{7, 0}, {8, 1}}},
        {"<be/><int min=\"1\" max=\"9\"/><int2/><le/><int4/><byte/>", {{4, 4}, {24, 1}, {25, 9}, {3, 2}, {2, 4}, {0, 1}}},
        {"<choice><case val=\"1\"><byte/></case><case default=\"1\"><blob len=\"3\"/></case></choice>",
         {{20, 0}, {22, 1}, {0, 1}, {33, 0}, {23, 0}, {5, 3}, {33, 0}, {21, 0}}},
        // while head (exit), condition, do (exit), body, continue, jump back, end.
        {"<while><byte/><do/><blob len=\"1\"/><continue/></while>",
         {{37, 7}, {0, 1}, {38, 7}, {5, 1}, {36, 1}, {45, 1}}},
        {"<while><byte/><do/><if><byte/><then/><break/></if></while>",
         {{37, 11}, {0, 1}, {38, 11}, {57, 0}, {0, 1}, {58, 9}, {39, 1}, {36, 11}, {61, 0}, {45, 1}}},
        {"<loop/><byte/><rep/>", {{31, 0}, {0, 1}, {32, 1}}},
        {"<if><byte/><then/><blob len=\"1\"/><elseif/><byte/><then/><blob len=\"2\"/><else/><blob len=\"3\"/></if>",
         {{57, 0}, {0, 1}, {58, 6}, {5, 1}, {36, 13}, {60, 0}, {0, 1}, {58, 11}, {5, 2}, {36, 13}, {59, 0}, {5, 3},
          {61, 0}}},
        {"<try><byte/><catch/><blob len=\"1\"/></try>", {{42, 4}, {0, 1}, {36, 6}, {44, 0}, {5, 1}}},
        {"<limit len=\"10\"><hex/><dec/><num base=\"16\"/><peek/></limit>",
         {{40, 10}, {50, 0}, {18, 16}, {50, 0}, {18, 10}, {50, 0}, {18, 16}, {17, 1}, {41, 0}}},
        {"<regex expr=\"ab*c\"/><munch set=\"^ab\"/><skip levels=\"2\"/><scan tag=\"uri\" break=\"3\"/><process/>",
         {{13, 0}, {15, 0}, {27, 2}, {28, 2}, {26, 3}, {29, 2}, {27, 0}}},
        {"<tokbuf><tok delim=\" ;\" cont=\"true\"/><tokclr/></tokbuf><hashstart/><hashend/><dstring reg=\"r2\" nocase=\"1\"/>",
         {{46, 0}, {48, 0}, {53, 1}, {16, 0}, {47, 0}, {56, 0}, {64, 0}, {11, 2}, {7, -1}, {12, 1}}},
        {"<exec>load r1 5\nadd r1 1\n</exec><byte/>", {{30, 1}, {0, 1}}},
    };
    // Each row compiles as its own one-type program, so indexes in the expected streams start
    // fresh.
    for (const row& r : rows) {
        compiled c = compile_text(typed(r.body));
        ASSERT_EQ(c.errors, 0) << r.body << "\n" << c.err;
        V got = nodes_of(c);
        // Every program begins and ends with a kind-55 node; only the part between is compared to
        // the row.
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got.front().first, 55u);
        EXPECT_EQ(got.back().first, 55u);
        V mid(got.begin() + 1, got.end() - 1);
        EXPECT_EQ(mid, r.want) << r.body;
    }
    // Structures and tables behind the nodes.
    compiled c = compile_text(typed("<istr pat=\"HeLLo\"/><munch set=\"^ab\"/>"));
    ASSERT_EQ(c.errors, 0) << c.err;
    ASSERT_EQ(c.prog().bmhs.size(), 1u);
    const qox_bmh& b = c.prog().bmhs[0];
    EXPECT_EQ(b.w[256], 5);
    EXPECT_EQ(b.w[258], 1);
    const auto& pool = c.prog().strpool;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&pool[size_t(b.w[257]) + 1]), 5), "hello");
    ASSERT_EQ(c.prog().class_sets.size(), 1u);
    // The set ^ab is negated: 'a' is not a member and 'c' is.
    EXPECT_EQ(c.prog().class_sets[0].b['a'], 0);
    EXPECT_EQ(c.prog().class_sets[0].b['c'], 1);
    // A struct refers to an earlier type by its opening node.
    c = compile_text(policy(ct("ctype=\"1\" tcp=\"1\" port=\"80\"",
                               "<type name=\"p:a\"><byte/></type><type name=\"p:b\"><struct name=\"p:a\"/>"
                               "<onerror handler=\"p:a\"/></type>")));
    ASSERT_EQ(c.errors, 0) << c.err;
    EXPECT_EQ(nodes_of(c)[4], (std::pair<uint32_t, int32_t>{6, 0}));
    EXPECT_EQ(nodes_of(c)[5], (std::pair<uint32_t, int32_t>{34, 0}));
    // Instructions name types as lexers by the same node index.
    c = compile_text(policy(ct("ctype=\"1\" tcp=\"1\" port=\"80\"",
                               "<type name=\"p:a\"><byte/></type><type name=\"p:b\"><byte/></type>") +
                            "<filter ctype=\"1\" id=\"1\"><rule pat=\"x\">lex p:b\nmodinsert p:a 3\n</rule></filter>"));
    ASSERT_EQ(c.errors, 0) << c.err;
    // Each flag keeps only the last matching instruction's result, which is enough here since each
    // op appears once.
    bool lex = false, mod = false;
    for (const auto& in : c.prog().instrs) {
        if (in.op == 67) lex = in.a == 3;
        if (in.op == 70) mod = in.b == 0 && in.a == 3 && ((in.flags >> 12) & 0xF) == 2;
    }
    EXPECT_TRUE(lex);
    EXPECT_TRUE(mod);
}

// Each body is compiled in its own typed program; rows whose text starts with "note" are not
// errors, so only the message is checked for them.
TEST_F(Types, Errors) {
    struct row {
        std::string body, text;
    } rows[] = {
        {"<string/>", "missing pat attribute"},
        {"<int/>", "no preceeding default endian in type"},
        {"<be/><int min=\"5\" max=\"1\"/>", "int constraint error min > max"},
        {"<regex expr=\"ab*\"/>", "error in regexp"},
        {"<munch/>", "missing munch set"},
        {"<limit/>", "limit missing required len attribute"},
        {"<num base=\"8\"/>", "unsupported base"},
        {"<catch/>", "catch must be at top level inside try block"},
        {"<do/>", "do must be inside while loop"},
        {"<break/>", "break/continue not within loop"},
        {"<while><byte/></while>", "error in while loop, possible missing <do/> clause?"},
        {"<loop/><loop/>", "nested loop not allowed"},
        {"<rep/>", "no loop start defined for rep"},
        {"<then/>", "<then/> not directly inside <if>"},
        {"<if><byte/></if>", "missing <then> clause"},
        {"<if><then/><then/></if>", "misplaced <then/> clause"},
        {"<else/>", "else/elsif not directly inside <if>"},
        {"<if><else/></if>", "else without preceding <then> clause"},
        {"<if><then/><else/><else/></if>", "extraneous else clause"},
        {"<choice><choice/></choice>", "choices can not be nested"},
        {"<case val=\"1\"/>", "case can only be used inside a choice"},
        {"<struct name=\"p:none\"/>", "struct name not found"},
        {"<tok/>", "missing delim set"},
        {"<tokcmp/>", "missing tokcmp pat"},
        {"<plug/>", "missing plugin name"},
        {"<dbg/>", "missing dbg name"},
        {"<onerror/>", "missing handler= for <onerror>"},
        {"<onerror handler=\"p:x\"/>", "handler struct name not found"},
        {"<wobble/>", "unrecognised element"},
        {"<exec></exec>", "note: apptype=\"1\": empty exec block"},
    };
    for (const row& r : rows) {
        compiled c = compile_text(typed(r.body));
        // rfind with position 0 tests whether the expected text begins with "note".
        if (r.text.rfind("note", 0) != 0) {
            EXPECT_GE(c.errors, 1) << r.body << "\n" << c.err;
        }
        EXPECT_TRUE(has(c, r.text)) << r.body << "\n" << c.err;
    }
    // extra declares p:t before typed adds its own p:t, so the second definition clashes.
    compiled c = compile_text(typed("", "<type name=\"p:t\"/>"));
    EXPECT_TRUE(has(c, "duplicate type definition p:t")) << c.err;
}

// ---- Payload filters ----

namespace {

// Shared types for the filter tests: ctype 1 (TCP 80) declares event ev and a connection-scoped
// c:v, ctype 2 is inbound TCP 25, ctype 3 is UDP 53.
const std::string kTypes = ct("ctype=\"1\" tcp=\"1\" port=\"80\"", "<event name=\"ev\"/><var name=\"c:v\" scope=\"connection\"/>") +
                           ct("ctype=\"2\" tcp=\"1\" port=\"25\" inbound=\"1\"") + ct("ctype=\"3\" udp=\"1\" port=\"53\"");

compiled filters(const std::string& body) { return compile_text(policy(kTypes + body)); }

// Indexes the program's pattern blocks directly by tag number.
const qox_pattern_block& block(const compiled& c, int tag) { return c.prog().blocks[tag]; }

// Rule records of a tag's block (automaton records, then further ones).
std::vector<qox_pattern_rule> records(const compiled& c, int tag) {
    // Entry 0 of a block's rules is skipped; real records start at 1, matching indexes like
    // n_auto_rules + 1 used elsewhere.
    const auto& b = block(c, tag);
    return std::vector<qox_pattern_rule>(b.rules.begin() + 1, b.rules.end());
}

}  // namespace

// For the outbound type, rule and fwd land on tag 0, bwd, rev and reverse="1" on 1, uri on 2,
// uriquery on 3; the inbound type 2 moves rule to 6 and bwd or tag="bwd" to 7; "#9" and the
// declared tag 12 are taken literally.
TEST_F(Filters, TagsOfRules) {
    compiled c = filters(
        "<filter ctype=\"1\" id=\"1\" name=\"f1\"><rule pat=\"aa\"/><fwd pat=\"ab\"/><bwd pat=\"ac\"/><rev pat=\"ad\"/>"
        "<uri pat=\"ae\"/><uriquery pat=\"af\"/><rule pat=\"ag\" reverse=\"1\"/><rule pat=\"ah\" tag=\"#9\"/></filter>"
        "<filter ctype=\"2\" id=\"2\"><rule pat=\"ba\"/><bwd pat=\"bb\"/><rule pat=\"bc\" tag=\"bwd\"/></filter>"
        "<filter ctype=\"1\" id=\"3\">#pragma declare_tag(12, \"mine\")\n#pragma use_tag(\"mine\")\n"
        "<rule pat=\"ca\"/></filter><filter ctype=\"1\" id=\"4\"><rule pat=\"da\"/></filter>");
    ASSERT_EQ(c.errors, 0) << c.err;
    struct want {
        int tag;
        std::vector<std::string> pats;
    } w[] = {
        {0, {"aa", "ab", "da"}}, {1, {"ac", "ad", "ag"}}, {2, {"ae"}}, {3, {"af"}},
        {6, {"ba"}},             {7, {"bb", "bc"}},             {9, {"ah"}}, {12, {"ca"}},
    };
    // ntags is the highest tag used plus one: 12 + 1 = 13.
    EXPECT_EQ(c.prog().ntags, 13u);
    for (const auto& x : w) {
        std::multiset<std::string> got;
        // Records of length 0 carry no pattern and are left out of the comparison.
        for (const auto& r : records(c, x.tag))
            if (r.len) got.insert(std::string(reinterpret_cast<const char*>(&c.prog().strpool[r.pat_off]), r.len));
        EXPECT_EQ(got, std::multiset<std::string>(x.pats.begin(), x.pats.end())) << "tag " << x.tag;
    }
    // Filter definitions sorted by type, then ordinal; inbound flagged.
    const auto& f = c.prog().filters;
    // Index 0 is reserved, then filters of internal type 1 (ids 1, 3, 4) by ordinal, then type 2's
    // id 2 with the inbound bit 21 set.
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[1].id, 1u);
    EXPECT_EQ(f[2].id, 3u);
    EXPECT_EQ(f[3].id, 4u);
    // Ordinals count from 0 within a type, so id 4, the third type-1 filter, has ordinal 2.
    EXPECT_EQ(f[3].ordinal, 2);
    EXPECT_EQ(f[4].id, 2u);
    EXPECT_EQ(f[4].flags & (1u << 21), 1u << 21);
    // ct_first_filter and ct_nfilters give each internal type's slice of the sorted list: type 1
    // starts at 1 with 3 filters, type 2 starts right after at 4.
    EXPECT_EQ(c.prog().ct_first_filter[1], 1u);
    EXPECT_EQ(c.prog().ct_nfilters[1], 3u);
    EXPECT_EQ(c.prog().ct_first_filter[2], 4u);
}

// The filter's state 3 is inherited by rules without their own state, while the xyz rule overrides
// it with 7.
TEST_F(Filters, RuleFields) {
    compiled c = filters(
        "<filter ctype=\"1\" id=\"1\" state=\"3\" cmask=\"2\" ctest=\"1\">"
        "<rule pat=\"\\dab|41 42|\\x43\" distmax=\"10\" gap=\"\\d\" case=\"1\"/>"
        "<rule pat=\"xyz\" offset=\"2,8\" state=\"7\"/>"
        "<rule pat=\"abc\\dxyz\\w\\w\"/></filter>"
        "<filter ctype=\"3\" id=\"2\"><rule pat=\"udp\"/></filter>");
    ASSERT_EQ(c.errors, 0) << c.err;
    const auto recs = records(c, 0);
    auto find = [&](const std::string& s) -> const qox_pattern_rule* {
        for (const auto& r : recs)
            if (r.len == s.size() && std::string(reinterpret_cast<const char*>(&c.prog().strpool[r.pat_off]), r.len) == s)
                return &r;
        return nullptr;
    };
    // \d, "ab", the hex bytes 41 42 and \x43 are stored as one six-byte string, a leading class
    // byte followed by "abABC".
    const qox_pattern_rule* r = find(std::string("\x02" "abABC"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->lead, 1);
    EXPECT_EQ(r->gap, 2);
    // dmax is the distmax attribute plus the stored length: 10 + 6 = 16.
    EXPECT_EQ(r->dmax, 10 + 6);
    EXPECT_EQ(r->state, 3);
    EXPECT_EQ(r->flags & 0xFF000000u, 0x21000000u);
    EXPECT_TRUE(r->flags & (1u << 21));
    EXPECT_TRUE(r->flags & (1u << 17));
    r = find("xyz");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->flags & (1u << 23));
    // dmin is the offset start plus the pattern length minus one: 2 + 3 - 1 = 4.
    EXPECT_EQ(r->dmin, 2 + 3 - 1);
    EXPECT_EQ(r->state, 7);
    // A chained pattern: the first segment searched, the rest as a chain.
    r = find("abc");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ext, 1);
    EXPECT_TRUE(r->flags & (1u << 15));
    const auto& b = block(c, 0);
    ASSERT_EQ(b.n_ext, 1);
    const qox_pattern_rule& chain = b.rules[b.ext_index[1]];
    // The chain record's lead 1 and trail 2 count the class entries at its start and end.
    EXPECT_EQ(chain.len, 6);  // \dxyz and two folded classes
    EXPECT_EQ(chain.trail, 2);
    EXPECT_EQ(chain.lead, 1);
    // recs skips rules[0], so a record's position in recs plus one is its index in the block's
    // rules and side tables.
    const size_t abc = size_t(r - recs.data()) + 1;
    EXPECT_EQ(b.side[abc].w3, 1u);
    EXPECT_EQ(b.side[abc].filter, 1u);
    // A UDP type's rules say so.
    ASSERT_EQ(records(c, 0).size(), recs.size());
    bool udp = false;
    for (const auto& x : recs) udp = udp || (x.flags & (1u << 16));
    EXPECT_TRUE(udp);
}

// Rule records beyond the automaton ones (n_further) follow them in the block: the init rule
// first, then the counter rule.
TEST_F(Filters, CountersEventsAndInitRules) {
    compiled c = filters(
        "<filter ctype=\"1\" id=\"1\"><rule pat=\"one\">startcount 5\n</rule><counter>log \"hit\"\n</counter>"
        "<init>load r1 1\n</init><rule event=\"ev\">load r2 2\n</rule><rule pat=\"two\">signal ev\n</rule></filter>");
    ASSERT_EQ(c.errors, 0) << c.err;
    const auto& b = block(c, 0);
    EXPECT_EQ(b.n_further, 2);  // the init rule, the counter rule
    const qox_pattern_rule& init = b.rules[size_t(b.n_auto_rules + 1)];
    const qox_pattern_rule& counter = b.rules[size_t(b.n_auto_rules + 2)];
    EXPECT_TRUE(init.flags & (1u << 20));
    EXPECT_EQ(counter.counter, 1);
    // Pattern rules that start a count carry bit 22, counter 1 and a side link to the counter
    // record's index; the test requires at least one such rule.
    bool linked = false;
    for (int i = 1; i <= b.n_auto_rules; ++i)
        if (b.rules[size_t(i)].flags & (1u << 22)) {
            EXPECT_EQ(b.rules[size_t(i)].counter, 1);
            EXPECT_EQ(b.side[size_t(i)].link, uint32_t(b.n_auto_rules + 2));
            linked = true;
        }
    EXPECT_TRUE(linked);
    // The event rule, its index and the closing entry.
    const auto& ev = c.prog().event_rules;
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].pat_off, 0u);
    EXPECT_EQ(ev[1].pat_off, 2u);
    EXPECT_EQ(c.prog().event_index, std::vector<uint32_t>{0});
    bool signal = false;
    // signal ev compiles to an instruction whose a is 0, ev's event number.
    for (const auto& in : c.prog().instrs) signal = signal || (in.op == 112 && in.a == 0);
    EXPECT_TRUE(signal);

    // Each row is a filter body that must fail with the given message when compiled alone.
    struct row {
        std::string body, text;
    } rows[] = {
        {"<rule pat=\"a\">startcount 1\n</rule><rule pat=\"b\"/>", "missing counter"},
        {"<rule pat=\"a\">startcount 1\n</rule>", "missing counter"},
        {"<counter/>", "counter without rule"},
        {"<rule event=\"nope\"/>", "event name 'nope' not defined"},
        {"<rule event=\"ev\" pat=\"x\"/>", "pattern cannot be specified for event rule"},
        {"<rule event=\"ev\">signal ev\n</rule>", "cannot signal another event from inside an event rule"},
        {"<rule pat=\"a\" gap=\"\"/>", "invalid gap class"},
        {"<rule pat=\"a\" gap=\"\\x\" distmax=\"4\"/>", "invalid gap class"},
        {"<rule pat=\"a\" gap=\"\\d\"/>", "must specify (max)distance constraint with gap"},
        {"<rule pat=\"a\" bogus=\"1\"/>", "unrecognised attribute"},
        {"<rule pat=\"\\d\"/>", "invalid pattern: has only char class content"},
        {"<rule/>", "missing pat attribute"},
        {"<rule pat=\"a\">jump 5\n</rule>", "jump outside instruction block"},
        {"<wobble/>", "unrecognised element wobble"},
        {"<log_options drop=\"1\"/>", "no log band specified"},
        {"<log_options band=\"#9\"/>", "invalid log band"},
        {"<var name=\"f:a\"/>", "scope=filter|local must be specified for variable 'f:a'"},
        {"<var name=\"a\" scope=\"filter\"/>", "filter scoped variable 'a' does not have prefix:name form"},
        {"<var name=\"f:a\" scope=\"global\"/>", "global variable 'f:a' must be defined in conType"},
        {"<var name=\"c:v\" scope=\"filter\"/>", "variable 'c:v' is not globally unique"},
        {"<urioptions raw_disallowed=\"41\"/>", "invalid hex char list"},
        {"<rule pat=\"a\"><then/></rule>", "<then/> not directly inside <if>"},
        {"<rule pat=\"a\"><for map=\"t1\" i=\"r1\"/></rule>", "expected <for map="},
        {"<rule pat=\"a\"><break/></rule>", "<break/continue> not inside <for>"},
    };
    // Every body goes inside a ctype 1 filter, where event ev and variable c:v exist.
    for (const row& r : rows) {
        compiled e = filters("<filter ctype=\"1\" id=\"1\">" + r.body + "</filter>");
        EXPECT_GE(e.errors, 1) << r.body << "\n" << e.err;
        EXPECT_TRUE(has(e, r.text)) << r.body << "\n" << e.err;
    }
    // Filter attributes that must be rejected; each row is compiled with one plain rule.
    struct frow {
        std::string attrs, text;
    } frows[] = {
        {"ctype=\"77\"", "filter using contype which has not been defined"},
        {"time=\"8-9\"", "expected time attribute time hh:mm,hh:mm"},
        {"day=\"1\"", "expected day attribute day dd,dd"},
        {"date=\"1,2\"", "expected date attribute day mm-dd,mm-dd"},
        {"yr=\"2020\"", "expected yr attribute yy,yy"},
        {"interfaces=\"0\"", "filter defined for 0 interfaces"},
        {"log=\"loud\"", "unrecognised log option"},
        {"context=\"nowhere\"", "undefined context nowhere"},
        {"schedbits=\"0101\"", "bitmap attribute too short"},
    };
    for (const frow& r : frows) {
        // Only the 77 row gives a ctype, so other rows may report more than one error; only the
        // expected message is checked.
        compiled e = filters("<filter id=\"1\" " + r.attrs + "><rule pat=\"a\"/></filter>");
        EXPECT_GE(e.errors, 1) << r.attrs << "\n" << e.err;
        EXPECT_TRUE(has(e, r.text)) << r.attrs << "\n" << e.err;
    }
}

// The first rule holds two pattern-group statements and an if/elseif/else chain; the second a
// table loop with a nested if, a break and a continue.
TEST_F(Filters, StructuredCode) {
    // if/then/elseif/else: IFTHEN targets the next clause, jumps go to the end.
    compiled c = filters(
        "<filter ctype=\"1\" id=\"1\"><rule pat=\"a\">pg\npg\n<if>eq r1 1\n<then/>load r2 1\n<elseif/>eq r1 2\n<then/>load r2 2\n"
        "<else/>load r2 3\n</if></rule><rule pat=\"b\"><for map=\"t1\" i=\"r1\" v=\"r2\">load r3 1\n<if>eq r3 1\n<then/>"
        "<break/></if><continue/></for></rule></filter>");
    ASSERT_EQ(c.errors, 0) << c.err;
    // Pattern groups are numbered per filter and counted in its definition.
    EXPECT_EQ(c.prog().filters[1].pg_count, 2u);
    EXPECT_TRUE(block(c, 0).rules[1].flags & (1u << 19));
    const auto& in = c.prog().instrs;
    std::vector<size_t> ifthen, jumps;
    size_t first = 0, endfor = 0, next = 0;
    // ifthen and jumps collect every position; first, next and endfor keep the last occurrence,
    // which is the only one here.
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i].op == 65) ifthen.push_back(i);
        if (in[i].op == 64) jumps.push_back(i);
        if (in[i].op == 119) first = i;
        if (in[i].op == 120) next = i;
        if (in[i].op == 121) endfor = i;
    }
    // Four IFTHENs: the if and elseif tests of the first rule, the loop's test and the nested if.
    ASSERT_EQ(ifthen.size(), 4u);
    // First if: clause 1 fails to the instruction after its jump.
    EXPECT_EQ(size_t(in[ifthen[0]].a), jumps[0] + 1);
    EXPECT_EQ(size_t(in[ifthen[1]].a), jumps[1] + 1);
    // Both clause-ending jumps target the same instruction, the closing NOP after the else.
    EXPECT_EQ(in[size_t(jumps[0])].a, in[size_t(jumps[1])].a);
    EXPECT_EQ(in[size_t(in[size_t(jumps[0])].a)].op, 0);  // the closing NOP
    // for: TABLE_FIRST operands, IFTHEN to TABLE_ENDFOR, break and continue.
    EXPECT_EQ(in[first].flags, uint16_t((1 << 12) | 0x0400 | 0x0077));
    // a and b match the register numbers of i="r1" and v="r2".
    EXPECT_EQ(in[first].a, 1);
    EXPECT_EQ(in[first].b, 2);
    // The IFTHEN right after TABLE_FIRST leaves the loop at TABLE_ENDFOR.
    EXPECT_EQ(size_t(in[first + 1].a), endfor);
    EXPECT_EQ(in[next].flags, in[first].flags);
    EXPECT_EQ(in[next + 1].op, 64);
    // After the step instruction a jump returns to the loop's IFTHEN test, first + 1, not to
    // TABLE_FIRST itself.
    EXPECT_EQ(size_t(in[next + 1].a), first + 1);
    // Exactly one jump goes to TABLE_ENDFOR (the break) and one to the step instruction (the
    // continue).
    int to_end = 0, to_next = 0;
    for (size_t j : jumps) {
        if (size_t(in[j].a) == endfor) ++to_end;
        if (size_t(in[j].a) == next) ++to_next;
    }
    EXPECT_EQ(to_end, 1);
    EXPECT_EQ(to_next, 1);
}

TEST_F(Filters, OptionsWindowsAndContexts) {
    // 168 characters give one per hour of a week; hour 10 is byte 10 / 8 = 1, bit 10 % 8 = 2,
    // checked below as hours[1] = 0x04.
    std::string sched(168, '0');
    sched[10] = '1';
    compiled c = filters(
        "<context id=\"40\" name=\"cx\" on_update=\"\" on_locked=\"true\" cache=\"5\" byvar=\"tbl/p:v\">load r1 1\n"
        "<var name=\"g:x\" scope=\"global\"/></context>"
        "<context id=\"41\" name=\"cy\" on_context=\"cx\" on_subtree=\"sub\"/>"
        "<filter ctype=\"1\" id=\"1\" name=\"Bypass Network Scanner Traffic\" time=\"!8:30,17:45\" day=\"1,5\" "
        "date=\"3-1,10-31\" yr=\"2020,2030\" interfaces=\"3\" log=\"drop,data,debug\" log_first_pdu=\"1\" "
        "log_first_pdu_time_interval=\"60\" context=\"cx\" schedbits=\"" + sched + "\">"
        "<log_options band=\"uri\" drop=\"0\" data=\"1\"/><log_options band=\"#7\" drop=\"1\"/>"
        "<filter_options packet_reset=\"1\" message_reset=\"true\"/>"
        "<urioptions raw_disallowed=\"|00 41|\" uri_disallowed=\"|20|\" query_disallowed=\"|ff|\" latin1_uri=\"1\" "
        "max_pathdepth=\"12\" max_pathlen=\"300\" detect_traversal=\"2\" detect_doubledecode=\"9\"/>"
        "<rule pat=\"a\"/></filter>"
        "<filter ctype=\"1\" id=\"2\" ruleContextId=\"41\" log=\"disable,drop\"><rule pat=\"b\"/></filter>"
        "<filter ctype=\"1\" id=\"3\"/>"
        "<PacketEngine><PacketFilter id=\"9\" type=\"1\" filterAction=\"1\" protocol=\"6\" frameType=\"2048\" "
        "context=\"cy\"/></PacketEngine>");
    // Mixing disable with drop on filter 2 is reported, yet the error count stays 0.
    ASSERT_EQ(c.errors, 0) << c.err;
    EXPECT_TRUE(has(c, "can't specify log_disabled with other log options")) << c.err;
    const auto& f = c.prog().filters;
    // Filter 3 has no rules and is dropped, leaving the reserved entry and filters 1 and 2.
    ASSERT_EQ(f.size(), 3u);  // the filter without rules is dropped
    const qox_filter_def& a = f[1];
    EXPECT_EQ(a.start_hour, 8);
    EXPECT_EQ(a.start_min, 30);
    EXPECT_EQ(a.end_hour, 17);
    EXPECT_EQ(a.end_min, 45);
    // The leading ! of the time window sets 0x8000 in negate; the hours and minutes keep their
    // values.
    EXPECT_EQ(a.negate, 0x8000);
    EXPECT_EQ(a.weekday_start, 1);
    EXPECT_EQ(a.weekday_end, 5);
    EXPECT_EQ(a.date_start_month, 3);
    EXPECT_EQ(a.date_end_day, 31);
    EXPECT_EQ(a.year_start, 2020);
    EXPECT_EQ(a.interfaces, 3);
    EXPECT_EQ(a.pdu_period, 60u);
    // Filter contexts are indexes into the contexts table: cx is entry 1 and cy, named by
    // ruleContextId 41, entry 2.
    EXPECT_EQ(a.context, 1u);
    EXPECT_EQ(a.hours[1], 0x04);
    const uint32_t want = (1u << 31) | (1u << 30) | (1u << 27) | (1u << 25) | (1u << 24) | (1u << 23) | (1u << 22) |
                          (1u << 20);
    EXPECT_EQ(a.flags, want);
    EXPECT_EQ(f[2].context, 2u);
    EXPECT_EQ(f[2].flags, 1u << 27);
    EXPECT_EQ(c.prog().flags, 0u);  // debugMode is off, so the debug request stays unflagged
    // Each log_options band sets its own log_bands entry: "uri" lands at 5 and "#7" at 7.
    EXPECT_EQ(c.prog().log_bands[5], 1u << 30);
    EXPECT_EQ(c.prog().log_bands[7], 0xE0000000u);
    // URI options block: bit n of a set is bit n % 32 of the big-endian word n / 32.
    const auto& u = c.prog().uriopt;
    // Layout: three 32-byte bit sets (raw, uri, query disallowed) at 0, 32 and 64, followed from
    // 96 by big-endian 16-bit options.
    ASSERT_EQ(u.size(), 122u);
    EXPECT_EQ(u[3], 0x01);        // 0x00
    EXPECT_EQ(u[8 + 3], 0x02);    // 0x41 = 65: word 2, bit 1
    EXPECT_EQ(u[32 + 4 + 3], 0x01);          // 0x20 = 32: word 1, bit 0
    EXPECT_EQ(u[64 + 28], 0x80);             // 0xff: word 7, bit 31
    // max_pathdepth 12 at 96 and max_pathlen 300 at 98, each high byte first.
    EXPECT_EQ((u[96] << 8) | u[97], 12);
    EXPECT_EQ((u[98] << 8) | u[99], 300);
    EXPECT_EQ((u[100] << 8) | u[101], 0x8000 | 0x1000);
    EXPECT_EQ((u[104] << 8) | u[105], 2);
    EXPECT_EQ((u[118] << 8) | u[119], 9);
    // Contexts: entry 0 empty, code start, dependency, strings.
    const auto& cx = c.prog().contexts;
    // Entry 0 is empty, then cx and cy in definition order.
    ASSERT_EQ(cx.size(), 3u);
    EXPECT_EQ(cx[1].id, 40u);
    EXPECT_EQ(cx[1].cache, 5u);
    EXPECT_EQ(cx[1].flags, (1u << 30) | (1u << 28));
    EXPECT_EQ(c.prog().instrs[cx[1].code].op, 21);
    const auto& pool = c.prog().strpool;
    // byvar "tbl/p:v" is split at the slash into two separate pool strings.
    EXPECT_STREQ(reinterpret_cast<const char*>(&pool[cx[1].str]), "tbl");
    EXPECT_STREQ(reinterpret_cast<const char*>(&pool[cx[1].varname]), "p:v");
    // on_context="cx" links cy to cx's index 1.
    EXPECT_EQ(cx[2].dep, 1u);
    EXPECT_EQ(cx[2].flags, 1u << 29);
    // The var declared inside the context is the program's only global variable.
    EXPECT_EQ(c.prog().gvars.size(), 1u);
    bool rule = false;
    // The packet filter's context="cy" resolves to the same index 2 used by filter contexts.
    for (const auto& r : c.rules().packet_rules)
        if (r.id == 9) {
            EXPECT_EQ(r.context, 2u);
            rule = true;
        }
    EXPECT_TRUE(rule);
    // Contexts must exist before use.
    c = filters("<context id=\"1\"/><context name=\"z\" on_context=\"q\" bogus=\"1\"/>");
    EXPECT_TRUE(has(c, "missing name attribute")) << c.err;
    EXPECT_TRUE(has(c, "dependent context q not previously defined")) << c.err;
    EXPECT_TRUE(has(c, "unrecognised context attribute")) << c.err;
    c = filters("<context id=\"1\" name=\"a\"/><context id=\"1\" name=\"a\"/>");
    // A second context repeating both name and id produces two errors, one per clash.
    EXPECT_EQ(c.errors, 2) << c.err;
    EXPECT_TRUE(has(c, "duplicate context name a")) << c.err;
    EXPECT_TRUE(has(c, "duplicate context id 1")) << c.err;
}

// ---- Pattern tables ----

TEST_F(Automata, WalkerFindsTheRules) {
    // Filter 11 and 12 patterns overlap on "passwd", so one input position yields hits from both
    // filters.
    const std::string body =
        "<filter ctype=\"1\" id=\"11\"><rule pat=\"GET /\"/><rule pat=\"/etc/passwd\"/><rule pat=\"x\"/></filter>"
        "<filter ctype=\"1\" id=\"12\"><rule pat=\"passwd\"/><rule pat=\"HTTP/1.\"/><bwd pat=\"200 OK\"/><bwd pat=\"y\"/>"
        "</filter>";
    compiled c = filters(body);
    ASSERT_EQ(c.errors, 0) << c.err;
    // The compiled program is serialized and read back, so the scan below runs on the loaded
    // tables, not the compiler's in-memory ones; a return of 0 from the reader is required.
    std::vector<uint8_t> file = payload_walker::write(*c.h);
    qox_config_header back;
    ASSERT_EQ(qox_read_filters_into(file.size(), file.data(), 0, &back), 0);
    const std::string fwd = "get /etc/passwd HTTP/1.1\r\nhost: x\r\n";
    // Tag 0 is scanned; each hit records pattern, end offset (one past its last byte) and filter
    // id.
    auto hits = payload_walker::scan(*back.program, 0, fwd);
    std::multiset<std::string> got;
    for (const auto& h : hits) got.insert(h.pattern + "@" + std::to_string(h.end) + "#" + std::to_string(h.filter_id));
    // "GET /" matches the lowercase "get /" ending at 5; "/etc/passwd" and "passwd" both end at
    // 15; "HTTP/1." starts at 16 and ends at 23; "x" is byte 32 of "host: x", ending at 33.
    const std::multiset<std::string> want = {"GET /@5#11", "/etc/passwd@15#11", "passwd@15#12", "HTTP/1.@23#12",
                                             "x@33#11"};
    EXPECT_EQ(got, want);
    // The single byte "x" is also in the forward first-byte table (rows folded).
    EXPECT_EQ(payload_walker::first_byte(*back.program, true, 'x'), std::vector<int>{2});
    // The lookup uses the exact byte given: 'x' finds an entry, 'X' finds none.
    EXPECT_TRUE(payload_walker::first_byte(*back.program, true, 'X').empty());
    EXPECT_EQ(payload_walker::first_byte(*back.program, false, 'y'), std::vector<int>{1});
    // In tag 1, "200 OK" is searched; "y" does not occur, so only filter 12's rule hits.
    hits = payload_walker::scan(*back.program, 1, "HTTP/1.1 200 ok");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].filter_id, 12u);
}

TEST_F(Automata, FirstByteTableLimit) {
    std::string rules;
    // 256 three-byte rules p0q to p255q fill rule numbers 0 to 255, so a single-byte rule after
    // them gets 256.
    for (int i = 0; i < 256; ++i) rules += "<rule pat=\"p" + std::to_string(i) + "q\"/>";
    compiled c = filters("<filter ctype=\"1\" id=\"1\">" + rules + "<rule pat=\"z\"/></filter>");
    EXPECT_EQ(c.errors, 1);
    // The message names rule 256, so only single-byte rules numbered below 256 can enter the
    // first-byte table.
    EXPECT_TRUE(has(c, "tag 0: single-byte pattern rule 256 does not fit the first-byte table")) << c.err;
    // With z first it is rule 0 and fits, shown by its entry in the eight-entry row for 'z'.
    c = filters("<filter ctype=\"1\" id=\"1\"><rule pat=\"z\"/>" + rules + "</filter>");
    EXPECT_EQ(c.errors, 0) << c.err;
    EXPECT_EQ(c.prog().fwd_first_byte[size_t('z') * 8], 1u);
}

// More states than the sparse words can address fail the compile with a
// message instead of writing tables that point nowhere.
TEST_F(Automata, StateSpaceLimit) {
    // Fixed seed; 24000 random 16-letter patterns share few prefixes, so their states exceed the
    // 262144 the tables can address.
    std::mt19937 rng(5);
    std::string rules;
    for (int i = 0; i < 24000; ++i) {
        std::string w(16, 'a');
        for (char& ch : w) ch = char('a' + rng() % 26);
        rules += "<rule pat=\"" + w + "\"/>";
    }
    compiled c = filters("<filter ctype=\"1\" id=\"1\">" + rules + "</filter>");
    EXPECT_EQ(c.errors, 1);
    // On failure only the first 2000 characters of output are printed, as the output of this
    // compile is large.
    EXPECT_TRUE(has(c, "more than the tables can address (262144)")) << c.out.substr(0, 2000);
}
