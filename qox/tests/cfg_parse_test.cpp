// Compiler diagnostics, maps, attribute parsers and the instruction assembler.
#include <gtest/gtest.h>

#include <cstring>

#include "qox/cfg_parse.h"
#include "qox/globals.h"

namespace {

// Every test starts from cleared globals (printing on, an empty error context) and a reset parser
// whose line callback reports 7, so each line-numbered diagnostic begins with "7: "; the op tables
// must be set up before any assembly.
struct ParseFixture : ::testing::Test {
    void SetUp() override {
        qoc_stdout = 1;
        erfu = qoc_erfu{};
        p.reset();
        // The callback captures the fixture, so a test may change line and later diagnostics
        // follow it.
        p.current_line = [this] { return line; };
        ASSERT_EQ(qoc_optables_setup(&p), 0);
    }
    void TearDown() override {
        // The error context and print switch are globals, so they are restored for the tests that
        // follow.
        erfu = qoc_erfu{};
        qoc_stdout = 1;
    }
    // Assembles text as instruction code and returns what it printed.
    std::string assemble(const std::string& text) {
        // With in_code set, processTextData assembles the text as instructions; screen below
        // clears it to parse the text between elements instead.
        p.in_code = true;
        p.text = text;
        // Diagnostics go to stderr, so capturing it lets a test compare their exact text.
        testing::internal::CaptureStderr();
        processTextData(&p);
        return testing::internal::GetCapturedStderr();
    }
    std::string screen(const std::string& text) {
        p.in_code = false;
        p.text = text;
        testing::internal::CaptureStderr();
        processTextData(&p);
        return testing::internal::GetCapturedStderr();
    }
    qoc_pinfo p;
    int line = 7;
};

using Diagnostics = ParseFixture;

// The prefix takes the most specific context present: filter with rule number, else apptype, else
// context; notes show the first two but drop a bare context, as the third case shows.
TEST_F(Diagnostics, PrefixesFollowTheErrorContext) {
    struct {
        std::optional<std::string> filter, apptype, context;
        std::string error, note;
    } cases[] = {
        {"web", "http", "c1", "7: error: filter=\"web\" rule=3: bad 5\n", "7: note: filter=\"web\" rule=3: bad 5\n"},
        {{}, "http", "c1", "7: error: apptype=\"http\": bad 5\n", "7: note: apptype=\"http\": bad 5\n"},
        {{}, {}, "c1", "7: error: context=\"c1\": bad 5\n", "7: note: bad 5\n"},
        {{}, {}, {}, "7: error: bad 5\n", "7: note: bad 5\n"},
    };
    for (const auto& c : cases) {
        erfu.filter = c.filter;
        erfu.apptype = c.apptype;
        erfu.context = c.context;
        erfu.rule = 3;
        testing::internal::CaptureStderr();
        errf(&p, "bad %d", 5);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
        testing::internal::CaptureStderr();
        notef(&p, "bad %d", 5);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.note);
    }
    // Four errors over four cases; the four notes add nothing to the count.
    EXPECT_EQ(p.errors, 4);  // notes count nothing

    // With printing switched off both kinds are silent, yet the error still counts, bringing the
    // total to five.
    qoc_stdout = 0;
    erfu = qoc_erfu{};
    testing::internal::CaptureStderr();
    errf(&p, "quiet");
    notef(&p, "quiet");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(p.errors, 5);
}

TEST_F(Diagnostics, EleventhErrorEndsTheProgram) {
    // The block runs in a child process: the eleventh error is printed and then the program exits
    // with code 1 and the "exit after 11 errs" line, so the std::exit(0) is never reached.
    EXPECT_EXIT(
        {
            for (int i = 0; i < 11; ++i) errf(&p, "e%d", i);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "7: error: e10\nexit after 11 errs\n");
    // Ten errors leave the program running.
    testing::internal::CaptureStderr();
    // Ten errors stay below the limit in this process; their output is captured and dropped.
    for (int i = 0; i < 10; ++i) errf(&p, "e%d", i);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.errors, 10);
}

