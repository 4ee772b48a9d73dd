// The stand-in relay library through its C interface: catalogue and source
// checks, options, the repository semaphore, export and status texts.
#include "ekwrelay.h"
#include "ekwrelay_test_semaphore.h"
#include "tarn_test/files.h"
#include "tarn_test/process.h"
#include "tarn_test/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Widens each byte to one wchar_t without decoding, so a non-ASCII byte becomes the wide character
// of the same value rather than a decoded character.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Creates any missing parent folders first, so tests can write into src, out or repo/packages
// before anything else has made them.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    tarn_test::WriteFile(p.string(), text);
}

class Relay : public ::testing::Test {
protected:
    // A fatal assertion in SetUp stops the test before its body runs, so every fixture test runs
    // with the library started.
    void SetUp() override {
        ASSERT_GT(EKWRELAY_Startup(0), 0);
    }
    // The context is destroyed before the unlink so the semaphore is given back first, and
    // Shutdown comes last to pair with the Startup in SetUp.
    void TearDown() override {
        if (context_) EKWRELAY_DestroyContext(context_);
        // Removes the semaphore that the library's machine-wide name maps to in this run, so the
        // next test starts without one left over.
        sem_unlink(ekwrelay_test_semaphore_name());
        // Another run's, when its process was killed before it could.
        if (!other_run_.empty()) sem_unlink(other_run_.c_str());
        EKWRELAY_Shutdown();
    }

    // A fatal failure inside this helper ends only the helper, not the calling test; on success
    // context_ holds a context on a folder under the test's temporary folder.
    void open(const std::string& repo = "repo") {
        const std::wstring path = wide((dir_ / repo).string());
        ASSERT_EQ(EKWRELAY_CreateContext(path.c_str(), &context_), EKWRELAY_OK);
    }

    // One product (class 1 type 6) whose catalogue lists the given components.
    void catalogue(const std::string& folder, const std::string& components) {
        // The components are spliced in as raw JSON text, so callers pass whole objects separated
        // by commas; a trailing comma makes the catalogue invalid.
        write(dir_ / folder / "catalogue.json",
              R"({"products":[{"class":1,"type":6,"components":[)" + components + "]}]}");
    }

    // Duplicates the component `wanted` of product c1t6 from the source folder.
    int duplicate(const std::string& folder, const EKWRELAY_EntityItem& wanted, EKWRELAY_Information** info) {
        const std::wstring url = wide("file://" + (dir_ / folder).string());
        EKWRELAY_Source source{url.c_str(), {0, 0}, nullptr};
        // Every field of the item after class and type is -1 or zero; the const_cast only
        // satisfies the struct's non-const pointer, and the count of 1 covers just `wanted`.
        EKWRELAY_Product product{{1, 6, -1, -1, -1, -1, {0, 0, 0}, 0}, const_cast<EKWRELAY_EntityItem*>(&wanted), 1};
        return EKWRELAY_Duplicate(context_, &product, 1, &source, 1, info);
    }

    int list(const std::string& url, EKWRELAY_Information** info) {
        // Value-initialised so the product carries no wanted components; only its item is filled
        // in below.
        EKWRELAY_Product product{};
        product.item = {1, 6, -1, -1, -1, -1, {0, 0, 0}, 0};
        const std::wstring w = wide(url);
        EKWRELAY_Source source{w.c_str(), {0, 0}, nullptr};
        return EKWRELAY_GetInformation(context_, &product, 1, &source, 1, info);
    }

    tarn_test::TempDir tmp_{"ekwrelay-test"};
    // Relies on tmp_ being declared above, since members are initialised in declaration order.
    fs::path dir_ = tmp_.path();
    // Tests that destroy the context themselves reset this to nullptr so TearDown does not destroy
    // it twice.
    EKWRELAY_Context* context_ = nullptr;
    std::string other_run_;  // the semaphore name of another run started by the test
};

