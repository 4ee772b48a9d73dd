// Feature manager: reading the mapping, the argument file and the question
// which modules a set of features needs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "modules_test_util.h"
#include "tarn_feature_mgr.h"
#include "tarn_folder_rule.h"
#include "tarn_prefix.h"
#include "tarn_test/files.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/temp_dir.h"

namespace {

// The manager stores module names as full paths under the library directory, so expected names are
// built the same way.
std::string Lib(const std::string &file)
{
    return TARNPrefix::GetInstance()->GetLibDir() + file;
}

// FeatureMgr is a single instance shared by every test, so it is cleared and set up for platform 0
// without hooks before and after each test, and each test runs in its own temporary directory.
class FeatureMgrTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(0, false); }
    void TearDown() override { Reset(0, false); }
    // Clears both maps before Init, so a load under the new platform or hook setting starts empty.
    void Reset(int platform, bool hook)
    {
        mgr->ClearFeatureSetMap();
        mgr->ClearModuleInfoMap();
        mgr->Init(platform, hook);
    }
    FeatureMgr *mgr = FeatureMgr::GetInstance();
    tarn_test::InTempDir cwd;
};

// Platform 1 entries are skipped when loading for platform 0. Ids are read as hex with or without
// 0x, and 0x132000 appears twice, under CORE and AM.
const char *kTwoPlatforms = R"(<?xml version="1.0"?>
<Mapping>
  <P platform="1">
    <F name="CORE"><M name="libother.so" id="0x00999000"/></F>
  </P>
  <P platform="0">
    <F name="CORE">
      <M name="libtarn_dispatcher.so" id="119000"/>
      <M name="libtarn_cmdhandler.so" id="0x132000" args="a=1"/>
    </F>
    <F name="AM">
      <M name="libtarn_scanctrl.so" id="47D000" args="x=1,y=2"/>
      <M name="libtarn_metainv.so" id="0x00419000"/>
      <M name="libtarn_dup.so" id="0x132000" args="ignored=1"/>
    </F>
    <F name="TEST"><M name="libtarn_probe_a.so" id="0xA01000"/></F>
  </P>
</Mapping>)";

TEST_F(FeatureMgrTest, LoadsOnlyTheRunningPlatformAndKeepsFirstEntryOfAnId)
{
    ASSERT_TRUE(modtest::WriteMapping(kTwoPlatforms));
    ASSERT_TRUE(mgr->LoadFeatureSetMappingFile());

    // The list comes back ordered by id, with the repeated id listed once under its first entry's
    // name and arguments.
    std::vector<TARNModuleInfo_t> list;
    ASSERT_TRUE(mgr->GetModuleInfoList(list));
    struct Want {
        uint32_t id;
        std::string name, args;
    } want[] = {
        {0x00119000, Lib("libtarn_dispatcher.so"), ""},
        {0x00132000, Lib("libtarn_cmdhandler.so"), "a=1"},
        {0x00419000, Lib("libtarn_metainv.so"), ""},
        {0x0047D000, Lib("libtarn_scanctrl.so"), "x=1,y=2"},
        {0x00A01000, Lib("libtarn_probe_a.so"), ""},
    };
    ASSERT_EQ(std::size(want), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(want[i].id, list[i].id);
        EXPECT_EQ(want[i].name, list[i].name);
        EXPECT_EQ(want[i].args, list[i].args);
    }

    // The id under two features is listed by both.
    std::vector<std::string> features{"AM"};
    std::vector<uint32_t> ids;
    ASSERT_TRUE(mgr->GetModuleIDByActiveFeatures(features, ids));
    // Asking for AM also brings in CORE and TEST, whose ids join the sorted list.
    EXPECT_EQ((std::vector<uint32_t>{0x00119000, 0x00132000, 0x00419000, 0x0047D000, 0x00A01000}), ids);
    EXPECT_EQ((std::vector<std::string>{"AM", "CORE", "TEST"}), features);

    TARNModuleInfo_t info;
    EXPECT_TRUE(mgr->GetModuleInfoByModuleID(0x0047D000, info));
    EXPECT_EQ(Lib("libtarn_scanctrl.so"), info.name);
    // The other platform's id was never loaded.
    EXPECT_FALSE(mgr->GetModuleInfoByModuleID(0x00999000, info));
}