TEST_F(Diagnostics, AssemblerErrorsCountTowardsTheLimit) {
    std::string text;
    // Eleven unknown mnemonics, each on its own line, each raising one error through the
    // assembler.
    for (int i = 0; i < 11; ++i) text += "bogus" + std::to_string(i) + "\n";
    EXPECT_EXIT(
        {
            p.in_code = true;
            p.text = text;
            processTextData(&p);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "unrecognised instruction\nexit after 11 errs");
}

TEST(Maps, AddFindDelete) {
    qoc_smap s;
    // Add returns 0 for a new key and -1 for a duplicate, which leaves the first value in place.
    EXPECT_EQ(smap_add(s, "b", 2), 0);
    EXPECT_EQ(smap_add(s, "a", 1), 0);
    EXPECT_EQ(smap_add(s, "b", 9), -1);
    EXPECT_EQ(smap_find(s, "b"), 2);  // the old value stays
    EXPECT_EQ(smap_find(s, "zz"), -1);
    // The map is ordered by key, so "a" comes first although "b" was added first.
    EXPECT_EQ(s.begin()->first, "a");
    // Delete returns the removed value, and -1 once the key is gone.
    EXPECT_EQ(smap_del(s, "b"), 2);
    EXPECT_EQ(smap_del(s, "b"), -1);

    qoc_fltmap f;
    int x = 0, y = 0;
    // The filter map keys on a pair of ints and stores pointers; a miss returns nullptr and
    // iteration runs in pair order, (1,9) before (2,1).
    EXPECT_EQ(fltmap_add(f, 2, 1, &x), 0);
    EXPECT_EQ(fltmap_add(f, 1, 9, &y), 0);
    EXPECT_EQ(fltmap_add(f, 2, 1, &y), -1);
    EXPECT_EQ(fltmap_find(f, 2, 1), &x);
    EXPECT_EQ(fltmap_find(f, 2, 2), nullptr);
    EXPECT_EQ(f.begin()->first, std::make_pair(1, 9));

    qoc_imap im;
    EXPECT_EQ(imap_add(im, 5, 50), 0);
    EXPECT_EQ(imap_add(im, 5, 51), -1);
    EXPECT_EQ(imap_find(im, 5), 50);
    EXPECT_EQ(imap_find(im, 6), -1);

    // Runs of records compared by content: here runs of one shared table.
    const std::vector<int> recs = {1, 2, 1, 2, 3};
    // The comparator gets the start and length of two runs in a shared record table and orders
    // them by length, then element by element; it returns -1, 0 or 1.
    qoc_ctmap ct([&](int32_t sa, int32_t la, int32_t sb, int32_t lb) {
        if (la != lb) return la < lb ? -1 : 1;
        for (int i = 0; i < la; ++i)
            if (recs[size_t(sa + i)] != recs[size_t(sb + i)]) return recs[size_t(sa + i)] < recs[size_t(sb + i)] ? -1 : 1;
        return 0;
    });
    // A new run returns nullptr; a run equal in content to one already stored returns that entry,
    // whose key is the first run's start: records 2..3 equal records 0..1 ({1,2}).
    EXPECT_EQ(ctmap_add(ct, 0, 2), nullptr);
    const auto* same = ctmap_add(ct, 2, 2);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(same->first, 0);
    // Records 3..4 are {2,3}, new content, so the add succeeds.
    EXPECT_EQ(ctmap_add(ct, 3, 2), nullptr);
}

TEST_F(Diagnostics, AttributeParsers) {
    // Only "false" in either case and "0" read as false; anything else, even "no" or "00", reads
    // as true.
    EXPECT_EQ(boolattr("FALSE"), 0);
    EXPECT_EQ(boolattr("false"), 0);
    EXPECT_EQ(boolattr("0"), 0);
    EXPECT_EQ(boolattr("no"), 1);
    EXPECT_EQ(boolattr("00"), 1);
    // intattr accepts a 0x hex or leading-0 octal prefix; "4294967295" wraps to -1 in 32 bits, and
    // text with no digits gives 0.
    EXPECT_EQ(intattr("0x10"), 16);
    EXPECT_EQ(intattr("010"), 8);
    EXPECT_EQ(intattr("4294967295"), -1);
    EXPECT_EQ(intattr("abc"), 0);
    // The first item of a comma list is returned; an empty list or a leading comma gives -1.
    EXPECT_EQ(getFirstItemFromIdList("12,13"), 12);
    EXPECT_EQ(getFirstItemFromIdList(""), -1);
    EXPECT_EQ(getFirstItemFromIdList(",4"), -1);

    // isreg returns 1 for r, b, c and t names and writes the number, with c adding 8 (c3 is 11).
    // An out-of-range digit still returns 1 with the number but reports an error; trailing junk
    // after digits is an error returning 0; names that merely begin with a letter are silently not
    // registers.
    struct {
        const char* text;
        int result, reg;
        const char* err;
    } regs[] = {
        {"r0", 1, 0, ""},
        {"b7", 1, 7, ""},
        {"c3", 1, 11, ""},
        {"t2", 1, 2, ""},
        {"r1 ", 1, 1, ""},
        {"r9", 1, 9, "7: error: invalid register\n"},
        {"c8", 1, 16, "7: error: invalid register\n"},
        {"r1x", 0, -1, "7: error: invalid register r1x\n"},
        {"x1", 0, -1, ""},
        {"rate", 0, -1, ""},
        {"r", 0, -1, ""},
    };
    for (const auto& c : regs) {
        int out = -1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(isreg(&p, c.text, &out), c.result) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.text;
        EXPECT_EQ(out, c.reg) << c.text;
    }

    // get_tag takes "#n", a bare number or a tag name, and returns 0 on error; 16 is out of range
    // either way, and a bare "0" is not read as a number but looked up as a name.
    struct {
        const char* text;
        int tag;
        const char* err;
    } tags[] = {
        {"#15", 15, ""},  {"#0", 0, ""},  {"3", 3, ""}, {"uri", 2, ""}, {"SetCount", 4, ""},
        {"16", 0, "7: error: tag out of range\n"},      {"#16", 0, "7: error: tag out of range\n"},
        {"0", 0, "7: error: invalid tag name\n"},       {"nosuch", 0, "7: error: invalid tag name\n"},
    };
    for (const auto& c : tags) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(get_tag(&p, c.text), c.tag) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.text;
    }
}