// Each case rewrites or removes the catalogue and lists through one context, which stays open
// across all cases.
TEST_F(Relay, CataloguesAndSourcesAreChecked) {
    write(dir_ / "src" / "p.zip", "P");
    const std::string good = R"({"class":3,"type":4,"package":"p.zip"})";
    struct Case {
        std::string catalogue;  // empty: no catalogue file
        std::string url;        // relative to the test folder when it starts with "file://"
        int status;
    } cases[] = {
        {good, "file://", EKWRELAY_OK},
        {good, "file://localhost", EKWRELAY_OK},
        {good, "percent", EKWRELAY_OK},
        {good, "http://updates.example/", EKWRELAY_E_UNSUPPORTED_SOURCE},
        {good, "file://host/x", EKWRELAY_E_UNSUPPORTED_SOURCE},
        {good, "file:///bad%zz", EKWRELAY_E_INVALID_ARGUMENT},
        {"", "file://", EKWRELAY_E_CATALOGUE},
        {R"({"class":3,"type":4,"package":"../p.zip"})", "file://", EKWRELAY_E_CATALOGUE},
        {R"({"class":3,"type":4,"package":"/etc/passwd"})", "file://", EKWRELAY_E_CATALOGUE},
        {R"({"class":3,"type":4})", "file://", EKWRELAY_E_CATALOGUE},
        {R"({"class":3.5,"type":4,"package":"p.zip"})", "file://", EKWRELAY_E_CATALOGUE},
        {R"({"class":3,"type":4,"major":-1,"package":"p.zip"})", "file://", EKWRELAY_E_CATALOGUE},
        {R"({"class":3,"type":4,"package":"p.zip"},)", "file://", EKWRELAY_E_CATALOGUE},
    };
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.catalogue + " " + c.url);
        // Removing first lets the empty-catalogue case really have no file; fs::remove returns
        // false rather than failing when nothing is there.
        fs::remove(dir_ / "src" / "catalogue.json");
        if (!c.catalogue.empty()) catalogue("src", c.catalogue);
        std::string url = c.url;
        if (url == "file://" || url == "file://localhost") url += (dir_ / "src").string();
        if (url == "percent") {
            fs::create_directories(dir_ / "a b");
            // Copies src together with the catalogue written for this case, and the URL encodes
            // the folder's space as %20 so decoding is exercised.
            fs::copy(dir_ / "src", dir_ / "a b", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
            url = "file://" + dir_.string() + "/a%20b";
        }
        EKWRELAY_Information* info = nullptr;
        EXPECT_EQ(list(url, &info), c.status);
        // Success codes are positive here and every error code is non-positive, so this splits the
        // cases on c.status alone.
        if (c.status > 0) {
            ASSERT_NE(info, nullptr);
            ASSERT_EQ(info->product_count, 1u);
            ASSERT_EQ(info->products[0].component_count, 1u);
            EXPECT_EQ(info->products[0].components[0].language, -1);
        } else {
            EXPECT_EQ(info, nullptr);
        }
        // Also reached with a null info in the failing cases, so DestroyData must accept null.
        EKWRELAY_DestroyData(info);
    }
}

// The library asks for "/ekwrelay"; this run sees exactly that name under one
// of its own (ekwrelay_test_semaphore.h), which other runs on the machine
// neither take nor remove meanwhile.
TEST_F(Relay, ContextHoldsTheMachineWideSemaphore) {
    open();
    // Flag 0 opens only an existing semaphore, so this succeeds only if the context created it;
    // its value is 0 while the context holds it.
    sem_t* sem = sem_open(ekwrelay_test_semaphore_name(), 0);
    ASSERT_NE(sem, SEM_FAILED);
    int value = -1;
    sem_getvalue(sem, &value);
    EXPECT_EQ(value, 0);
    EKWRELAY_DestroyContext(context_);
    context_ = nullptr;
    sem_getvalue(sem, &value);
    EXPECT_EQ(value, 1);
    sem_close(sem);

    // A repository that cannot be a folder fails and gives the semaphore back.
    write(dir_ / "file", "x");
    // The parent "file" is a regular file, so the repository folder cannot be made under it.
    const std::wstring bad = wide((dir_ / "file" / "repo").string());
    EXPECT_EQ(EKWRELAY_CreateContext(bad.c_str(), &context_), EKWRELAY_E_REPOSITORY);
    EXPECT_EQ(context_, nullptr);
    // Making a context again after the failed attempt shows the semaphore was given back.
    open();
}

// Another test run on the machine (a process with a run name of its own, as
// from another checkout) holds its context meanwhile: this run's context is
// not kept waiting, and the other run's semaphore goes with its process.
TEST_F(Relay, AnotherRunsContextLeavesThisRunFree) {
    const std::string release = (dir_ / "release").string();
    // The empty EKWRELAY_TEST_SEMAPHORE entry is treated like an unset one by the name wrapper, so
    // the child builds a name from its own pid and owns it.
    tarn_test::ChildProcess other({EKWRELAY_HOLD_PATH, (dir_ / "other").string(), release},
                                  (dir_ / "other.log").string(), {"EKWRELAY_TEST_SEMAPHORE="});
    const std::string line = other.FirstLine(std::chrono::seconds(30));
    // rfind at position 0 checks the prefix only; the rest of the line is the child's semaphore
    // name.
    ASSERT_EQ(line.rfind("holding /", 0), 0u) << line;
    // Stored before the checks below so TearDown still unlinks it if one of them stops the test.
    other_run_ = line.substr(std::strlen("holding "));
    ASSERT_STRNE(other_run_.c_str(), ekwrelay_test_semaphore_name());
    sem_t* held = sem_open(other_run_.c_str(), 0);
    ASSERT_NE(held, SEM_FAILED);
    int value = -1;
    sem_getvalue(held, &value);
    sem_close(held);
    EXPECT_EQ(value, 0);

    // Runs while the child still holds its semaphore at 0, so success shows this run does not
    // share it.
    open();
    tarn_test::WriteFile(release, "");
    EXPECT_EQ(other.Wait(std::chrono::seconds(30)), 0);
    // The file name drops the name's leading '/'; its absence shows the child removed its
    // semaphore at exit.
    EXPECT_FALSE(fs::exists("/dev/shm/sem." + other_run_.substr(1)));
}