TEST_F(FeatureMgrTest, ActiveFeatureQuestions)
{
    ASSERT_TRUE(modtest::WriteMapping(kTwoPlatforms));
    ASSERT_TRUE(mgr->LoadFeatureSetMappingFile());
    // Whatever is asked, CORE and TEST are appended to the features vector and their ids always
    // come back; an unknown name adds nothing, and a name given twice yields each id once.
    struct Case {
        std::vector<std::string> in;
        std::vector<uint32_t> ids;
    } cases[] = {
        {{}, {0x00119000, 0x00132000, 0x00A01000}},
        {{"NOPE"}, {0x00119000, 0x00132000, 0x00A01000}},
        {{"AM", "AM"}, {0x00119000, 0x00132000, 0x00419000, 0x0047D000, 0x00A01000}},
    };
    // Taken by value, so appending to c.in leaves the table unchanged.
    for (Case c : cases) {
        std::vector<std::string> features = c.in;
        std::vector<uint32_t> ids;
        ASSERT_TRUE(mgr->GetModuleIDByActiveFeatures(features, ids));
        EXPECT_EQ(c.ids, ids);
        c.in.push_back("CORE");
        c.in.push_back("TEST");
        EXPECT_EQ(c.in, features);
    }
}

TEST_F(FeatureMgrTest, BadMappingsAreRefusedWithTheirMessage)
{
    // Element names are not checked, only attributes: a mapping with no platform-0 part has no
    // features, a P without a platform attribute counts as platform 0, a module lacking name or id
    // or with a non-hex id is refused, and unclosed or empty text fails to parse.
    struct Case {
        const char *xml;
        const char *line;
    } cases[] = {
        {R"(<M><P platform="3"><F name="CORE"><X name="a.so" id="1"/></F></P></M>)",
         "No features found from the XML content"},
        {R"(<M><P><F><X name="a.so" id="1"/></F></P></M>)", "product platform 0, can not find feature name"},
        {R"(<M><P><F name="CORE"><X name="a.so"/></F></P></M>)", "Invalid feature attributes"},
        {R"(<M><P><F name="CORE"><X id="1"/></F></P></M>)", "Invalid feature attributes"},
        {R"(<M><P><F name="CORE"><X name="a.so" id="zz"/></F></P></M>)", "Invalid feature attributes"},
        {R"(<M><P><F name="CORE"><X name="a.so" id="1"/></F></P>)", "Parse XML buffer failed: rc="},
        {"", "Parse XML buffer failed: rc="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xml);
        Reset(0, false);
        tarn_test::LogCapture log;
        ASSERT_TRUE(modtest::WriteMapping(c.xml));
        EXPECT_FALSE(mgr->LoadFeatureSetMappingFile());
        EXPECT_TRUE(log.Contains(c.line)) << log.All();
        // The decrypt message appears in every case, so each failure comes after the file was read
        // and decrypted.
        EXPECT_TRUE(log.Contains("Decrypt file feature_set_mapping.cfg successfully, xmlBufferLen=")) << log.All();
    }

    /* It decides what is loaded: one that others may write is not read. */
    Reset(0, false);
    ASSERT_TRUE(modtest::WriteMapping(R"(<M><P><F name="CORE"><X name="a.so" id="1"/></F></P></M>)"));
    // Group or others may write it, so loading stops before the decrypt step.
    ASSERT_EQ(0, chmod("feature_set_mapping.cfg", 0646));
    {
        tarn_test::LogCapture log;
        EXPECT_FALSE(mgr->LoadFeatureSetMappingFile());
        const std::string file = std::filesystem::current_path().string() + "/feature_set_mapping.cfg";
        EXPECT_TRUE(log.Contains("Read file feature_set_mapping.cfg refused: " + file +
                                 " is writable by group or others (mode 646)"))
            << log.All();
        EXPECT_FALSE(log.Contains("Decrypt file")) << log.All();
    }

    Reset(0, false);
    // With no file at all, loading fails at the decrypt step.
    std::filesystem::remove("feature_set_mapping.cfg");
    tarn_test::LogCapture log;
    EXPECT_FALSE(mgr->LoadFeatureSetMappingFile());
    EXPECT_TRUE(log.Contains("Decrypt file feature_set_mapping.cfg failed")) << log.All();
}

