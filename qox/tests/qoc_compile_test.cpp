// The document parser and the compile driver: element dispatch, text
// handling, finishing and determinism.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "qox/filter_file.h"
#include "qoc_test_util.h"
#include "tarn_test/files.h"
#include "tarn_test/temp_dir.h"

using namespace qoctest;

namespace {

// Drives the policy compiler through the shared test helpers and checks top-level element
// dispatch, diagnostic text and line numbers, single reporting of XML syntax errors, and that
// equal input gives equal image bytes. write_image gets the bytes qox_write_filters emits by
// writing them into an anonymous temporary file, dropping anything the writer prints to stdout,
// then rewinding and reading the file back. Tests compare those byte vectors and read one back
// with qox_read_filters_into to check counts and defaults. One test also writes a changed image
// into a temporary directory that a later compile is pointed at.
std::vector<uint8_t> write_image(qox_config_header& h) {
    FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    // Anything qox_write_filters prints to stdout is captured here and thrown away by the next
    // call, so it stays out of the test log.
    testing::internal::CaptureStdout();
    EXPECT_EQ(qox_write_filters(h, f), 0);
    testing::internal::GetCapturedStdout();
    // The buffered bytes must reach the file and the position must return to the start before the
    // read loop, or the loop would read nothing.
    std::fflush(f);
    std::rewind(f);
    std::vector<uint8_t> bytes;
    int ch;
    while ((ch = std::fgetc(f)) != EOF) bytes.push_back(uint8_t(ch));
    std::fclose(f);
    return bytes;
}

// <filter/> compiles cleanly while <Filter/> is unrecognised, yet both spellings of the
// packet-engine element pass. Stray text between elements only draws a note and leaves the error
// count at 0.
TEST(QocParser, TopLevelElements) {
    struct row {
        std::string body;
        int errors;
        std::string text;  // expected in the diagnostics
    } rows[] = {
        {"<PACKETENGINE/><packetengine></packetengine>", 0, ""},
        {"<fset/><systemsetting name=\"TIMEOUTUDP\" value=\"1\"/>", 0, ""},
        {"<Filter/>", 1, "error: unrecognised element"},
        // The payload compiler's elements reach it (its own checks answer).
        {"<conType/>", 1, "error: apptype=\"0\": invalid port range"},
        {"<filter/>", 0, ""},
        {"<PayloadFilter/>", 0, ""},
        {"<context/>", 2, "error: missing name attribute"},
        {"<PacketEngine><Bogus/></PacketEngine>", 1, "unrecognised element"},
        {"stray words", 0, "note: spurious non comment text between elements"},
        {"# a comment\n", 0, ""},
    };
    for (const row& r : rows) {
        // policy() wraps each body into a complete document. The error count and the expected
        // substring are checked separately, so a row with 0 errors can still require a note.
        compiled c = compile_text(policy(r.body));
        EXPECT_EQ(c.errors, r.errors) << r.body << "\n" << c.err;
        if (!r.text.empty()) {
            EXPECT_NE(c.err.find(r.text), std::string::npos) << r.body << "\n" << c.err;
        }
    }
    // Diagnostics carry the document line.
    compiled c = compile_text("<fset>\n<SystemSetting name=\"agentPort\" value=\"1\"/>\n\n<Filter/>\n</fset>\n");
    // <Filter/> is on the fourth line of this document, after the opening element, the setting and
    // a blank line, so its diagnostic must start with 4.
    EXPECT_NE(c.err.find("4: error: unrecognised element"), std::string::npos) << c.err;
}

TEST(QocParser, SyntaxErrorsAreReportedOnce) {
    // Fifty more lines follow the mismatched </b> before the engine closes, yet exactly one error
    // and one mismatched-tag message must result.
    compiled c = compile_text(policy("<PacketEngine>\n<PacketFilter></b>\n" + std::string(50, '\n') + "</PacketEngine>"));
    EXPECT_EQ(c.errors, 1) << c.err;
    EXPECT_EQ(tarn_test::CountOf(c.err, "XML syntax error: mismatched tag"), 1u) << c.err;
    // An fset element still open at the end of input also counts as a single syntax error.
    c = compile_text("<fset><SystemSetting name=\"agentPort\" value=\"1\"/>");
    EXPECT_EQ(c.errors, 1);
    EXPECT_NE(c.err.find("XML syntax error: "), std::string::npos) << c.err;
}

TEST(QocParser, LongLinesParseTheSame) {
    std::string items, items_split;
    // Ports 1000 to 1399 joined by commas make an items value well over 1500 characters on one
    // line.
    for (int i = 0; i < 400; ++i) {
        items += (i ? "," : "") + std::to_string(1000 + i);
    }
    ASSERT_GT(items.size(), 1500u);
    const std::string one_line = engine("<PortList id=\"1\" items=\"" + items + "\"/><PacketFilter id=\"1\"><DestInfo portListId=\"1\"/></PacketFilter>");
    compiled a = compile_text(one_line);
    ASSERT_EQ(a.errors, 0) << a.err;
    EXPECT_EQ(a.rules().ports[0].low, 1000);
    EXPECT_EQ(a.rules().ports[299].low, 1299);
    std::string many = one_line;
    for (size_t p = many.find(','); p != std::string::npos; p = many.find(',', p + 1))
        if (p % 97 == 0) many.insert(p + 1, "\n");
    compiled b = compile_text(many);
    ASSERT_EQ(b.errors, 0) << b.err;
    // Breaking the attribute value across lines must not change the compiled image.
    EXPECT_EQ(write_image(*a.h), write_image(*b.h));
}

TEST(QocCompile, SameInputSameBytes) {
    const std::string text = engine(
        "<IpList id=\"1\" items=\"10.0.0.0/8\"/><PacketFilter id=\"1\" filterAction=\"2\" protocol=\"6\">"
        "<SourceInfo ipListId=\"1\"/><DestInfo ports=\"80\"/></PacketFilter>"
        "<LoggingPolicy id=\"1\"><Field rank=\"0\" name=\"Action\" value=\"1\"/></LoggingPolicy>",
        "<SystemSetting name=\"logRules\" value=\"-1\"/>");
    compiled a = compile_text(text);
    compiled b = compile_text(text);
    ASSERT_EQ(a.errors, 0) << a.err;
    const auto x = write_image(*a.h);
    EXPECT_EQ(x, write_image(*b.h));
    // The image reads back with the rules, logging policies and defaults in place.
    std::vector<uint8_t> buf = x;
    qox_config_header back;
    // The reader is given buf, a mutable copy of x, because x is const.
    ASSERT_EQ(qox_read_filters_into(buf.size(), buf.data(), 0, &back), 0);
    EXPECT_EQ(back.rules->packet_rules.size(), 1u + 11);  // agent, ARP, DNS, DHCP pairs and ICMP
    // One declared logging policy, plus the seven presets that logRules=-1 adds (ids 100 to 106,
    // as QocLogging.PresetPolicies shows).
    EXPECT_EQ(back.log_policies.size(), 1u + 7);
    EXPECT_EQ(back.settings[9], 10000u);
    EXPECT_EQ(back.num_settings, 1024u);
    EXPECT_EQ(back.ut_count, 1u);
    EXPECT_EQ(back.program->instrs.size(), 1u);
    EXPECT_EQ(back.program->instrs[0].op, 1);
    EXPECT_EQ(back.program->strpool, std::vector<uint8_t>{28});
    EXPECT_EQ(back.rules->strpool, std::vector<uint8_t>{28});
    EXPECT_EQ(back.program->log_bands[1], 0xE0000000u);
    EXPECT_EQ(back.program->log_bands[5], 0xC0000000u);
    EXPECT_EQ(back.program->pairs, (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(back.program->uriopt.size(), 122u);
    EXPECT_EQ(back.program->filters.size(), 1u);
    EXPECT_EQ(back.program->event_rules.size(), 1u);  // the closing entry
    EXPECT_EQ(back.program->event_rules[0].pat_off, 1u);
}

TEST(QocCompile, ProgramFlags) {
    struct row {
        std::string settings;
        uint64_t flags;
    } rows[] = {
        {"", 0},
        {"<SystemSetting name=\"debugMode\" value=\"true\"/>", (1ull << 63) | (1ull << 61)},
        {"<SystemSetting name=\"profileMode\" value=\"true\"/>", 1ull << 61},
    };
    // debugMode sets bit 61 as well as bit 63, so it includes the profileMode bit. With no setting
    // the flags stay 0.
    for (const row& r : rows) {
        compiled c = compile_text(policy(r.settings));
        ASSERT_EQ(c.errors, 0) << c.err;
        EXPECT_EQ(c.prog().flags, r.flags) << r.settings;
    }
}

// The final instruction walk: a dynamic port the code names but no connection
// type defines maps to 0, drule_add takes the last allocation, and an opcode
// outside the op table fails the compile even when it arrives with the
// preload rather than from the policy.
TEST(QocCompile, FinalInstructionWalk) {
    // ftp gets virtual port 65537. Only web has a conType with a matching dynamic_port, so the ftp
    // allocation and its drule_add end with operand 0, while the web allocation and its drule_add
    // both carry 65538.
    const std::string text = policy(
        "<context id=\"1\" name=\"x\">drule_alloc r1 ftp\ndrule_add r1\ndrule_alloc r2 web\ndrule_add r2\n</context>"
        "<conType ctype=\"1\" tcp=\"1\" port=\"20\" dynamic_port=\"web\" qom_id=\"3\"/>");
    compiled c = compile_text(text);
    ASSERT_EQ(c.errors, 0) << c.err;
    const auto& in = c.prog().instrs;
    ASSERT_GE(in.size(), 5u) << c.err;
    EXPECT_EQ(in[1].op, 88);
    EXPECT_EQ(in[1].a, 0);
    EXPECT_EQ(in[2].a, 0);
    EXPECT_EQ(in[3].a, 65538);
    EXPECT_EQ(in[4].op, 98);
    EXPECT_EQ(in[4].a, 65538);
    EXPECT_NE(c.err.find("note: dynamic port ftp->65537 is referenced but not defined (apptype not applied)"),
              std::string::npos) << c.err;
    EXPECT_NE(c.err.find("note: could not map virtual port 65537"), std::string::npos) << c.err;

    tarn_test::TempDir dir("qoc_preload");
    const std::string file = dir.str("preload.wqf");
    // A clean compile supplies a valid image. Appending one instruction with opcode 69 means the
    // only fault can come from the preloaded file.
    compiled base = compile_text(policy(""));
    ASSERT_EQ(base.errors, 0) << base.err;
    // emplace_back returns the new element, so the opcode is set on the appended instruction.
    base.h->program->instrs.emplace_back().op = 69;
    const std::vector<uint8_t> image = write_image(*base.h);
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), f), image.size());
    std::fclose(f);
    // The second argument points the compile at the directory holding preload.wqf. The empty
    // policy is clean by itself, so the single error must come from the preloaded instruction.
    c = compile_text(policy(""), dir.str());
    EXPECT_EQ(c.errors, 1) << c.err;
    EXPECT_NE(c.err.find("internal consistency error on opcode 69"), std::string::npos) << c.err;
}

}  // namespace