TEST_F(Relay, OptionsAndSubscriptionsAreValidated) {
    open();
    struct Case {
        int option;
        int64_t value;
        int status;
    } cases[] = {
        {EKWRELAY_OPT_KEEPCOUNT, 3, EKWRELAY_OK},        {EKWRELAY_OPT_KEEPCOUNT, -1, EKWRELAY_E_INVALID_ARGUMENT},
        {EKWRELAY_OPT_BUILDPATCH, 1, EKWRELAY_OK},       {EKWRELAY_OPT_BUILDPATCH, 2, EKWRELAY_E_INVALID_ARGUMENT},
        {EKWRELAY_OPT_DUPDIGISIGN, 0, EKWRELAY_OK},      {EKWRELAY_OPT_HTTPSLEVEL, 3, EKWRELAY_E_INVALID_ARGUMENT},
        {EKWRELAY_OPT_MAXBANDWIDTH, 1 << 20, EKWRELAY_OK}, {5, 0, EKWRELAY_E_INVALID_OPTION},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EKWRELAY_SetOption(context_, c.option, c.value), c.status) << c.option << "=" << c.value;
    }
    auto cb = [](int, const EKWRELAY_Progress*, void*) { return 1; };
    // EKWRELAY_EVENT_COUNT and -1 are both refused as event ids, while EKWRELAY_EVENT_INDEX is
    // accepted.
    EXPECT_EQ(EKWRELAY_SubscribeEvent(context_, EKWRELAY_EVENT_INDEX, cb, nullptr), EKWRELAY_OK);
    EXPECT_EQ(EKWRELAY_SubscribeEvent(context_, EKWRELAY_EVENT_COUNT, cb, nullptr), EKWRELAY_E_INVALID_ARGUMENT);
    EXPECT_EQ(EKWRELAY_SubscribeEvent(context_, -1, cb, nullptr), EKWRELAY_E_INVALID_ARGUMENT);
}

TEST_F(Relay, DuplicateThenExportNewestOrExactVersion) {
    write(dir_ / "src" / "old.zip", "OLD");
    write(dir_ / "src" / "new.zip", "NEW");
    // Two majors of class 3 type 4 plus a type 9 that shares old.zip; the type 9 entry must not be
    // counted.
    catalogue("src", R"({"class":3,"type":4,"major":1,"package":"old.zip"},)"
                     R"({"class":3,"type":4,"major":2,"package":"new.zip"},)"
                     R"({"class":3,"type":9,"package":"old.zip"})");
    open();
    EKWRELAY_EntityItem wanted{3, 4, -1, -1, -1, -1, {0, 0, 0}, 0};
    EKWRELAY_Information* info = nullptr;
    ASSERT_EQ(duplicate("src", wanted, &info), EKWRELAY_OK);
    ASSERT_EQ(info->products[0].component_count, 2u);  // both versions of type 4, not type 9
    EKWRELAY_DestroyData(info);

    const std::wstring out = wide((dir_ / "out").string());
    // With major left at -1 the newest version is exported, so only the v2 file appears and it
    // holds "NEW".
    ASSERT_EQ(EKWRELAY_ExportComponent(context_, &wanted, out.c_str()), EKWRELAY_OK);
    EXPECT_EQ(tarn_test::ReadFile((dir_ / "out" / "c3t4v2.0000.0l-1p-1r-1o-1_merged.zip").string()), "NEW");
    EXPECT_FALSE(fs::exists(dir_ / "out" / "c3t4v1.0000.0l-1p-1r-1o-1_merged.zip"));
    EKWRELAY_EntityItem old = wanted;
    // Setting an exact major picks that version instead, writing the v1 file beside the v2 one.
    old.version.major = 1;
    ASSERT_EQ(EKWRELAY_ExportComponent(context_, &old, out.c_str()), EKWRELAY_OK);
    EXPECT_EQ(tarn_test::ReadFile((dir_ / "out" / "c3t4v1.0000.0l-1p-1r-1o-1_merged.zip").string()), "OLD");

    // Type 5 is absent from the catalogue, so both duplication and export report it missing.
    EKWRELAY_EntityItem missing{3, 5, -1, -1, -1, -1, {0, 0, 0}, 0};
    EXPECT_EQ(duplicate("src", missing, &info), EKWRELAY_E_COMPONENT_NOT_FOUND);
    EXPECT_EQ(EKWRELAY_ExportComponent(context_, &missing, out.c_str()), EKWRELAY_E_COMPONENT_NOT_FOUND);
}

