// System settings: every row's default and parser, compiler-side names, the
// final overrides and the order rule for advFwEnabled.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "qoc_test_util.h"

using namespace qoctest;

namespace {

// A packet engine with a single packet filter. Most compiles below append it so the policy holds a
// packet rule. OverridesAfterParsing shows that this keeps firewallEnabled (slot 90) and the IPv6
// switches from being cleared after parsing.
const char* kRule =
    "<PacketEngine><PacketFilter id=\"1\" type=\"1\" filterAction=\"2\" protocol=\"6\" frameType=\"2048\"/>"
    "</PacketEngine>";

// Checks the settings table against the defaults routine. Each named row's default must land in
// its slot, a few slots without a row hold fixed values, and every slot from 173 up to the 1024
// reported stays zero.
TEST(QocSettings, TableShapeAndDefaults) {
    EXPECT_EQ(qoc_num_settings, 163u);
    qox_config_header h;
    qoc_set_setting_defaults(h);
    EXPECT_EQ(h.num_settings, 1024u);
    std::set<uint32_t> named;
    // The table ends at the first row with a null name. Slots go into a set, so rows that share a
    // slot count once.
    for (const qoc_setting_row* r = systemsettings; r->name; ++r) {
        named.insert(r->slot);
        // Defaults are compared as 32-bit words, so a negative default such as -999 for slot 95 is
        // expected as its wrapped value.
        EXPECT_EQ(h.settings[r->slot], uint32_t(r->def)) << r->name;
    }
    // Slots without a name of their own.
    const std::map<uint32_t, uint32_t> unnamed = {{29, 4096},    {30, 16182}, {32, 1000000}, {34, 1000000},
                                                  {36, 20000},   {49, 60},    {57, 0},       {59, 0}};
    for (auto [slot, v] : unnamed) {
        EXPECT_EQ(h.settings[slot], v) << slot;
    }
    // Spot checks of defaults that are easy to get wrong.
    EXPECT_EQ(h.settings[68], 0xFFFFFFFFu);            // reassemblyOverlapFragAct
    EXPECT_EQ(h.settings[95], uint32_t(-999));         // tcpPAWSWindow
    EXPECT_EQ(h.settings[96], 0xFFFFFFFFu);            // checkTcpPAWSZero
    EXPECT_EQ(h.settings[41], 10000u);                 // logNodeMax and nodeMax share it
    EXPECT_EQ(named.size(), 162u);                     // 163 names, 162 slots
    // ASSERT rather than EXPECT ends the test at the first nonzero slot instead of reporting up to
    // 851 failures.
    for (uint32_t s = 173; s < 1024; ++s) {
        ASSERT_EQ(h.settings[s], 0u) << s;
    }
}

// Every row set at once through the policy, with a value per parser kind;
// the stored word must be what that parser makes of it.
TEST(QocSettings, EveryRowParsesItsValue) {
    // One policy body with a SystemSetting element per table row, plus want, the word each touched
    // slot should hold after compiling.
    std::string body;
    std::map<uint32_t, uint32_t> want;
    for (const qoc_setting_row* r = systemsettings; r->name; ++r) {
        std::string v;
        const uint32_t s = r->slot;
        switch (r->parser) {
        case SP_NUM:
        case SP_MSEC:
            // A decimal value of slot*10+1 is stored unchanged for both kinds: slot 9 gets "91"
            // and expects 91.
            v = std::to_string(s * 10 + 1);
            want[s] = s * 10 + 1;
            break;
        case SP_NUM64:
            // For slot 58 the text is 0x5800000002. The low word 2 goes to slot 58 and the high
            // word 0x58 (88) to slot 59, which is why the slot's decimal digits are read again as
            // hex.
            v = "0x" + std::to_string(s) + "00000002";  // hex digits of the slot number in the high half
            want[s] = 2;
            want[s + 1] = uint32_t(std::stoul(std::to_string(s), nullptr, 16));
            break;
        case SP_IP:
            v = "10.0." + std::to_string(s) + ".1";
            want[s] = 0x0A000001u | (s << 8);
            break;
        case SP_BOOL:
            // Odd slots get TRUE and even ones False, so the parser is checked with both words in
            // different letter cases.
            v = (s % 2) ? "TRUE" : "False";
            want[s] = (s % 2) ? 1 : 0;
            break;
        case SP_CHECK:
            // Digits 0 to 2 are stored as given. Slots 116 and 117 get the word true instead,
            // which this parser stores as 3.
            v = (s == 116 || s == 117) ? "true" : std::to_string(s % 3);
            want[s] = (s == 116 || s == 117) ? 3 : s % 3;
            break;
        case SP_THROTTLE:
            // Each row fills two words: slot s gets four fifths of the value and s+1 the value
            // itself, so 1000 gives 800 and 1000.
            v = "1000";
            want[s] = 800;
            want[s + 1] = 1000;
            break;
        }
        body += "<SystemSetting name=\"" + std::string(r->name) + "\" value=\"" + v + "\"/>\n";
    }
    // After parsing: a packet rule sets firewallEnabled, no connection types
    // clear deepPackectInspectionEnabled.
    want[90] = 1;
    // These replace whatever the loop expected for slots 90 and 91 with the values forced after
    // parsing.
    want[91] = 0;
    body += kRule;
    compiled c = compile_text(policy(body));
    ASSERT_EQ(c.errors, 0) << c.err;
    for (auto [slot, v] : want) {
        EXPECT_EQ(c.slot(slot), v) << "slot " << slot;
    }
    EXPECT_EQ(isAdvFWEnabled, 0);  // advFwEnabled (slot 152, even) was False
}

TEST(QocSettings, ParserEdgeCases) {
    // A slot2 of zero means no second check, so slot 0 can only be read as the first slot.
    struct row {
        std::string settings;
        uint32_t slot;
        uint32_t want;
        int errors;
        uint32_t slot2 = 0, want2 = 0;
    };
    // Cases covered. Bools reject yes with an error and store 0. Check settings store 3 for -1,
    // store 3 with an error for 7, and read False as 0. Numbers stop at the first non-digit, read
    // 010 as 8 and turn junk into 0 without an error. A bad address becomes 0xFFFFFFFF. Setting
    // and attribute names ignore case. A missing value is an error that leaves the default 10000.
    // An unknown name leaves slot 0 at 60000.
    const row rows[] = {
        {"<SystemSetting name=\"BLOCKIPV6\" value=\"yes\"/>", 20, 0, 1},
        {"<SystemSetting name=\"PASSNULLIP\" value=\"FALSE\"/>", 21, 0, 0},
        {"<SystemSetting name=\"checkPAWS\" value=\"yes\"/>", 97, 0, 0},
        {"<SystemSetting name=\"checkTCPZeroFlags\" value=\"-1\"/>", 99, 3, 0},
        {"<SystemSetting name=\"checkTCPZeroFlags\" value=\"7\"/>", 99, 3, 1},
        {"<SystemSetting name=\"checkTCPZeroFlags\" value=\"False\"/>", 99, 0, 0},
        {"<SystemSetting name=\"MAXIPFRAG\" value=\"12abc\"/>", 18, 12, 0},
        {"<SystemSetting name=\"MAXIPFRAG\" value=\"010\"/>", 18, 8, 0},
        {"<SystemSetting name=\"MAXIPFRAG\" value=\"junk\"/>", 18, 0, 0},
        {"<SystemSetting name=\"standbyDestIp\" value=\"bad\"/>", 60, 0xFFFFFFFFu, 0},
        {"<SystemSetting name=\"timeoutudp\" value=\"5\"/>", 9, 5, 0},
        {"<SystemSetting name=\"maxConnectionsTcp\" value=\"100\"/>", 31, 80, 0, 32, 100},
        {"<SystemSetting name=\"maxConnectionsPacketizedCleanup\" value=\"0\"/>"
         "<SystemSetting name=\"maxConnectionsTcp\" value=\"100\"/>",
         38, 1, 0, 32, 100},
        {"<SystemSetting name=\"maxConnectionsUdp\" value=\"5\"/>", 33, 4, 1, 34, 5},
        {"<SystemSetting name=\"standbySecret2\" value=\"0x100000007\"/>", 58, 7, 0, 59, 1},
        {"<SystemSetting name=\"pduStatefulPeriod\" value=\"1999\"/>", 49, 1, 0},
        {"<SystemSetting name=\"nodeMax\" value=\"77\"/>", 41, 77, 0},
        {"<SystemSetting name=\"noSuchSetting\" value=\"1\"/>", 0, 60000, 0},
        {"<SystemSetting name=\"TIMEOUTUDP\"/>", 9, 10000, 1},
        {"<SystemSetting name=\"TIMEOUTUDP\" value=\"1\" extra=\"x\"/>", 9, 1, 0},
        {"<SystemSetting NAME=\"TIMEOUTUDP\" Value=\"2\"/>", 9, 2, 0},
        {"<SystemSetting name=\"failureHandlingMode\" value=\"2\"/>", 110, 2, 0, 112, 2},
        {"<SystemSetting name=\"failureHandlingMode\" value=\"4\"/>", 110, 3, 0, 111, 3},
    };
    // kRule is appended to every row, so the post-parse overrides tied to packet rules do not
    // alter the slots under test.
    for (const row& r : rows) {
        compiled c = compile_text(policy(r.settings + kRule));
        EXPECT_EQ(c.errors, r.errors) << r.settings << "\n" << c.err;
        EXPECT_EQ(c.slot(r.slot), r.want) << r.settings;
        if (r.slot2) {
            EXPECT_EQ(c.slot(r.slot2), r.want2) << r.settings;
        }
    }
    // An unknown name is only a note on stderr, not an error, as its row above with zero errors
    // shows.
    compiled c = compile_text(policy("<SystemSetting name=\"noSuchSetting\" value=\"1\"/>" + std::string(kRule)));
    EXPECT_NE(c.err.find("note: unrecognised system setting noSuchSetting=1"), std::string::npos) << c.err;
    // This compile carries no kRule; only the error text for the rejected bool is checked.
    c = compile_text(policy("<SystemSetting name=\"BLOCKIPV6\" value=\"yes\"/>"));
    EXPECT_NE(c.err.find("error: invalid syntax for bool true/false setting"), std::string::npos) << c.err;
}

// Each row names a securityPosture value and the slots it must set. Slots not listed are not
// compared.
TEST(QocSettings, SecurityPostures) {
    struct row {
        const char* posture;
        std::map<uint32_t, uint32_t> want;
    };
    const row rows[] = {
        {"1", {{113, 0}, {70, 3}, {71, 3}, {97, 3}, {101, 3}, {107, 3}, {108, 3}, {109, 3}, {99, 3}}},
        {"2", {{71, 0}, {101, 0}, {107, 0}, {108, 0}, {113, 1}, {70, 0}}},
        {"100", {{71, 2}, {97, 2}, {100, 2}, {106, 2}, {114, 2}, {107, 0}}},
        {"101", {{71, 0}, {97, 0}, {106, 0}, {114, 0}, {113, 20}}},
        {"7", {{71, 0}, {99, 3}, {113, 20}}},
    };
    for (const row& r : rows) {
        compiled c = compile_text(policy("<SystemSetting name=\"securityPosture\" value=\"" + std::string(r.posture) +
                                         "\"/>" + kRule));
        ASSERT_EQ(c.errors, 0) << c.err;
        for (auto [slot, v] : r.want) {
            EXPECT_EQ(c.slot(slot), v) << "posture " << r.posture << " slot " << slot;
        }
    }
}

TEST(QocSettings, OverridesAfterParsing) {
    const std::string ipv6 = "<SystemSetting name=\"BLOCKIPV6\" value=\"true\"/>"
                             "<SystemSetting name=\"dropIPv6SiteLocal\" value=\"true\"/>"
                             "<SystemSetting name=\"firewallEnabled\" value=\"true\"/>"
                             "<SystemSetting name=\"deepPackectInspectionEnabled\" value=\"true\"/>";
    // Without packet rules the firewall is off and the IPv6 switches cleared.
    compiled c = compile_text(policy(ipv6));
    ASSERT_EQ(c.errors, 0) << c.err;
    // With no packet rule, slot 90, slot 91 and the IPv6 group (20, 76, 77 and 85 to 88) all end
    // as 0.
    for (uint32_t s : {20u, 76u, 77u, 85u, 86u, 87u, 88u, 90u, 91u}) {
        EXPECT_EQ(c.slot(s), 0u) << s;
    }
    // With one they stay.
    c = compile_text(policy(ipv6 + kRule));
    ASSERT_EQ(c.errors, 0) << c.err;
    EXPECT_EQ(c.slot(90), 1u);
    EXPECT_EQ(c.slot(20), 1u);
    EXPECT_EQ(c.slot(85), 1u);
    EXPECT_EQ(c.slot(76), 1u);
    EXPECT_EQ(c.slot(91), 0u);
    // A fail-open check that is not fully on forces the failure handling slots to 3.
    c = compile_text(policy("<SystemSetting name=\"failureHandlingMode\" value=\"1\"/>"
                            "<SystemSetting name=\"checkFailOpenSanityFailure\" value=\"1\"/>" +
                            std::string(kRule)));
    ASSERT_EQ(c.errors, 0) << c.err;
    for (uint32_t s : {110u, 111u, 112u}) {
        EXPECT_EQ(c.slot(s), 3u) << s;
    }
    // Without the fail-open check, value 1 is copied into all three slots 110 to 112.
    c = compile_text(policy("<SystemSetting name=\"failureHandlingMode\" value=\"1\"/>" + std::string(kRule)));
    for (uint32_t s : {110u, 111u, 112u}) {
        EXPECT_EQ(c.slot(s), 1u) << s;
    }
}

// Program and user lists need advFwEnabled true before them.
TEST(QocSettingsDeathTest, AdvancedFirewallOrder) {
    const std::string prog = "<ProgramList id=\"1\" items=\"/bin/sh\"/>";
    const std::string users = "<UserList id=\"1\"><User name=\"a\" sid=\"b\" platform=\"2\"/></UserList>";
    const std::string on = "<SystemSetting name=\"advFwEnabled\" value=\"True\"/>";
    // yes is not a valid bool, so this leaves advFwEnabled off and adds a parse error.
    const std::string off = "<SystemSetting name=\"advFwEnabled\" value=\"yes\"/>";

    // compile_quiet leaves stderr uncaptured, so the exit message reaches the EXPECT_EXIT pattern.
    // The compile exits with status 1 on a list it may not take.
    EXPECT_EXIT(compile_quiet(engine(prog)), testing::ExitedWithCode(1),
                "Application Firewall not enabled, should not have ProgramList in the rule");
    EXPECT_EXIT(compile_quiet(engine(users, off)), testing::ExitedWithCode(1),
                "User-based Firewall not enabled, should not have UserList in the rule");
    // Enabled only after the list: too late.
    EXPECT_EXIT(compile_quiet(policy("<PacketEngine>" + prog + "</PacketEngine>" + on)), testing::ExitedWithCode(1),
                "Application Firewall not enabled");

    // With the setting first, both lists compile without errors, one entry each, and slot 152
    // holds 1.
    compiled c = compile_text(engine(prog + users, on));
    EXPECT_EQ(c.errors, 0) << c.err;
    EXPECT_EQ(c.rules().processes.size(), 1u);
    EXPECT_EQ(c.rules().users.size(), 1u);
    EXPECT_EQ(c.slot(152), 1u);
}

}  // namespace