TEST_F(Diagnostics, EditStrings) {
    struct {
        std::string text;
        std::string bytes;  // empty with err set: refused
        const char* err;
    } cases[] = {
        {"abc", "abc", ""},
        {"a\\\"b\\\\c\\n\\r\\|", "a\"b\\c\n\r|", ""},
        {"\\x41\\x7e", "A~", ""},
        {"x|41 42-43|y", "xABCy", ""},
        {"|0d0A|", "\r\n", ""},
        {"ab\\", "", "missing escape char"},
        {"\\x4", "", "missing hex byte"},
        {"\\xg1", "", "invalid hex byte"},
        {"\\q", "", "unrecognised escape char"},
        {"|4|", "", "parse error in hexpipe"},
        {"|zz|", "", "parse error in hexpipe"},
        {"|41 42", "", "unterminated hexpipe"},
        {std::string(255, 'z'), std::string(255, 'z'), ""},
        {std::string(256, 'z'), "", "edit string too long"},
        {std::string(254, 'z') + "|4142|", "", "edit string too long"},
    };
    for (const auto& c : cases) {
        const size_t before = p.strpool.size();
        testing::internal::CaptureStderr();
        const int32_t off = addprocstr(&p, c.text.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        if (*c.err) {
            EXPECT_EQ(off, -1) << c.text;
            EXPECT_EQ(err, std::string("7: error: ") + c.err + "\n") << c.text;
            // A refused string leaves the pool exactly as it was.
            EXPECT_EQ(p.strpool.size(), before) << "nothing stored for " << c.text;
        } else {
            ASSERT_EQ(off, int32_t(before)) << c.text << err;
            EXPECT_EQ(p.strpool[size_t(off)], c.bytes.size());
            // The decoded bytes run to the end of the pool, so nothing is stored after them.
            EXPECT_EQ(std::string(p.strpool.begin() + off + 1, p.strpool.end()), c.bytes);
        }
    }
}

TEST_F(Diagnostics, AgentPortListAgainstRuleEndpoints) {
    // port_first 1 and port_count 2 select the slice {4118} and {8000-9000} of the range list;
    // {20,21} lies outside it.
    const std::vector<qox_port_range> ports = {{20, 21}, {4118, 4118}, {8000, 9000}};
    qox_packet_rule r;
    r.priority = 4;
    r.action = 2;
    r.proto = 6;
    qox_endpoint ep;
    ep.port_first = 1;
    ep.port_count = 2;
    // A list matches when any of its ports falls in the slice; "1,8500" matches through 8500.
    EXPECT_EQ(ruleFilters3bPortList(&p, ports, r, ep, "4118"), 1);
    EXPECT_EQ(ruleFilters3bPortList(&p, ports, r, ep, "1,8500"), 1);
    EXPECT_EQ(ruleFilters3bPortList(&p, ports, r, ep, "21"), 0);  // outside the endpoint's slice
    ep.flags = 1u << 29;  // negated port list: a port outside every range matches
    EXPECT_EQ(ruleFilters3bPortList(&p, ports, r, ep, "4118"), 0);
    EXPECT_EQ(ruleFilters3bPortList(&p, ports, r, ep, "21"), 1);
    ep.flags = 0;
    // Action 4 matches as well as action 2, while each single change in the loop below (priority
    // 3, action 1, proto 17, flag 0x1000) makes the same list not match.
    r.action = 4;
    EXPECT_EQ(ruleFilters3bPortList(&p, ports, r, ep, "4118"), 1);
    for (auto change : std::vector<std::function<void(qox_packet_rule&)>>{
             [](auto& x) { x.priority = 3; }, [](auto& x) { x.action = 1; }, [](auto& x) { x.proto = 17; },
             [](auto& x) { x.flags = 0x1000; }}) {
        qox_packet_rule other = r;
        change(other);
        EXPECT_EQ(ruleFilters3bPortList(&p, ports, other, ep, "4118"), 0);
    }
    // With proto zero, proto2 is checked instead, and 6 still matches.
    r.proto = 0;
    r.proto2 = 6;
    EXPECT_EQ(ruleFilters3bPortList(&p, ports, r, ep, "4118"), 1);
    // The whole list is read first: a bad item anywhere is reported and
    // nothing matches, also behind a listed port that would have.
    struct {
        const char* text;
        bool negated;
        int want;
        bool bad;
    } lists[] = {
        {" 4118 ,\t8500 ", false, 1, false},
        {"41x8", false, 0, true},
        {"4118,x", false, 0, true},
        {"4118,", false, 0, true},
        {"", false, 0, true},
        {"4118 8500", false, 0, true},
        {"-1", true, 0, true},
        {"70000", true, 0, true},
        {"65535", true, 1, false},
    };
    for (const auto& l : lists) {
        ep.flags = l.negated ? 1u << 29 : 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ruleFilters3bPortList(&p, ports, r, ep, l.text), l.want) << l.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), l.bad ? "7: error: error in agent port list\n" : "") << l.text;
    }
}