// Files are written under a temporary name and renamed when whole: an export
// the disk cannot take keeps the copy already there, and what a duplication
// that died left behind is removed by the next one.
TEST_F(Relay, CopiesReplaceWholeFilesAndLeftoversAreSwept) {
    std::string big;
    // Appends numbers until at least 300000 bytes, large enough for the file size limit set below
    // to cut a write.
    for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i * 7919) + ";";
    write(dir_ / "src" / "p.zip", big);
    catalogue("src", R"({"class":3,"type":4,"major":1,"package":"p.zip"})");
    const std::string stored = "c3t4v1.0000.0l-1p-1r-1o-1_merged.zip";
    const std::string left = "c3t4v0.0000.0l-1p-1r-1o-1_merged.zip.part";
    // A leftover partial file of another version in the repository's packages folder; the next
    // duplication must sweep it.
    write(dir_ / "repo" / "packages" / left, "left");
    open();
    const EKWRELAY_EntityItem wanted{3, 4, -1, -1, -1, -1, {0, 0, 0}, 0};
    EKWRELAY_Information* info = nullptr;
    ASSERT_EQ(duplicate("src", wanted, &info), EKWRELAY_OK);
    EKWRELAY_DestroyData(info);
    EXPECT_TRUE(tarn_test::ReadFile((dir_ / "repo" / "packages" / stored).string()) == big);
    EXPECT_FALSE(fs::exists(dir_ / "repo" / "packages" / left));

    write(dir_ / "out" / stored, "installed");
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    // Ignoring SIGXFSZ makes a write past RLIMIT_FSIZE fail with an error instead of ending the
    // process.
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit tight = saved;
    // Half of the package size, so the export fails partway through writing.
    tight.rlim_cur = big.size() / 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    const std::wstring out = wide((dir_ / "out").string());
    const int rc = EKWRELAY_ExportComponent(context_, &wanted, out.c_str());
    // Restored before any check so later writes, including the retried export, are not limited.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(rc, EKWRELAY_E_COPY);
    // The existing copy must still read "installed"; the substr also keeps a failed comparison
    // short.
    EXPECT_EQ(tarn_test::ReadFile((dir_ / "out" / stored).string()).substr(0, 20), "installed");
    EXPECT_FALSE(fs::exists(dir_ / "out" / (stored + ".part")));
    // The retry after the limit is lifted must write the whole package over the old copy.
    ASSERT_EQ(EKWRELAY_ExportComponent(context_, &wanted, out.c_str()), EKWRELAY_OK);
    EXPECT_TRUE(tarn_test::ReadFile((dir_ / "out" / stored).string()) == big);
}

// Not a fixture test, so it starts and stops the library itself, checking calls made before
// Startup.
TEST(RelayLibrary, StartAndStatusTexts) {
    EXPECT_EQ(EKWRELAY_Startup(1), EKWRELAY_E_INVALID_ARGUMENT);
    EKWRELAY_Context* context = nullptr;
    // CreateContext before any Startup is refused with EKWRELAY_E_NOT_STARTED.
    EXPECT_EQ(EKWRELAY_CreateContext(L"/tmp", &context), EKWRELAY_E_NOT_STARTED);
    EXPECT_EQ(EKWRELAY_Shutdown(), EKWRELAY_E_NOT_STARTED);
    EXPECT_EQ(EKWRELAY_Startup(0), EKWRELAY_OK);
    // A second Startup reports EKWRELAY_ALREADY_STARTED, and after it both Shutdown calls succeed.
    EXPECT_EQ(EKWRELAY_Startup(0), EKWRELAY_ALREADY_STARTED);
    EXPECT_EQ(EKWRELAY_Shutdown(), EKWRELAY_OK);
    EXPECT_EQ(EKWRELAY_Shutdown(), EKWRELAY_OK);

    wchar_t buffer[64];
    EKWRELAY_GetStatusMessage(EKWRELAY_E_CANCELLED, buffer, 64);
    EXPECT_EQ(std::wstring(buffer), L"cancelled");
    EKWRELAY_GetStatusMessage(-99, buffer, 64);
    EXPECT_EQ(std::wstring(buffer), L"unknown status -99");
    // With room for 8 wide characters the message is cut to 7 plus the terminator, giving
    // "library".
    EKWRELAY_GetStatusMessage(EKWRELAY_E_NOT_STARTED, buffer, 8);
    EXPECT_EQ(std::wstring(buffer), L"library");
}

}  // namespace