TEST_F(FeatureMgrTest, ModuleIdTexts)
{
    // Texts are hex with an optional 0x or 0X; trailing junk keeps the value read so far but is
    // logged as a failure, and a ninth digit no longer fits 32 bits and gives 0.
    struct Case {
        const char *text;
        uint32_t id;
        bool failureLogged;
    } cases[] = {
        {"47D000", 0x0047D000, false},     {"0x47D000", 0x0047D000, false}, {"0X0047d000", 0x0047D000, false},
        {"47D000x", 0x0047D000, true},     {"zz", 0, true},                 {"", 0, true},
        {"0x", 0, true},                   {"123456789", 0, true},          {"FFFFFFFF", 0xFFFFFFFF, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        tarn_test::LogCapture log;
        EXPECT_EQ(c.id, mgr->CovertModuleID(c.text));
        EXPECT_EQ(c.failureLogged, log.Contains(std::string("Covert plugin ID failed: moduleIDString=") + c.text));
        // Each text logs exactly one of the two messages.
        EXPECT_EQ(!c.failureLogged, log.Contains(std::string("Covert module ID from ") + c.text + " to "));
    }
}

TEST_F(FeatureMgrTest, ArgumentFileAppendsToMappingArguments)
{
    ASSERT_TRUE(modtest::WriteMapping(kTwoPlatforms));
    ASSERT_TRUE(mgr->LoadFeatureSetMappingFile());
    // Lines take the form full library path, '=', arguments. Each valid one appends its arguments
    // to the mapping's after a comma, so scanctrl goes from x=1,y=2 to x=1,y=2,z=3,x=9 with the
    // repeated key kept, while dispatcher had none and gets just d=1.
    tarn_test::WriteFile("args.ini", Lib("libtarn_scanctrl.so") + "=z=3,x=9\n" +
                                       Lib("libtarn_dispatcher.so") + "=d=1\n" +
                                       "no_equal_sign\n" +
                                       Lib("libtarn_metainv.so") + "=\n" +
                                       Lib("libtarn_unknown.so") + "=u=1\n" +
                                       "debug_level=5\n");
    tarn_test::LogCapture log;
    EXPECT_TRUE(mgr->ParseArgumentFile("args.ini"));
    // A missing argument file is not an error.
    EXPECT_TRUE(mgr->ParseArgumentFile("missing.ini"));

    // metainv's empty value is refused and leaves it empty; cmdhandler is not named in the file
    // and keeps a=1.
    struct Want {
        uint32_t id;
        const char *args;
    } want[] = {
        {0x0047D000, "x=1,y=2,z=3,x=9"},
        {0x00119000, "d=1"},
        {0x00419000, ""},
        {0x00132000, "a=1"},
    };
    for (const Want &w : want) {
        TARNModuleInfo_t info;
        ASSERT_TRUE(mgr->GetModuleInfoByModuleID(w.id, info));
        EXPECT_EQ(w.args, info.args) << std::hex << w.id;
    }
    /* Said by number: no line's text is copied into the log, but a module
     * the mapping names. */
    EXPECT_TRUE(log.Contains("Parse argument line 3 failed")) << log.All();
    EXPECT_TRUE(log.Contains("Parse argument line 4 failed")) << log.All();
    EXPECT_FALSE(log.Contains("no_equal_sign")) << log.All();
    // An unknown module is reported by line number, without its arguments.
    EXPECT_TRUE(log.Contains("settings line 5 names no module of the mapping")) << log.All();
    EXPECT_FALSE(log.Contains("u=1")) << log.All();
    // With a file of one name, lines naming a mapped module are logged with their arguments.
    EXPECT_TRUE(log.Contains("pluginName=" + Lib("libtarn_scanctrl.so") + ", pluginArgs=z=3,x=9"));
}

/* Read anew by a worker started again after a crash: a settings file that
 * is not the daemon's own by then adds nothing, and the log says why. */
TEST_F(FeatureMgrTest, ArgumentFileNotTheDaemonsOwnAddsNothing)
{
    ASSERT_TRUE(modtest::WriteMapping(kTwoPlatforms));
    ASSERT_TRUE(mgr->LoadFeatureSetMappingFile());
    // In each case the dispatcher's arguments stay empty and the log gives the reason.
    struct Case {
        const char *name;
        mode_t mode;
        bool two_names;
        const char *why;
    } const cases[] = {
        {"others may write it", 0646, false, "is writable by group or others (mode 646)"},
        {"a second name", 0644, true, "is a file of 2 names"},
    };
    /* A second name counts where the kernel lets users link files they can
     * not write: so in test builds, else where this kernel does. */
    setenv("TARN_TEST_HARDLINKS", "0", 1);
    // Unsets the variable when the test leaves scope, even through an ASSERT return.
    const struct Unset {
        ~Unset() { unsetenv("TARN_TEST_HARDLINKS"); }
    } unset;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Where protection is still reported despite the variable, the second-name case cannot be
        // set up and is skipped.
        if (c.two_names && tarn_hardlinks_protected()) {
            std::cout << "[ SKIPPED  ] \"" << c.name << "\": the kernel keeps users from linking such files\n";
            continue;
        }
        tarn_test::WriteFile("args.ini", Lib("libtarn_dispatcher.so") + "=planted=1\n");
        ASSERT_EQ(0, chmod("args.ini", c.mode));
        if (c.two_names) {
            ASSERT_EQ(0, link("args.ini", "second.ini"));
        }
        tarn_test::LogCapture log;
        EXPECT_TRUE(mgr->ParseArgumentFile("args.ini"));
        TARNModuleInfo_t info;
        ASSERT_TRUE(mgr->GetModuleInfoByModuleID(0x00119000, info));
        EXPECT_EQ("", info.args);
        EXPECT_TRUE(log.Contains("The module arguments of the settings file are not taken: ")) << c.why;
        EXPECT_TRUE(log.Contains(c.why));
        // Both names are removed so the next case starts with no file.
        unlink("args.ini");
        unlink("second.ini");
    }
}