TEST_F(Diagnostics, OpTables) {
    qoc_pinfo fresh;
    testing::internal::CaptureStderr();
    // Setting up a fresh parser prints nothing.
    EXPECT_EQ(qoc_optables_setup(&fresh), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    int marked = 0, rows = 0;
    for (int i = 0; i < 250; ++i) marked += fresh.opcheck[i];
    // opinit_tab ends at a row with a null name; its 126 rows mark 126 entries of opcheck, so no
    // two rows share an opcode.
    for (const qoc_opdef* d = opinit_tab; d->name; ++d) ++rows;
    EXPECT_EQ(rows, 126);
    EXPECT_EQ(marked, 126);
    EXPECT_FALSE(fresh.opcheck[69]);
    // opbar[55] holds every bit except bit 3, opbar[2] holds none.
    EXPECT_EQ(fresh.opbar[55], ~(1u << 3));
    EXPECT_EQ(fresh.opbar[2], 0u);
    // parsemap maps mnemonic names to their parse entry, "table_first" to 4; clearing the tables
    // empties it and unmarks opcheck.
    EXPECT_EQ(smap_find(fresh.parsemap, "table_first"), 4);
    qoc_optables_clear(&fresh);
    EXPECT_EQ(smap_find(fresh.parsemap, "table_set"), -1);
    EXPECT_FALSE(fresh.opcheck[1]);
}

// ---- Assembler ----

struct ins {
    // Only the four fields a test compares are copied from an emitted instruction.
    int op, flags, a, b;
    bool operator==(const ins& o) const { return op == o.op && flags == o.flags && a == o.a && b == o.b; }
};
std::ostream& operator<<(std::ostream& os, const ins& i) {
    return os << "{" << i.op << ", 0x" << std::hex << i.flags << std::dec << ", " << i.a << ", " << i.b << "}";
}

struct Assembler : ParseFixture {
    void SetUp() override {
        ParseFixture::SetUp();
        // State 3 is a context that allows every mnemonic in the encoding table; the names below
        // are the ones the operands refer to.
        p.state = 3;
        smap_add(p.subs, "mysub", 4);
        smap_add(p.events, "ev", 2);
        smap_add(p.lextypes, "http:req", 5);
        smap_add(p.gvars, "g:count", 3);
        smap_add(p.cvar_index, "c:v", 6);
        smap_add(p.cvar_ctype, "c:v", 2);
        p.filter_id = 9;
        // Filter variables are keyed by the current filter id and the name, so "f:x" resolves only
        // while filter_id is 9.
        smap_add(p.fvar_index, "9:f:x", 1);
        smap_add(p.fvar_ctype, "9:f:x", 3);
        smap_add(p.dports, "ftpdata", 65600);
        // One rule under tag 0 is made current, so instructions that set rule flags or counters
        // have a record to write.
        p.rules[0].emplace_back();
        p.cur_rule_tag = 0;
        p.cur_rule = 0;
    }
    std::vector<ins> emitted(size_t from) const {
        std::vector<ins> out;
        for (size_t i = from; i < p.instrs.size(); ++i)
            out.push_back({p.instrs[i].op, p.instrs[i].flags, p.instrs[i].a, p.instrs[i].b});
        return out;
    }
};

// A and B flag operands a and b as registers rather than numbers; D places the destination
// register from bit 12, so "eq r1 r2" encodes D(1)|A with a=2.
constexpr int A = 0x0800, B = 0x0400;
constexpr int D(int r) { return r << 12; }

TEST_F(Assembler, EncodingsPerMnemonic) {
    // Program pool offsets in the table are relative to the pool size before
    // the statement (quoted operands land there first).
    struct row {
        std::string text;
        std::vector<ins> expect;
        int pool_rel = -1;  // when >= 0, expected A = pool size before + pool_rel
    };
    // A leading '!' adds 128 to the opcode: eq 2 becomes 130, ifopen 61 becomes 189. Rows share
    // one parser, so drule_alloc of unknown names hands out 65537, then reuses it for the same
    // name and gives 65538 to the next; known ports keep their value (65600). Packed operands:
    // loadvar a = index + (ctype << 16); strset a = (2 << 8) | 3; copy keeps the low 16 address
    // bits, 0x12345 giving 0x2345; fill puts its second number in the high half. lexregion expands
    // to three instructions, and "a; b" is two statements.
    const std::vector<row> rows = {
        {"!eq r1 5", {{130, D(1), 5, 0}}},
        {"eq r1 r2", {{2, D(1) | A, 2, 0}}},
        {"gt 7", {{5, 0, 7, 0}}},
        {"add c3 0x10", {{11, D(11), 16, 0}}},
        {"!mask r0 010", {{131, D(0), 8, 0}}},
        {"shiftr r4 -2", {{19, D(4), -2, 0}}},
        {"stateset 5", {{21, 0, 5, 0}}},
        {"loadimmh r2 7", {{22, D(2), 7, 0}}},
        {"loadbe r1 2 r3", {{24, D(1) | A, 3, 0}}},
        {"loadbe r1 4 12", {{26, D(1), 12, 0}}},
        {"loadle r1 4", {{27, D(1), 0, 0}}},
        {"loadle r1 2", {{25, D(1), 0, 0}}},
        {"loadvar r1 c:v", {{28, D(1), 6 + (2 << 16), 0}}},
        {"storevar r1 f:x", {{29, D(1), 1 + (3 << 16), 0}}},
        {"gadd g:count", {{32, 0, 3, 0}}},
        {"gloadvar r5 g:count", {{30, D(5), 3, 0}}},
        {"open uri", {{57, 0, 2, 0}}},
        {"ifopen \"#3\"", {{61, 0, 3, 0}}},
        {"!ifopen 1", {{189, 0, 1, 0}}},
        {"close 15", {{58, 0, 15, 0}}},
        {"flush -3", {{60, 0, -3, 0}}},
        {"cancel", {{59, 0, 0, 0}}},
        {"break", {{1, 0, 0, 0}}},
        {"skip 4", {{62, 0, 4, 0}}},
        {"skip r2", {{62, D(2) | A, 2, 0}}},
        {"skip r3 0", {{62, D(3) | A, 3, 0}}},
        {"logr", {{56, 0, 0, 0}}},
        {"clrdrop", {{54, 0, 0, 0}}},
        {"clrcount", {{50, 0, 0, 0}}},
        {"pgnone", {{37, 0, 0, 0}}},
        {"pgany", {{165, 0, 0, 0}}},
        {"pgall", {{37, 0, 255, 0}}},
        {"pgnotall", {{165, 0, 255, 0}}},
        {"pgcnteqx r1 4", {{38, D(1), 4, 0}}},
        {"!pgtest 3", {{163, 0, 3, 0}}},
        {"call mysub", {{63, 0, 4, 0}}},
        {"lex http:req", {{67, 0, 5, 0}}},
        {"lexregion http:req", {{68, 0, 5, 0}, {58, 0, 1, 0}, {71, 0, 1, 0}}},
        {"packet_ip_header_lex http:req", {{110, 0, 5, 0}}},
        {"modinsert base64 7", {{70, D(4), 7, 0}}},
        {"modinsert http:req 3", {{70, D(2), 3, 5}}},
        {"strset r1 2 3", {{82, D(1), (2 << 8) | 3, 0}}},
        {"strsubstr r1 1 9", {{85, D(1), (1 << 8) | 9, 0}}},
        {"copy r1 0x12345 3", {{46, D(1), (3 << 16) | 0x2345, 0}}},
        {"drule_alloc ftpdata", {{88, 0, 65600, 0}}},
        {"drule_alloc later", {{88, 0, 65537, 0}}},
        {"drule_alloc later", {{88, 0, 65537, 0}}},
        {"drule_alloc other", {{88, 0, 65538, 0}}},
        {"drule_incoming false", {{97, 0, 0, 0}}},
        {"drule_incoming yes", {{97, 0, 1, 0}}},
        {"drule_proto udp", {{95, 0, 17, 0}}},
        {"drule_add", {{98, 0, 0, 0}}},
        {"connection_dest_ip r2", {{102, D(2) | A, 2, 0}}},
        {"packet_transport_data_len r6", {{108, D(6) | A, 6, 0}}},
        {"signal ev", {{112, 0, 2, 0}}},
        {"table_set t1 \"key\" 5", {{117, D(1), -1, 5}}},
        {"table_get t0 r2 r3", {{116, D(0) | A | B, 2, 3}}},
        {"table_find t2 \"k\" t3", {{118, D(2) | B, -1, 3}}},
        {"table_first t1 t2 r4", {{119, D(1) | A | B, 2, 4}}},
        {"packet_debug r3", {{111, A, 3, 0}}},
        {"packet_debug 1", {{111, 0, 1, 0}}},
        {"fill 5 10", {{43, 0, (10 << 16) | 5, 0}}},
        {"tokcmp", {{0, 0, 0, 0}}},
        {"a; b", {{0, 0, 0, 0}, {0, 0, 0, 0}}},
    };
    for (const auto& r : rows) {
        const size_t from = p.instrs.size();
        const int errors = p.errors;
        const std::string err = assemble(r.text + "\n");
        auto got = emitted(from);
        auto expect = r.expect;
        // A quoted first checked-call key lands in the pool: compare its offset loosely.
        if (!got.empty() && expect[0].a == -1) expect[0].a = got[0].a;
        EXPECT_EQ(got, expect) << r.text << "\n" << err;
        // "a; b" is excluded from the error check; every other row must assemble without errors.
        if (r.text != "a; b") {
            EXPECT_EQ(p.errors, errors) << r.text << "\n" << err;
        }
    }
}

TEST_F(Assembler, StringOperandsAndJumps) {
    size_t pool = p.strpool.size();
    assemble("log \"hit\"\n");
    EXPECT_EQ(p.instrs.back().op, 55);
    // A quoted operand is copied into the pool and the instruction's a holds its offset, where the
    // text reads back as a C string.
    EXPECT_EQ(p.instrs.back().a, int32_t(pool));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p.strpool[pool])), "hit");

    pool = p.strpool.size();
    assemble("dump \"a \\\" b; c\" # comment ; not code\n");
    EXPECT_EQ(p.instrs.back().op, 114);
    // The quoted text is stored as written, escape included; the ';' inside quotes does not split
    // the statement and the text after '#' is a comment.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p.strpool[pool])), "a \\\" b; c");

    pool = p.strpool.size();
    // The base is set 10 below the pool size so the relative offset in a's low 16 bits is
    // non-zero.
    p.filter_strbase = uint32_t(pool) - 10;
    assemble("replace \"ab\" r2\n");
    EXPECT_EQ(p.instrs.back().op, 42);
    const int32_t rel = p.instrs.back().a & 0xffff;
    EXPECT_EQ(p.strpool[size_t(rel) + p.filter_strbase], 2);  // the edit string's length byte
    // The high 16 bits of a hold the register operand, and the A flag marks it.
    EXPECT_EQ(p.instrs.back().a >> 16, 2);
    EXPECT_EQ(p.instrs.back().flags, A);

    pool = p.strpool.size();
    assemble("strload r1 \"x|41|\"\n");
    EXPECT_EQ(p.instrs.back().op, 76);
    // strload stores an edit string: length byte 2, then 'x' and the decoded 'A'.
    EXPECT_EQ(p.strpool[size_t(p.instrs.back().a)], 2);
    EXPECT_EQ(p.strpool[size_t(p.instrs.back().a) + 2], 'A');

    // Jumps are stored as absolute indexes.
    size_t here = p.instrs.size();
    EXPECT_EQ(assemble("jump 3\n"), "");
    // The stored target is the jump's own index plus the distance, and max_jump records it.
    EXPECT_EQ(p.instrs.back().a, int32_t(here + 3));
    EXPECT_EQ(p.max_jump, int(here + 3));
    here = p.instrs.size();
    // A zero distance is only a note, so the error count stays at zero.
    EXPECT_EQ(assemble("jump 0\n"), "7: note: invalid non forward jump\n");
    EXPECT_EQ(p.instrs.back().a, int32_t(here));
    EXPECT_EQ(p.errors, 0);
    // A huge distance wraps instead of overflowing; the block check refuses it later.
    EXPECT_EQ(assemble("jump 0x7fffffff\n"), "");
    EXPECT_LT(p.instrs.back().a, 0);

    // A statement ending inside quotes keeps the rest as its own.
    EXPECT_EQ(assemble("log \"abc; def\n"), "7: note: missing end quote on cmd log \"abc; def\n\n");
    EXPECT_EQ(p.instrs.back().op, 55);
}

