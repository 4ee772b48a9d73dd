// qoc end to end with payload filters: a large generated policy with
// hundreds of connection types and thousands of patterns, read back and
// walked; identical bytes across runs; the statistics file; preload.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "payload_walker.h"
#include "qox/filter_file.h"
#include "tarn_test/files.h"
#include "tarn_test/process.h"
#include "tarn_test/temp_dir.h"
#include "test_util.h"

using namespace qoxtest;

namespace {

/* The interpreter the build found, unless this user may not run it (one
 * under root's home, as pyenv lays it): then the system's. */
std::string Python3()
{
    return access(PYTHON3, X_OK) == 0 ? PYTHON3 : "/usr/bin/python3";
}

const std::string kQoc = QOC_BIN;

// Runs qoc in a folder (the statistics file and the preload are found there).
tarn_test::ProgramResult qoc_in(const std::string& cwd, const std::vector<std::string>& args) {
    return tarn_test::RunProgram(kQoc, args, {}, cwd);
}

std::vector<uint8_t> bytes_of(const std::string& path) {
    const std::string s = tarn_test::ReadFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace

TEST(QocPayloadCli, LargeGeneratedPolicy) {
    tarn_test::TempDir dir;
    const tarn_test::ProgramResult gen = tarn_test::RunProgram(Python3(), {QOC_GEN_PAYLOAD, "--rules", "200", "--contypes", "240", "--patterns",
                                                 "4000", "--expect", dir.str("large.expect"), dir.str("large.xml")});
    ASSERT_EQ(gen.status, 0) << gen.err;
    tarn_test::ProgramResult got = qoc_in(dir.str(), {"-r", "-s", "-c", "large.xml", "-o", "large.wqf"});
    ASSERT_EQ(got.status, 0) << got.err;
    const std::string stats = tarn_test::ReadFile(dir.str("qoc.stats"));
    got = qoc_in(dir.str(), {"-r", "-c", "large.xml", "-o", "again.wqf"});
    ASSERT_EQ(got.status, 0) << got.err;
    std::vector<uint8_t> file = bytes_of(dir.str("large.wqf"));
    EXPECT_EQ(file, bytes_of(dir.str("again.wqf")));

    // The statistics file: type mapping and merging, per-pattern lines with
    // their filter, automaton states.
    EXPECT_NE(stats.find("mapping qom_ctype 1 to internal ctype 1 (internal)\n"), std::string::npos);
    EXPECT_NE(stats.find("compressing qom_ctype 241 to equivalent ctype 7 (internal)\n"), std::string::npos);
    EXPECT_NE(stats.find("0\t\\x01\t1\tsingle bytes\n"), std::string::npos);
    EXPECT_NE(stats.find("1\t\\xff\t1\tsingle bytes\n"), std::string::npos);
    EXPECT_NE(stats.find("\tfilter 101\n"), std::string::npos);
    EXPECT_NE(stats.find("0\t0\t"), std::string::npos);  // the root state line

    qox_config_header back;
    ASSERT_EQ(qox_read_filters_into(file.size(), file.data(), 0, &back), 0);
    const qox_program& p = *back.program;
    EXPECT_GE(p.contypes.size(), 240u);
    EXPECT_EQ(p.ct_nfilters.size(), 242u);  // 240 types, one ssl configuration, internal 0
    EXPECT_EQ(p.ntags, 2u);
    EXPECT_GT(p.blocks[0].n_states, 10000);
    EXPECT_FALSE(p.type_nodes.empty());
    EXPECT_EQ(p.contexts.size(), 3u);
    EXPECT_EQ(p.dports.size() % 2, 0u);
    EXPECT_GT(back.rules->packet_rules.size(), 200u);

    // Sample traffic: the walker over the emitted tables finds the rules.
    std::istringstream expect(tarn_test::ReadFile(dir.str("large.expect")));
    std::string line;
    int checked = 0;
    while (std::getline(expect, line)) {
        const size_t t1 = line.find('\t'), t2 = line.rfind('\t');
        const int tag = std::stoi(line.substr(0, t1));
        const std::string text = line.substr(t1 + 1, t2 - t1 - 1);
        const uint32_t id = uint32_t(std::stoul(line.substr(t2 + 1)));
        std::set<uint32_t> ids;
        for (const auto& h : payload_walker::scan(p, tag, text)) ids.insert(h.filter_id);
        EXPECT_TRUE(ids.count(id)) << text;
        ++checked;
    }
    EXPECT_GT(checked, 200);
    EXPECT_EQ(payload_walker::first_byte(p, true, 0x01), std::vector<int>{0});
    EXPECT_EQ(payload_walker::first_byte(p, false, 0xff), std::vector<int>{0});
}

// A second policy compiled beside the first one's output takes over its
// program: instructions, type programs, string pool and connection types.
TEST(QocPayloadCli, PreloadRoundTrip) {
    tarn_test::TempDir a, b;
    tarn_test::WriteFile(a.str("a.xml"),
        "<fset><SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
        "<conType ctype=\"5\" tcp=\"1\" port=\"80\" name=\"http hbx\"><fwd>load r1 7\n</fwd>"
        "<type name=\"h:req\"><string pat=\"GET\"/><if><byte/><then/><blob len=\"2\"/></if></type></conType>\n"
        "<filter ctype=\"5\" id=\"1\"><rule pat=\"alpha\"/></filter></fset>\n");
    tarn_test::ProgramResult got = qoc_in(a.str(), {"-r", "-c", "a.xml", "-o", "a.wqf"});
    ASSERT_EQ(got.status, 0) << got.err;
    std::vector<uint8_t> first = bytes_of(a.str("a.wqf"));
    tarn_test::WriteFile(b.str("preload.wqf"), first);
    qox_config_header old;
    ASSERT_EQ(qox_read_filters_into(first.size(), first.data(), 0, &old), 0);

    tarn_test::WriteFile(b.str("b.xml"),
        "<fset><SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
        "<conType tcp=\"1\" port=\"8080\"/><conType tcp=\"1\" port=\"8081\"/>\n"
        "<filter id=\"2\"><rule pat=\"beta\">load r2 1\n</rule></filter></fset>\n");
    got = qoc_in(b.str(), {"-r", "-c", "b.xml", "-o", "b.wqf"});
    ASSERT_EQ(got.status, 0) << got.err;
    std::vector<uint8_t> second = bytes_of(b.str("b.wqf"));
    qox_config_header h;
    ASSERT_EQ(qox_read_filters_into(second.size(), second.data(), 0, &h), 0);
    const qox_program& p = *h.program;
    const qox_program& o = *old.program;
    // The records of the new policy replace the old ones and carry the first
    // old record's number, name flag and initialisation code.
    ASSERT_EQ(p.contypes.size(), 2u);
    EXPECT_EQ(p.contypes[0].port_low, 8080u);
    EXPECT_EQ(p.contypes[1].port_low, 8081u);
    for (const auto& r : p.contypes) {
        EXPECT_EQ(r.ctype, o.contypes[0].ctype);
        EXPECT_EQ(r.flags & (1u << 22), 1u << 22);
        EXPECT_EQ(r.fwd_init, o.contypes[0].fwd_init);
    }
    // Old code and type programs stay in front; new code follows.
    ASSERT_GT(p.instrs.size(), o.instrs.size());
    for (size_t i = 0; i < o.instrs.size(); ++i) EXPECT_EQ(p.instrs[i].op, o.instrs[i].op) << i;
    EXPECT_EQ(p.type_nodes.size(), o.type_nodes.size());
    for (size_t i = 0; i < o.type_nodes.size(); ++i) {
        EXPECT_EQ(p.type_nodes[i].kind, o.type_nodes[i].kind) << i;
        EXPECT_EQ(p.type_nodes[i].arg, o.type_nodes[i].arg) << i;
    }
    EXPECT_EQ(p.bmhs.size(), 1u);
    ASSERT_GE(p.strpool.size(), o.strpool.size());
    EXPECT_TRUE(std::equal(o.strpool.begin(), o.strpool.end(), p.strpool.begin()));
    auto hits = payload_walker::scan(p, 0, "xx beta yy");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].filter_id, 2u);
}
