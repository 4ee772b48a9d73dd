/*
 * Tests archive extraction and archive-based module loading. UnzipTargetPath maps an entry name to
 * a path under the destination, or to empty text when the name would lead out of it. Unzip reads a
 * zip made by WriteZip and calls the callback with the user pointer for each entry it would
 * extract, writing an entry only when the callback returns true. The store's loader lets require
 * find Lua modules in a ';'-separated list of archives. UnzipTest creates dest inside a fresh
 * temporary folder before each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <lua.hpp>
#include <wx/zipstrm.h>

#include "QoaCore/Dom.h"
#include "QoaCore/LuaInterpreter.h"
#include "QoaCore/Unzip.h"
#include "tarn_test/files.h"
#include "tarn_test/temp_dir.h"
#include "zipwriter.h"

using namespace QoaCore;
using qoatest::WriteZip;

namespace {

class UnzipTest : public ::testing::Test {
protected:
    // mkdir fails when the folder exists, so each test starts with a new, empty dest.
    void SetUp() override { ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0); }
    tarn_test::TempDir dir_{"qoa_core_test"};
    std::string root = dir_.str(), dest = dir_.str("dest");
};

struct Seen {
    std::vector<std::string> names;
    bool accept = true;
};

// Record keeps each entry's internal name, and its accept flag decides whether the entry is
// written.
bool Record(void* user, const wxZipEntry* entry, const wxString&)
{
    auto* seen = static_cast<Seen*>(user);
    seen->names.push_back(std::string(entry->GetInternalName().utf8_str()));
    return seen->accept;
}

} // namespace


TEST_F(UnzipTest, TargetPathStaysInsideTheFolder)
{
    ASSERT_EQ(::mkdir((dest + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/out").c_str(), 0755), 0);
    // "away" is an absolute link to a folder outside dest, while "near" is a relative link to a
    // folder inside it.
    ASSERT_EQ(::symlink((root + "/out").c_str(), (dest + "/away").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (dest + "/near").c_str()), 0);
    struct Case {
        const char* name;
        const char* target; // relative to dest; nullptr: refused
    } cases[] = {
        {"a.txt", "a.txt"},
        {"sub/b.txt", "sub/b.txt"},
        {"./c.txt", "c.txt"},
        {"sub/../d.txt", "d.txt"},
        {"new/dir/e.txt", "new/dir/e.txt"},
        {"near/f.txt", "near/f.txt"},
        {"../x.txt", nullptr},
        {"sub/../../x.txt", nullptr},
        {"/etc/passwd", nullptr},
        {"\\windows\\x", nullptr},
        {"C:/x", nullptr},
        {"away/x.txt", nullptr},
        {"away", nullptr},
        {"", nullptr},
        {".", nullptr},
    };
    for (const Case& c : cases) {
        const wxString t = UnzipTargetPath(dest, c.name);
        if (c.target) {
            EXPECT_EQ(std::string(t.utf8_str()), dest + "/" + c.target) << c.name;
        } else {
            EXPECT_TRUE(t.empty()) << c.name << " -> " << t;
        }
    }
}

TEST_F(UnzipTest, CallbackDecidesPerEntry)
{
    const std::string zip = root + "/p.zip";
    ASSERT_TRUE(WriteZip(zip, {{"dir/", ""}, {"dir/a.txt", "aaa", true}, {"b.txt", "bbb"}, {"../evil", "x"}}));
    Seen seen;
    ASSERT_TRUE(Unzip(zip, dest, Record, &seen));
    // The folder entry "dir/" is reported as "dir", and "../evil" never reaches the callback.
    EXPECT_EQ(seen.names, (std::vector<std::string>{"dir", "dir/a.txt", "b.txt"}));
    EXPECT_EQ(tarn_test::ReadFile(dest + "/dir/a.txt"), "aaa");
    EXPECT_EQ(tarn_test::ReadFile(dest + "/b.txt"), "bbb");
    // Nothing is written above the destination.
    EXPECT_NE(::access((root + "/evil").c_str(), F_OK), 0);

    // Skipped entries are not written.
    const std::string dest2 = root + "/dest2";
    ASSERT_EQ(::mkdir(dest2.c_str(), 0755), 0);
    Seen none;
    none.accept = false;
    ASSERT_TRUE(Unzip(zip, dest2, Record, &none));
    EXPECT_NE(::access((dest2 + "/b.txt").c_str(), F_OK), 0);

    // A link planted at an entry's own path is not written through.
    ASSERT_EQ(::symlink((root + "/victim").c_str(), (dest2 + "/b.txt").c_str()), 0);
    std::ofstream(root + "/victim") << "keep";
    Seen all;
    Unzip(zip, dest2, Record, &all);
    EXPECT_EQ(tarn_test::ReadFile(root + "/victim"), "keep");
}

// A folder of the installation that is a link to another folder inside it
// (lib -> lib64) takes the package's files; one that leads out does not.
TEST_F(UnzipTest, LinkedFoldersInsideTheFolderAreFollowed)
{
    ASSERT_EQ(::mkdir((dest + "/lib64").c_str(), 0755), 0);
    // lib is a relative link inside dest to lib64, while away leads outside dest.
    ASSERT_EQ(::symlink("lib64", (dest + "/lib").c_str()), 0);
    ASSERT_EQ(::mkdir((root + "/out").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((root + "/out").c_str(), (dest + "/away").c_str()), 0);
    const std::string zip = root + "/p.zip";
    ASSERT_TRUE(WriteZip(zip, {{"lib/", ""}, {"lib/x.so", "xx"}, {"lib/sub/y.so", "yy"}, {"away/z", "zz"}}));
    Seen seen;
    // The refused "away/z" entry does not make the whole extraction fail.
    EXPECT_TRUE(Unzip(zip, dest, Record, &seen));
    // Files under lib, including those in a new subfolder, land in lib64 through the link.
    EXPECT_EQ(tarn_test::ReadFile(dest + "/lib64/x.so"), "xx");
    EXPECT_EQ(tarn_test::ReadFile(dest + "/lib64/sub/y.so"), "yy");
    EXPECT_NE(::access((root + "/out/z").c_str(), F_OK), 0);
}

TEST_F(UnzipTest, UnreadableArchivesFail)
{
    std::ofstream(root + "/junk.zip") << "not a zip";
    const std::string truncated = root + "/cut.zip";
    ASSERT_TRUE(WriteZip(truncated, {{"a.txt", std::string(5000, 'a')}}));
    // Cutting the archive to 100 bytes leaves the 5000-byte entry incomplete.
    ASSERT_EQ(::truncate(truncated.c_str(), 100), 0);
    Seen seen;
    EXPECT_FALSE(Unzip(root + "/missing.zip", dest, Record, &seen));
    EXPECT_FALSE(Unzip(root + "/junk.zip", dest, Record, &seen));
    EXPECT_FALSE(Unzip(truncated, dest, Record, &seen));
    // A destination folder that does not exist also fails.
    EXPECT_FALSE(Unzip(truncated, root + "/no-such-folder", Record, &seen));
}

// A package cut short (a broken download) changes nothing that is
// installed: its entries replace their files only when all were written.
TEST_F(UnzipTest, ADamagedArchiveLeavesTheInstalledFilesAsTheyWere)
{
    const std::string v1 = root + "/v1.zip", v2 = root + "/v2.zip", cut = root + "/cut.zip";
    ASSERT_TRUE(WriteZip(v1, {{"a.txt", "old a"}, {"lib/b.so", "old b"}}));
    std::string big;
    for (int i = 0; big.size() < 200000; ++i)
        big += std::to_string(i * 7919) + ";";
    ASSERT_TRUE(WriteZip(v2, {{"a.txt", "new a"}, {"lib/b.so", big}}));
    const std::string whole = tarn_test::ReadFile(v2);
    // The damaged copy is the first half of v2.
    tarn_test::WriteFile(cut, whole.substr(0, whole.size() / 2));
    Seen seen;
    ASSERT_TRUE(Unzip(v1, dest, Record, &seen));

    // The failed extraction keeps both old files and leaves no ".unzip-part" files.
    EXPECT_FALSE(Unzip(cut, dest, Record, &seen));
    EXPECT_EQ(tarn_test::ReadFile(dest + "/a.txt"), "old a");
    EXPECT_EQ(tarn_test::ReadFile(dest + "/lib/b.so"), "old b");
    EXPECT_NE(::access((dest + "/a.txt.unzip-part").c_str(), F_OK), 0);
    EXPECT_NE(::access((dest + "/lib/b.so.unzip-part").c_str(), F_OK), 0);

    // What an extraction that died left is removed by the next one, which
    // installs the whole package.
    tarn_test::WriteFile(dest + "/lib/c.so.unzip-part", "left behind");
    EXPECT_TRUE(Unzip(v2, dest, Record, &seen));
    EXPECT_EQ(tarn_test::ReadFile(dest + "/a.txt"), "new a");
    EXPECT_EQ(tarn_test::ReadFile(dest + "/lib/b.so"), big);
    EXPECT_NE(::access((dest + "/lib/c.so.unzip-part").c_str(), F_OK), 0);
}

TEST_F(UnzipTest, RequireSearchesTheArchivesInOrder)
{
    ASSERT_TRUE(WriteZip(root + "/one.qoe", {{"m.lua", "return 'one'"}, {"a/b.lua", "return 'ab'"}}));
    ASSERT_TRUE(WriteZip(root + "/two.qoe", {{"m.lua", "return 'two'"}, {"only2.lua", "return 'two only'"},
                                             {"broken.lua", "return +"}}));
    std::unique_ptr<CDom> dom(CDom::New());
    // The archives are searched in list order, and the missing first archive is skipped.
    dom->Set("app.lua.zippath", root + "/missing.qoe;" + root + "/one.qoe;" + root + "/two.qoe");
    CLuaInterpreter lua(false, "t.lua", false);
    dom->RegisterLoader(lua.L());
    struct Case {
        const char* code;
        int status;
        const char* text;
    } cases[] = {
        {"return require('m')", 0, "one"},
        {"return require('a.b')", 0, "ab"},
        {"return require('only2')", 0, "two only"},
        {"return require('broken')", LUA_ERRRUN, "error loading module 'broken'"},
        {"return require('absent')", LUA_ERRRUN, "no entry 'absent.lua' in archive"},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.code);
        std::ostringstream out;
        const int rc = lua.RunScript(in, 0, 1, "req", &out);
        EXPECT_EQ(rc, c.status) << c.code << ": " << lua.GetErrorInfo();
        if (rc == 0) {
            EXPECT_STREQ(lua_tostring(lua.L(), -1), c.text);
            lua_pop(lua.L(), 1);
        } else {
            EXPECT_NE(lua.GetErrorInfo().Find(c.text), wxNOT_FOUND) << lua.GetErrorInfo();
        }
    }
}