TEST_F(Assembler, OperandAndContextChecks) {
    struct {
        std::string text;
        int state;
        std::string err;
        int emitted;
    } cases[] = {
        {"table_set r1 \"k\" 5", 3, "7: error: invalid arg 0 type for table_set\n", 1},
        {"table_set t1 5 5", 3, "7: error: invalid arg 1 type for table_set\n", 1},
        {"table_get t1 \"k\"", 3, "7: error: incorrect 2 args for table_get (requires 3)\n", 1},
        {"table_next t1 t2 t3", 3, "7: error: invalid arg 2 type for table_next\n", 1},
        {"counter 1", 3, "7: error: internal op table check failed, instruction counter\n", 1},
        {"!add r1 2", 3, "7: error: internal op table check failed, instruction !add\n", 1},
        {"!pgcntne 1", 3, "7: error: internal op table check failed, instruction !pgcntne\n", 1},
        {"log \"x\"", 2, "7: error: instruction not allowed in this context\n", 1},
        {"drop \"x\"", 6, "7: error: instruction not allowed in this context\n", 1},
        {"add r9 1", 3, "7: error: invalid register\n", 1},
        {"bogus 1", 3, "7: error: unrecognised instruction\n", 1},
        {"loadbe r1 3", 3, "7: error: invalid load size\n", 1},
        {"loadvar r1 nosuch", 3, "7: error: undefined variable name nosuch\n", 1},
        {"gstorevar r1 c:v", 3, "7: error: undefined variable name c:v\n", 1},
        {"call nosub", 3, "7: error: sub name not found\n", 1},
        {"lex nolex", 3, "7: error: lex type not defined\n", 1},
        {"signal nosig", 3, "7: error: event name 'nosig' not defined\n", 1},
        {"modinsert nomod 1", 3, "7: error: unrecognised module/type name\n", 1},
        {"open nosuch", 3, "7: error: invalid tag name\n", 1},
        {"add r1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", 3, "7: error: cmd too long in one line\n", 1},
    };
    for (const auto& c : cases) {
        p.state = c.state;
        p.errors = 0;
        const size_t from = p.instrs.size();
        // Each bad statement yields exactly one error and still emits one instruction.
        EXPECT_EQ(assemble(c.text + "\n"), c.err) << c.text;
        EXPECT_EQ(int(p.instrs.size() - from), c.emitted) << c.text;  // emitted even with an error
        EXPECT_EQ(p.errors, 1) << c.text;
    }
    // Sixteen operands are fine.
    p.errors = 0;
    // The operand limit is sixteen; one more gives "cmd too long in one line".
    EXPECT_EQ(assemble("add r1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"), "");

    // Inside a sub or connection type (depth > 0) some instructions are refused.
    p.depth = 1;
    p.state = 3;
    for (const char* t : {"replace \"a\" 1", "insert \"a\" 1", "fill 1 2", "delete 1 2", "tokcmp"}) {
        EXPECT_EQ(assemble(std::string(t) + "\n"), "7: error: unrecognised instruction\n") << t;
    }
    EXPECT_EQ(assemble("pg\n"), "7: error: can't use 'pg' in sub, use explicit pgset instead\n");
    EXPECT_EQ(assemble("startcount 1\n"), "7: error: cannot use startcount in sub\n");
    EXPECT_EQ(assemble("loadvar r1 f:x\n"), "7: error: undefined variable name f:x\n");  // filter vars need depth 0
    p.depth = 0;
    // Inside an event rule signal is refused even for a defined event.
    p.in_event_rule = true;
    EXPECT_EQ(assemble("signal ev\n"), "7: error: cannot signal another event from inside an event rule\n");
}

