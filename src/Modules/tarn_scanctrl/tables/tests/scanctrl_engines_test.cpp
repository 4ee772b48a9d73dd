// The engine versions file "engines.xml".
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <algorithm>

#include "scanctrl_engines_file.h"
#include "tarn_test/files.h"
#include "tarn_test/temp_dir.h"
#include "tolvan_util.h"

namespace {

namespace fs = std::filesystem;

// Fixture that works in the temporary directory held by cwd_. Write and Read use the relative name
// "engines.xml", so every file lands there.
class EnginesFile : public ::testing::Test {
protected:
    // Clearing the rating engine version before and after each test keeps a version set in one
    // test out of the next.
    void SetUp() override { tolvan_util_test_set_version(nullptr); }
    void TearDown() override { tolvan_util_test_set_version(nullptr); }
    static void Write(const std::string &text) { tarn_test::WriteFile("engines.xml", text); }
    static std::string Read() { return tarn_test::ReadFile("engines.xml"); }
    tarn_test::InTempDir cwd_;
};

// The sample file. Both elements with soname libmiro.so take the scan engine version, whatever
// their element name or current value. The libquble.so element takes the rating version. The
// libother.so element, with its escaped attribute, must come back unchanged.
const char kDoc[] = "<?xml version=\"1.0\"?>\n"
                    "<Engines>\n"
                    "  <Engine soname=\"libmiro.so\" version=\"0.0\"/>\n"
                    "  <Rating soname=\"libquble.so\" version=\"7.1\"/>\n"
                    "  <Other soname=\"libother.so\" version=\"3.3\" note=\"kept &amp; well\"/>\n"
                    "  <Bare soname=\"libmiro.so\"/>\n"
                    "</Engines>\n";

TEST_F(EnginesFile, FillsKnownVersionsOnly)
{
    Write(kDoc);
    EXPECT_STREQ("1.5.1003", SetScanEngineVersion("1.5.1003"));
    // Passing null returns null and leaves the earlier version in place; the output below still
    // shows 1.5.1003.
    EXPECT_EQ(nullptr, SetScanEngineVersion(nullptr));
    WriteEngineVersions();
    std::string out = Read();
    EXPECT_NE(std::string::npos, out.find("<Engine soname=\"libmiro.so\" version=\"1.5.1003\"/>")) << out;
    EXPECT_NE(std::string::npos, out.find("<Bare soname=\"libmiro.so\" version=\"1.5.1003\"/>")) << out;
    EXPECT_NE(std::string::npos, out.find("version=\"7.1\"")) << out; // rating version unknown: kept
    EXPECT_NE(std::string::npos, out.find("soname=\"libother.so\" version=\"3.3\" note=\"kept &amp; well\""));
    // Once the rating engine's version is known it is filled in too; a second
    // run with nothing new leaves the bytes as they were.
    tolvan_util_test_set_version("2.0.77");
    // A rating version now exists, so the libquble.so element changes from 7.1.
    WriteEngineVersions();
    out = Read();
    EXPECT_NE(std::string::npos, out.find("<Rating soname=\"libquble.so\" version=\"2.0.77\"/>")) << out;
    // With nothing new to fill in, the file must read back byte for byte the same.
    WriteEngineVersions();
    EXPECT_EQ(out, Read());
}

// A missing file is not created. A file whose root is not Engines, or that does not parse, is left
// exactly as it was.
TEST_F(EnginesFile, BadFilesAreLeftAlone)
{
    WriteEngineVersions(); // missing: not created
    EXPECT_FALSE(fs::exists("engines.xml"));
    for (const char *text : {"<Engine><Engines soname=\"libmiro.so\"/></Engine>\n", "<Engines><oops></Engines>"}) {
        Write(text);
        WriteEngineVersions();
        EXPECT_EQ(text, Read());
    }
}

// A rewrite must give the new file the old one's mode and, when run as root, its owner and group.
// It must also remove a leftover "engines.xml.part.*" file and leave other files, such as
// "engines.xml.orig", alone.
TEST_F(EnginesFile, RewriteKeepsModeAndOwnerAndLeavesNoTemporary)
{
    Write(kDoc);
    // What a rewrite cut short by a crash left, and an operator's copy.
    tarn_test::WriteFile("engines.xml.part.Ab12Cd", "<Engines>");
    tarn_test::WriteFile("engines.xml.orig", kDoc);
    ASSERT_EQ(0, chmod("engines.xml", 0640));
    /* Its group may be any (it can only read it); its owner is root. */
    if (geteuid() == 0) {
        // chown needs root, so owner and group are set and checked only when the test runs as
        // root.
        ASSERT_EQ(0, chown("engines.xml", 0, 4322));
    }
    SetScanEngineVersion("9.9");
    WriteEngineVersions();
    struct stat st;
    ASSERT_EQ(0, stat("engines.xml", &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    if (geteuid() == 0) {
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(4322u, st.st_gid);
    }
    EXPECT_NE(std::string::npos, Read().find("version=\"9.9\""));
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator("."))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The sorted listing must hold exactly these two names.
    EXPECT_EQ(std::vector<std::string>({"engines.xml", "engines.xml.orig"}), names);
}

} // namespace