/* Where the kernel keeps users from linking files they can not write, a
 * settings file of two names passes (root's own doing, a cp -al backup)
 * and its arguments are taken; but it may be a file of root's linked while
 * the kernel let users do so, and others read the log: its lines are not
 * copied there. */
TEST_F(FeatureMgrTest, ArgumentFileOfTwoNamesIsTakenButNotLogged)
{
    ASSERT_TRUE(modtest::WriteMapping(kTwoPlatforms));
    ASSERT_TRUE(mgr->LoadFeatureSetMappingFile());
    // Set to 1 so that test builds report protection.
    setenv("TARN_TEST_HARDLINKS", "1", 1);
    const struct Unset {
        ~Unset() { unsetenv("TARN_TEST_HARDLINKS"); }
    } unset;
    if (!tarn_hardlinks_protected())
        GTEST_SKIP() << "the kernel lets users link files they can not write, and no test seam says otherwise";
    tarn_test::WriteFile("args.ini", Lib("libtarn_dispatcher.so") + "=taken=1\nsecret-line\n" +
                                       Lib("libtarn_unknown.so") + "=u=1\n");
    // Only the owner may read or write it, so the mode check passes and only the second name is in
    // question.
    ASSERT_EQ(0, chmod("args.ini", 0600));
    ASSERT_EQ(0, link("args.ini", "second.ini"));
    tarn_test::LogCapture log;
    EXPECT_TRUE(mgr->ParseArgumentFile("args.ini"));
    TARNModuleInfo_t info;
    ASSERT_TRUE(mgr->GetModuleInfoByModuleID(0x00119000, info));
    EXPECT_NE(std::string::npos, info.args.find("taken=1")) << info.args;
    /* Each line by its number, and what it is. */
    EXPECT_TRUE(log.Contains("settings line 1 gives a module its arguments (not shown: the file has 2 names)"))
        << log.All();
    EXPECT_FALSE(log.Contains("settings line 1 names no module")) << log.All();
    // The malformed line and the unknown module are still reported, by number only.
    EXPECT_TRUE(log.Contains("Parse argument line 2 failed")) << log.All();
    EXPECT_TRUE(log.Contains("settings line 3 names no module of the mapping")) << log.All();
    EXPECT_FALSE(log.Contains("secret-line")) << log.All();
    EXPECT_FALSE(log.Contains("u=1")) << log.All();
    EXPECT_FALSE(log.Contains("taken=1")) << log.All();
    // Both names are removed so no file is left for the fixture's directory.
    unlink("args.ini");
    unlink("second.ini");
}