TEST_F(Assembler, CountersAndPatternGroups) {
    EXPECT_EQ(assemble("pg\npg\n"), "");
    // Each pg gets the next group number, 0 then 1, and marks the current rule with flag bit 19.
    EXPECT_EQ(p.instrs[p.instrs.size() - 2].a, 0);
    EXPECT_EQ(p.instrs.back().a, 1);
    EXPECT_TRUE(p.rules[0][0].flags & (1u << 19));

    EXPECT_EQ(assemble("startcount 5\n"), "");
    // startcount marks the rule with flag bit 22, sets counter_expected and gives the rule counter
    // 1; the next rule gets 2.
    EXPECT_TRUE(p.rules[0][0].flags & (1u << 22));
    EXPECT_TRUE(p.counter_expected);
    EXPECT_EQ(p.rules[0][0].counter, 1);
    p.rules[0].emplace_back();
    p.cur_rule = 1;
    EXPECT_EQ(assemble("startcount 1\n"), "");
    EXPECT_EQ(p.rules[0][1].counter, 2);
    // Counters of one filter are consecutive within the tag.
    p.ncounters[0] = 10;
    EXPECT_EQ(assemble("startcount 1\n"), "7: error: internal error on suffix counter\n");
    // With 8191 counters in use the next one is refused.
    p.ncounters[0] = 8191;
    p.filter_last_counter[0] = 8191;
    EXPECT_EQ(assemble("startcount 1\n"), "7: error: too many counters\n");
}

