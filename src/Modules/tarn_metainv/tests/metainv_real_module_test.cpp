// The inventory client against the real inventory module, loaded by the
// module manager when the AM feature turns on (with the dispatcher and the
// fake scan control module, which hands out real engine contexts).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "metainvUtil.h"
#include "metainv_test_util.h"
#include "modules_test_util.h"
#include "processChain.h"
#include "qoinveng.h"
#include "tarn_feature_mgr.h"
#include "tarn_module_mgr.h"
#include "tarn_test/files.h"
#include "tarn_test/temp_dir.h"

namespace {

// These are the three shared libraries the module manager loads from the work directory for this
// file's tests.
modtest::ModuleRoot g_root({"libtarn_dispatcher.so", "libtarn_fakescan.so", "libtarn_metainv.so"});

class Modules : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The mapping file is written into, and read from, the current directory, so the process
        // moves into the work root first.
        std::filesystem::current_path(g_root.Work());
        ASSERT_NE(nullptr, init_tarn_ctx());
        // The dispatcher and fake scan modules belong to CORE and start with the manager. The
        // inventory module belongs to AM, and its args turn debug off.
        const std::string xml = "<Mapping><Platform platform=\"0\">"
                                "<Feature name=\"CORE\">"
                                "<Module name=\"libtarn_dispatcher.so\" id=\"0x00119000\" args=\"\"/>"
                                "<Module name=\"libtarn_fakescan.so\" id=\"0x0047d000\" args=\"real_xqc=1\"/>"
                                "</Feature><Feature name=\"AM\">"
                                "<Module name=\"libtarn_metainv.so\" id=\"0x00419000\" args=\"debug=0\"/>"
                                "</Feature></Platform></Mapping>";
        FeatureMgr::GetInstance()->Init(0, false);
        ASSERT_TRUE(modtest::WriteMapping(xml));
        ASSERT_TRUE(FeatureMgr::GetInstance()->LoadFeatureSetMappingFile());
        ModuleMgr *mm = ModuleMgr::GetInstance();
        ASSERT_TRUE(mm->Init() && mm->InitAllModules() && mm->StartAllModules());
        // StartAllModules leaves the AM module stopped until ReactToActiveFeatures turns the
        // feature on.
        ASSERT_FALSE(mm->IsModuleStarted(TARN_MODULE_METAINV)) << "AM is off until a configuration turns it on";
        ASSERT_TRUE(mm->ReactToActiveFeatures({"AM"}));
        ASSERT_TRUE(mm->IsModuleStarted(TARN_MODULE_METAINV));
    }
    void TearDown() override
    {
        // Teardown runs in reverse: modules are stopped, released and forgotten, then the feature
        // maps are cleared.
        ModuleMgr::GetInstance()->StopAllModules();
        ModuleMgr::GetInstance()->ReleaseAllModules();
        ModuleMgr::GetInstance()->CleanUpModuleInstanceMap();
        FeatureMgr::GetInstance()->ClearFeatureSetMap();
        FeatureMgr::GetInstance()->ClearModuleInfoMap();
    }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Modules);

TEST(RealModule, HashesAndTheEngineCache)
{
    const std::string data = "real module content";
    tarn_test::TempDir dir;
    const std::string path = dir.str("file.txt");
    tarn_test::WriteFile(path, data);
    char guest[48] = "vm-real";
    // Each round builds a fresh MetaInvUtil for the same file. The first round finds nothing
    // cached, and the second is answered from the engine cache.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        MetaInvUtil u;
        MetaUtilQueryOption_t o{};
        o.wanted_flags = METAINV_FLAG_SHA1 | METAINV_FLAG_SHA256 | METAINV_FLAG_MD5 | METAINV_FLAG_PATH_SHA1 |
                         METAINV_FLAG_FILE_TYPE;
        o.query_kind = METAINV_QUERY_KIND_HASH;
        o.context = guest;
        o.path = path.c_str();
        o.size = data.size();
        u.SetQueryOption(o);
        ASSERT_EQ(METAINV_OK, u.QueryMeta());
        char text[65];
        ASSERT_EQ(0, u.GetFileSHA256String(text, sizeof text));
        EXPECT_EQ(mitest::Digest("SHA256", data), text);
        ASSERT_EQ(0, u.GetFileMD5String(text, sizeof text));
        EXPECT_EQ(mitest::Digest("MD5", data), text);
        ASSERT_EQ(0, u.GetFileSHA1String(text, sizeof text));
        EXPECT_EQ(mitest::Digest("SHA1", data), text);
        ASSERT_EQ(0, u.GetFilePathSHA1String(text, sizeof text));
        EXPECT_EQ(mitest::Digest("SHA1", path), text);
        int type = 0, sub = 0;
        // The file type is available only because the fake scan module hands out a real engine
        // context (real_xqc=1).
        ASSERT_EQ(0, u.GetFileType(type, sub)) << "typed with a context from the scan module";
        EXPECT_EQ(XQDT_TEXT, type);
        EXPECT_EQ(round == 0 ? METAINV_ABSENT : METAINV_FROM_CACHE, u.GetCacheExistence());
    }
}