TEST_F(FeatureMgrTest, BuiltinHookArgumentsOnlyOnHookedPlatform)
{
    // A platform 1 mapping of three modules, only the first with arguments of its own.
    const std::string xml = R"(<M><P platform="1"><F name="CORE">
        <X name="libtarn_qoa_rtscan.so" id="319000" args="a=1"/>
        <X name="libtarn_bmadapter.so" id="31A000"/>
        <X name="libtarn_nhadapter.so" id="31B000"/>
      </F></P></M>)";
    struct Case {
        bool hook;
        const char *rt, *bm, *nh;
    } cases[] = {
        {true, "a=1,rtscan_hook_enable=0", "bm_hook_enable=1", "nh_hook_enable=-1"},
        {false, "a=1", "", ""},
    };
    ASSERT_TRUE(modtest::WriteMapping(xml));
    // With hooks on, each module gets a fixed hook argument, after a comma or as its only
    // argument; with hooks off only the mapping's arguments remain.
    for (const Case &c : cases) {
        // Reset so each case loads afresh under its own hook setting.
        Reset(1, c.hook);
        ASSERT_TRUE(mgr->LoadFeatureSetMappingFile());
        TARNModuleInfo_t rt, bm, nh;
        ASSERT_TRUE(mgr->GetModuleInfoByModuleID(0x319000, rt));
        ASSERT_TRUE(mgr->GetModuleInfoByModuleID(0x31A000, bm));
        ASSERT_TRUE(mgr->GetModuleInfoByModuleID(0x31B000, nh));
        EXPECT_EQ(c.rt, rt.args);
        EXPECT_EQ(c.bm, bm.args);
        EXPECT_EQ(c.nh, nh.args);
    }
}

TEST_F(FeatureMgrTest, DumpAndClearLogTheirContent)
{
    ASSERT_TRUE(modtest::WriteMapping(kTwoPlatforms));
    ASSERT_TRUE(mgr->LoadFeatureSetMappingFile());
    tarn_test::LogCapture log;
    mgr->Dump();
    // Dump logs the number of features, each feature's modules and every module's name and
    // arguments, with ids as eight lowercase hex digits.
    EXPECT_TRUE(log.Contains(">>> DumpFeatureSetMap(), m_featureSetMap.size()=3"));
    EXPECT_TRUE(log.Contains("  Feature AM contains modules:"));
    EXPECT_TRUE(log.Contains("    Module ID: 0x0047d000"));
    EXPECT_TRUE(log.Contains("  Module ID=0x00132000, Name=" + Lib("libtarn_cmdhandler.so") + ", Args=a=1"));
    // Clearing logs each erased feature and module, after which the list is empty.
    mgr->ClearFeatureSetMap();
    mgr->ClearModuleInfoMap();
    EXPECT_TRUE(log.Contains("Erasing feature TEST"));
    EXPECT_TRUE(log.Contains("Erasing module info key=0x00a01000"));
    std::vector<TARNModuleInfo_t> list;
    mgr->GetModuleInfoList(list);
    EXPECT_TRUE(list.empty());
}

} // namespace