TEST_F(Assembler, PragmasAndStrayText) {
    struct {
        std::string text;
        std::string err;
        int tag;
    } cases[] = {
        {"#pragma declare_tag(5, \"smtp\")", "", 0},
        {"#pragma use_tag(\"smtp\")", "", 5},
        {"#pragma tag(2)", "", 2},
        {"#pragma use_tag( \"uri\" )", "", 2},
        {"#pragma declare_tag(5, \"pop\")", "7: error: tag name already defined\n", 2},
        {"#pragma use_tag(\"pop\")", "", 5},
        {"#pragma declare_tag(16, \"x\")", "7: error: invalid tag value\n7: error: tag name already defined\n", 5},
        {"#pragma declare_tag(3 \"x\")", "7: error: syntax error in declare_tag pragma\n", 5},
        {"#pragma declare_tag(6, \"" + std::string(33, 'n') + "\")", "7: error: syntax error in declare_tag pragma\n", 5},
        {"#pragma declare_tag(6, \"" + std::string(32, 'n') + "\")", "", 5},
        {"#pragma use_tag(bwd)", "7: error: syntax error in use_tag pragma\n", 5},
        {"#pragma tag 3", "7: error: syntax error in tag pragma\n", 5},
        {"#pragma tag(x)", "7: error: syntax error in tag pragma\n", 5},
        {"#pragma once", "note: unrecognised pragma once\n", 5},
        {"   # only a comment", "", 5},
        {"  \n\t ", "", 5},
        {"  stray words", "7: note: spurious non comment text between elements\n", 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(screen(c.text + "\n"), c.err) << c.text;
        EXPECT_EQ(p.cur_tag, c.tag) << c.text;
    }
    // tag_names holds the last name declared for each value, including "pop" for 5 despite its
    // error.
    EXPECT_EQ(p.tag_names[5], "pop");
    EXPECT_EQ(p.tag_names[1], "x");  // an invalid tag value falls back to tag 1
    EXPECT_EQ(p.tag_names[6], std::string(32, 'n'));
}

}  // namespace