// A file rewritten with the same size and its modification time put back
// (as any owner can) is hashed anew, not answered from the cache.
TEST(RealModule, RewriteWithTheOldModificationTimeIsNotAnsweredFromTheCache)
{
    tarn_test::TempDir dir;
    const std::string path = dir.str("same-size.bin");
    auto query = [&](std::string &sha256) {
        MetaInvUtil u;
        MetaUtilQueryOption_t o{};
        o.wanted_flags = METAINV_FLAG_SHA256;
        o.query_kind = METAINV_QUERY_KIND_HASH;
        o.path = path.c_str();
        o.size = 8;
        u.SetQueryOption(o);
        char text[65] = "";
        EXPECT_EQ(METAINV_OK, u.QueryMeta());
        EXPECT_EQ(0, u.GetFileSHA256String(text, sizeof text));
        sha256 = text;
        return u.GetCacheExistence();
    };
    tarn_test::WriteFile(path, "benign!!");
    struct stat before;
    ASSERT_EQ(0, stat(path.c_str(), &before));
    std::string hash;
    query(hash);
    EXPECT_EQ(mitest::Digest("SHA256", "benign!!"), hash);
    // An unchanged file queried a second time comes from the cache.
    EXPECT_EQ(METAINV_FROM_CACHE, query(hash));

    // The change time moves on at least one clock tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tarn_test::WriteFile(path, "harmful!");
    const timespec times[2] = {before.st_atim, before.st_mtim};
    // utimensat restores only the access and modification times. The kernel still moves the change
    // time, which is the one field left to tell the rewrite apart.
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    EXPECT_NE(METAINV_FROM_CACHE, query(hash));
    EXPECT_EQ(mitest::Digest("SHA256", "harmful!"), hash);
}

TEST(RealModule, ProcessQueriesAreAcceptedWithoutWork)
{
    std::vector<MetaUtilProcessData_t> v(1);
    process_info_descriptor_t d{0, 1, 0, 0};
    // The process tree comes back as absent, and the table-enable query fails while still
    // reporting on = true.
    EXPECT_EQ(METAINV_ABSENT, MetaInvUtil::GetProcessTree(d, v, METAINV_PROC_PARENT_TREE_BY_DESC));
    bool on = false;
    EXPECT_EQ(METAINV_QUERY_FAILED, MetaInvUtil::IsProcessInfoTableEnable(on));
    EXPECT_TRUE(on);
    cJSON *root = GetProcessChain(int(getpid()), 0, 0, nullptr, nullptr);
    ASSERT_NE(nullptr, root);
    // With no process data, the chain object exists but its array is empty.
    EXPECT_EQ(0, cJSON_GetArraySize(cJSON_GetObjectItem(root, "process_chain_info")));
    cJSON_Delete(root);
}

TEST(RealModule, CredentialQueryFilledAfterTheResolverRan)
{
    // The first query queues the ids; a later one finds the resolved names.
    std::map<int32_t, std::string> users{{0, ""}}, groups{{0, ""}};
    MetaUtilQueryCredentialOption_t opt{&users, &groups};
    ASSERT_EQ(METAINV_OK, MetaInvUtil::QueryCredential(opt));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The loop polls for up to 30 seconds. The resolver fills the names between queries, and each
    // repeat query copies whatever it has resolved.
    while ((users[0].empty() || groups[0].empty()) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(METAINV_OK, MetaInvUtil::QueryCredential(opt));
    }
    EXPECT_EQ("root", users[0]);
    EXPECT_EQ("root", groups[0]);
    EXPECT_EQ(&users, opt.users) << "the option stays the caller's";

    // Only a group map: the group names are filled.
    std::map<int32_t, std::string> only{{0, "stale"}};
    // A null users map is allowed; only the groups map is written, replacing the stale name.
    MetaUtilQueryCredentialOption_t groupsOnly{nullptr, &only};
    ASSERT_EQ(METAINV_OK, MetaInvUtil::QueryCredential(groupsOnly));
    EXPECT_EQ("root", only[0]);
}

// The send reports no module's refusal: with the module off the query still
// answers 0, and the names simply stay as they were.
TEST(RealModule, CredentialQueryWithoutTheModuleLeavesTheNames)
{
    ModuleMgr *mm = ModuleMgr::GetInstance();
    // An empty feature set stops the module, and the send still returns METAINV_OK.
    ASSERT_TRUE(mm->ReactToActiveFeatures({}));
    ASSERT_FALSE(mm->IsModuleStarted(TARN_MODULE_METAINV));
    std::map<int32_t, std::string> users{{0, "kept"}};
    MetaUtilQueryCredentialOption_t opt{&users, nullptr};
    EXPECT_EQ(METAINV_OK, MetaInvUtil::QueryCredential(opt));
    EXPECT_EQ("kept", users[0]);
    // AM is turned back on so the module is running for any test that runs after this one.
    ASSERT_TRUE(mm->ReactToActiveFeatures({"AM"}));
}

} // namespace
