// Engine manager, custom lists, engine objects and context clones.
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "engine_test_util.h"
#include "scanctrl_am_sap.h"
#include "scanctrl_engines_file.h"
#include "tarn_daemon_files.h"
#include "tarn_start_servers.h"
#include "tarn_test/files.h"
#include "tarn_test/holder.h"
#include "tarn_test/log_capture.h"
#include "zenta_testio.h"

namespace {

using namespace et;

// Each test starts from a reset test engine and default engine options, and records how many
// engine contexts are live. TearDown resets again and checks that the count is back to that
// baseline, so any test path that leaves a context behind fails here. Relative file names in these
// tests are compared against scratch_.dir() in the log lines, so they land in the scratch folder.
class Manager : public ::testing::Test {
protected:
    void SetUp() override
    {
        zenta_test_reset();
        am_engine_options_reset();
        // The baseline is taken after the reset, so contexts left over from earlier suites are not
        // counted against this test.
        live_ = zenta_test_live_contexts();
    }
    void TearDown() override
    {
        zenta_test_reset();
        EXPECT_EQ(live_, zenta_test_live_contexts());
    }
    Scratch scratch_;
    tarn_test::LogCapture log_;
    int live_ = 0;
};

// The engine lock excludes, and a waiter that went to sleep behind a long
// hold is woken (a lost wake-up would hang here).
TEST(EngineLock, ExcludesAndWakesSleepers)
{
    long shared = 0;
    // The main thread holds the raw mutex, so every waiter below has to block inside
    // AmEngineLock's constructor.
    am_engine_mutex.lock();
    std::vector<std::thread> waiters;
    for (int t = 0; t < 4; ++t)
        waiters.emplace_back([&shared] {
            AmEngineLock lock;
            ++shared;
        });
    // Long enough for the waiters to stop spinning and sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // No waiter got past the lock while it was held.
    EXPECT_EQ(0, shared);
    am_engine_mutex.unlock();
    for (auto &w : waiters)
        w.join();
    // After the unlock, each of the four waiters ran exactly once.
    EXPECT_EQ(4, shared);
    // Second phase: eight threads each do 20000 unguarded-looking increments under the lock. A
    // lost update from two concurrent ++ would leave the total short.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&shared] {
            for (int i = 0; i < 20000; ++i) {
                AmEngineLock lock;
                ++shared;
            }
        });
    for (auto &t : threads)
        t.join();
    // 4 from the first phase plus 8 * 20000 = 160004.
    EXPECT_EQ(4 + 8 * 20000, shared);
}

// The minor number is widened by tens while it is nonzero and below 100, and always printed as
// three digits. So 5 becomes 50 and then 500, 1 becomes 100, 50 becomes 500, 0 stays "000", and
// 123 is printed as is.
TEST(VersionFormat, MinorWidenedWhileBelowHundred)
{
    struct {
        uint32_t minor;
        const char *text;
    } cases[] = {{5, "9.500.1003"}, {50, "9.500.1003"}, {0, "9.000.1003"}, {123, "9.123.1003"}, {1, "9.100.1003"}};
    for (const auto &c : cases) {
        char buf[32];
        am_engine_format_version(9, c.minor, 1003, buf, sizeof buf);
        EXPECT_STREQ(c.text, buf) << c.minor;
    }
}

TEST_F(Manager, NormalModeLoadsNewestPatternsAndRecordsThem)
{
    // Two main-pattern versions are laid, 100 and 123; only the newest, 123, may appear in
    // pattern.info.
    scratch_.patterns({"mrv$ulk.100", "mrv$ulk.123", "kyblack.400", "vorkptn.300"});
    // The version attribute starts at "0.0"; the last check expects the manager to rewrite it with
    // the version the engine reports.
    tarn_test::WriteFile("engines.xml", "<?xml version=\"1.0\"?>\n<Engines>\n  <Engine soname=\"libmiro.so\" "
                                  "version=\"0.0\"/>\n</Engines>\n");
    // Mode 0 is given a non-null cloud handle so that the next check can show the manager drops
    // it.
    ManagerPtr m(am_engine_manager_new(0, reinterpret_cast<XQ_PELK_HANDLE>(0x1234)));
    ASSERT_TRUE(m);
    EXPECT_EQ(SCANCTRL_AM_ENGINE_MANAGER_TAG, am_engine_manager_check(m.get()));
    EXPECT_EQ(nullptr, m->pelk) << "the cloud handle is kept only in cloud mode";
    const std::string info = tarn_test::ReadFile("pattern.info");
    EXPECT_NE(std::string::npos, info.find("mrv$ulk.")) << info;
    EXPECT_NE(std::string::npos, info.find("123")) << info;
    // No "100" anywhere shows the older main pattern was neither loaded nor recorded.
    EXPECT_EQ(std::string::npos, info.find("100")) << info;
    EXPECT_NE(std::string::npos, info.find("kyblack.")) << info;
    EXPECT_NE(std::string::npos, info.find("vorkptn.")) << info;
    // No kywhite. file was laid, so its absence is logged, and the manager is still made.
    EXPECT_TRUE(log_.Contains("ZENTA pattern kywhite. not found."));
    // Neither custom list file exists in this test, so both types log that they have no rules.
    EXPECT_TRUE(log_.Contains("No UDF_TYPE rules configured."));
    EXPECT_TRUE(log_.Contains("No CDF_TYPE rules configured."));
    // The expected text is built with am_engine_format_version from XQGetVersion, the same way the
    // manager must have written it.
    XQVERSION v {};
    XQGetVersion(&v);
    char version[64];
    am_engine_format_version(v.v_Major, v.v_Minor, v.v_Build, version, sizeof version);
    EXPECT_NE(std::string::npos, tarn_test::ReadFile("engines.xml").find(std::string("version=\"") + version + "\""));
}

// The newest pattern file of the daemon's own that the engine can not read
// (cut short by an interrupted update, or no pattern at all) is what the
// engine takes: the main one leaves no manager, a secondary one is skipped,
// each with its line; the main one leaves the start its note, naming the
// file and the engine's code, which the next manager made withdraws.
TEST_F(Manager, AnUnreadableNewestPatternIsNotLoaded)
{
    // A whole main pattern from the fixtures, cut into pieces to make unreadable newest files.
    const std::string whole = tarn_test::ReadFile(ENGINE_FIXTURES "/mrv$ulk.123");
    // Each row gives the name laid as the newest file, its content, whether a manager is expected,
    // and the log line expected.
    struct {
        const char *cut;
        std::string text;
        bool made;
        const char *line;
    } const cases[] = {
        {"mrv$ulk.999", whole.substr(0, whole.size() / 2), false, "XQReadVirusPattern() failed. error: mrv$ulk. -7"},
        {"mrv$ulk.999", "not a pattern", false, "XQReadVirusPattern() failed. error: mrv$ulk. -7"},
        {"kyblack.999", whole.substr(0, whole.size() - 3), true, "XQReadVirusPattern() failed. error: kyblack. -7"},
    };
    // Reads the current start note back as a string, up to a 1024-byte buffer.
    auto note = [] {
        char text[1024];
        tarn_start_note_get(text, sizeof text);
        return std::string(text);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cut) + ": " + c.text);
        // Every row starts from an empty folder, so a cut file or pattern.info from the row before
        // cannot leak into this one.
        for (const char *n : {"mrv$ulk.123", "kyblack.400", "mrv$ulk.999", "kyblack.999", "pattern.info"})
            fs::remove(n);
        scratch_.patterns({"mrv$ulk.123", "kyblack.400"});
        tarn_test::WriteFile(c.cut, c.text);
        // A note is set beforehand: a made manager must withdraw it (checked as ""), while a
        // failed main pattern must replace it with its own text.
        tarn_start_note_set("a note of an earlier start");
        log_.Clear();
        ManagerPtr m(am_engine_manager_new(0, nullptr));
        EXPECT_TRUE(log_.Contains(c.line)) << log_.All();
        // Main pattern unreadable: there is no manager and no live context left. The note names
        // the full path and the engine code exactly as logged.
        if (!c.made) {
            EXPECT_FALSE(m) << "an older file loaded in place of the newest";
            EXPECT_EQ(live_, zenta_test_live_contexts());
            EXPECT_EQ("the scan engine can not load the newest main pattern file " + scratch_.dir() +
                          "/mrv$ulk.999 (engine code -7): the scan module loads no engine and scans nothing until a "
                          "whole copy is laid at that name or the file is removed, and the patterns are loaded "
                          "again (command 9, or a new start)",
                      note());
            continue;
        }
        // A cut secondary pattern is skipped. The manager loads from mrv$ulk.123 and records no
        // kyblack. at all, so the older kyblack.400 is not taken in its place.
        ASSERT_TRUE(m) << log_.All();
        EXPECT_EQ("", note());
        const std::string info = tarn_test::ReadFile("pattern.info");
        EXPECT_NE(std::string::npos, info.find("mrv$ulk.123")) << info;
        EXPECT_EQ(std::string::npos, info.find("kyblack.")) << info;
    }
    // Clears the note so later tests start without it.
    tarn_start_note_set(nullptr);
}

TEST_F(Manager, PatternInfoEmptiedByTheNextManager)
{
    scratch_.patterns({"mrv$ulk.123"});
    // The stale content must be gone afterwards, so the next manager rewrites the file rather than
    // appending to it.
    tarn_test::WriteFile("pattern.info", "stale line\n");
    ManagerPtr m(am_engine_manager_new(0, nullptr));
    ASSERT_TRUE(m);
    EXPECT_EQ(std::string::npos, tarn_test::ReadFile("pattern.info").find("stale"));
}

TEST_F(Manager, CloudModeUsesAgentPatternAndSkipsSpyware)
{
    // In cloud mode the agent pattern pelk$oth. is used; mrv$ulk. and vorkptn. are laid but must
    // not be recorded.
    scratch_.patterns({"mrv$ulk.123", "pelk$oth.210", "vorkptn.300"});
    auto *pelk = reinterpret_cast<XQ_PELK_HANDLE>(0x1234);
    ManagerPtr m(am_engine_manager_new(1, pelk));
    ASSERT_TRUE(m);
    EXPECT_EQ(pelk, m->pelk);
    const std::string info = tarn_test::ReadFile("pattern.info");
    EXPECT_NE(std::string::npos, info.find("pelk$oth.")) << info;
    EXPECT_EQ(std::string::npos, info.find("vorkptn.")) << info;
    EXPECT_EQ(std::string::npos, info.find("mrv$ulk.")) << info;
    // In cloud mode the spyware pattern is not even looked for, so no "not found" line is logged
    // for it.
    EXPECT_FALSE(log_.Contains("ZENTA pattern vorkptn. not found."));
}

TEST_F(Manager, FailuresGiveNoManagerAndLeakNoContext)
{
    // No main pattern.
    EXPECT_EQ(nullptr, am_engine_manager_new(0, nullptr));
    // With no pattern files at all, the manager fails before any engine call can be armed to fail.
    EXPECT_TRUE(log_.Contains("ZENTA pattern not found."));
    scratch_.patterns({"mrv$ulk.123"});
    struct {
        const char *function;
        const char *message;
    } cases[] = {
        {"XQInit", "XQInit() failed."},
        {"XQSetPatternPath", "XQSetPatternPath() failed."},
        {"XQReadVirusPattern", "XQReadVirusPattern() failed. error: "},
    };
    for (const auto &c : cases) {
        log_.Clear();
        // Arms the test engine so the next call of the named function returns XQ_RC_FAILED. Each
        // row then checks that the manager gives up, logs, and frees every context it made.
        zenta_test_fail_next(c.function, XQ_RC_FAILED);
        EXPECT_EQ(nullptr, am_engine_manager_new(0, nullptr)) << c.function;
        EXPECT_TRUE(log_.Contains(c.message)) << c.function;
        EXPECT_EQ(live_, zenta_test_live_contexts()) << c.function;
    }
}

// ---- custom lists ----------------------------------------------------------

std::string sha1_of(const std::string &data)
{
    // A raw 20-byte SHA-1 digest, binary, in the form the list entry stores it.
    unsigned char d[20];
    SHA1(reinterpret_cast<const unsigned char *>(data.data()), data.size(), d);
    return std::string(reinterpret_cast<char *>(d), 20);
}

// Writes v big-endian at offset at; for example, 0xA1B2C3D4 becomes the bytes A1 B2 C3 D4. s must
// already be at least at + 4 long, because nothing is appended.
void put_be32(std::string &s, size_t at, uint32_t v)
{
    s[at] = char(v >> 24);
    s[at + 1] = char(v >> 16);
    s[at + 2] = char(v >> 8);
    s[at + 3] = char(v);
}

// One 64-byte file entry, fields at the file format's offsets.
std::string list_entry(const std::string &content, const char *name, uint32_t action, uint32_t crc)
{
    // Entry layout: CRC at offset 0, action at 8, SHA-1 of the content at 24 to 43, and the name
    // from 44 for at most 17 bytes. Every other byte stays zero.
    std::string e(64, '\0');
    put_be32(e, 0, crc);
    put_be32(e, 8, action);
    e.replace(24, 20, sha1_of(content));
    // A longer name is cut to 17 bytes; a 17-byte name has no terminator inside its field and ends
    // at the zero byte at 61.
    e.replace(44, std::min<size_t>(strlen(name), 17), name, std::min<size_t>(strlen(name), 17));
    return e;
}

std::string list_file(uint32_t count, const std::vector<std::string> &entries)
{
    // A big-endian count word followed by the entries. The count is written independently of the
    // entries, so tests can lay counts that are wrong.
    std::string f(4, '\0');
    put_be32(f, 0, count);
    for (const auto &e : entries)
        f += e;
    return f;
}

// Names the engine reports for path, scanning with custom lists on.
std::vector<std::string> detections(XQC master, const std::string &path)
{
    // A fresh context reads the master's patterns, with custom lists and multi-detection turned
    // on. Every detection name is collected for the scanned target, and the context is quit before
    // returning.
    XQC ctx = 0;
    EXPECT_EQ(0, XQInit(0, "QXV", 0, &ctx));
    EXPECT_EQ(0, XQReadVirusPattern(ctx, master, nullptr, nullptr));
    long out = 0;
    XQSetConfig(ctx, XQCFG_BRAMBLE_FLAG, 1, &out);
    XQSetConfig(ctx, XQCFG_ENABLE_MULTI_DETECTION_FLAG, 1, &out);
    std::vector<std::string> names;
    // A captureless lambda converts to the callback pointer type. The names vector reaches it as
    // pf_UserData, through the last argument of XQScanResource.
    XQSetProcessFileCallBackFunc(ctx, [](XQC, XQPFCB *pf, int tc, int *action) -> int {
        auto *v = static_cast<std::vector<std::string> *>(pf->pf_UserData);
        // Only the scanned notification carries the final detection list; other notification codes
        // are ignored.
        if (tc == XQTC_SCANNED && pf->pf_Virus)
            for (uint32_t i = 0; i < pf->pf_Virus->vr_Count; ++i)
                v->push_back(pf->pf_Virus->vr_List[i].d_Name);
        *action = XQ_ACT_NONE;
        return 0;
    });
    // Path and display name are the same relative path, resolved in the scratch folder.
    XQSCANTARGET t {path.c_str(), path.c_str(), nullptr, 0};
    EXPECT_EQ(0, XQScanResource(ctx, &t, &names));
    XQQuit(ctx);
    return names;
}

TEST_F(Manager, CustomListsLoadedFromBothFiles)
{
    scratch_.patterns({"mrv$ulk.123"});
    tarn_test::WriteFile("cdf.bin", "cdf sample");
    tarn_test::WriteFile("udf.bin", "udf sample");
    // A 17-byte name fills its field to the reserved bytes.
    tarn_test::WriteFile("BrambleListCDF.dat", list_file(1, {list_entry("cdf sample", "CDF_SEVENTEEN_NAM", 2, 0xA1B2C3D4)}));
    tarn_test::WriteFile("BrambleListUDF.dat", list_file(1, {list_entry("udf sample", "UDF_NAME", 0, 7)}));
    // The manager loads both list files when it starts; the log shows each list's type, count,
    // names and CRC in hex.
    ManagerPtr m(am_engine_manager_new(0, nullptr));
    ASSERT_TRUE(m);
    EXPECT_TRUE(log_.Contains("sourceType=CDF_TYPE count: 1"));
    EXPECT_TRUE(log_.Contains("VirusName=CDF_SEVENTEEN_NAM, FilterCRC=0xA1B2C3D4"));
    // Each sample is detected only under the name from its own list.
    EXPECT_EQ(std::vector<std::string>{"CDF_SEVENTEEN_NAM"}, detections(m->master, "cdf.bin"));
    EXPECT_EQ(std::vector<std::string>{"UDF_NAME"}, detections(m->master, "udf.bin"));
}

TEST_F(Manager, CustomListCountsAreBoundedByTheFile)
{
    scratch_.patterns({"mrv$ulk.123"});
    // Lists are loaded straight into the master of an existing manager, one file after another
    // under the same name.
    ManagerPtr m(am_engine_manager_new(0, nullptr));
    ASSERT_TRUE(m);
    tarn_test::WriteFile("a.bin", "first");
    tarn_test::WriteFile("b.bin", "second");
    const std::string a = list_entry("first", "LIST_A", 0, 1), b = list_entry("second", "LIST_B", 0, 2);
    struct {
        const char *what;
        std::string file;
        int rc;
        const char *header;
        bool finds_b;
    } cases[] = {
        {"count 0", list_file(0, {}), 0, "count: 0", false},
        {"count above the entries", list_file(5, {a, b}), 0, "count: 2", true},
        {"huge count", list_file(0xFFFFFFFFu, {a}), 0, "count: 1", false},
        {"cut entry", list_file(2, {a, b.substr(0, 30)}), 0, "count: 1", false},
    };
    for (const auto &c : cases) {
        log_.Clear();
        tarn_test::WriteFile("list.dat", c.file);
        EXPECT_EQ(c.rc, am_engine_load_bramble_list(m->master, "list.dat", 2)) << c.what;
        EXPECT_TRUE(log_.Contains(c.header)) << c.what;
        // b.bin is detected only when the entry for b was taken from the file.
        auto found = detections(m->master, "b.bin");
        EXPECT_EQ(c.finds_b, !found.empty()) << c.what;
    }
    // A file too short for its count word.
    tarn_test::WriteFile("list.dat", std::string(2, '\0'));
    // Two bytes cannot hold the 4-byte count word, so the load fails with a negative code and a
    // log line.
    EXPECT_LT(am_engine_load_bramble_list(m->master, "list.dat", 1), 0);
    EXPECT_TRUE(log_.Contains("Read bramble list count failed"));
    // A list that cannot be opened (a directory opens but cannot be read).
    fs::create_directory("dir.dat");
    // A directory can be opened but not read, so the load still fails.
    EXPECT_LT(am_engine_load_bramble_list(m->master, "dir.dat", 1), 0);
    // Neither waited on as a FIFO nor read as a device: refused at once.
    ASSERT_EQ(0, mkfifo("fifo.dat", 0600));
    ASSERT_EQ(0, symlink("/dev/urandom", "random.dat"));
    for (const char *name : {"fifo.dat", "random.dat"}) {
        log_.Clear();
        EXPECT_EQ(-EINVAL, am_engine_load_bramble_list(m->master, name, 1)) << name;
        EXPECT_TRUE(log_.Contains(std::string(name) + " is not a regular file (a ")) << name << "\n" << log_.All();
    }
}

// ---- the files the module reads, judged as opened ---------------------------

long peak_kb()
{
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    // ru_maxrss is the peak resident size in kilobytes on Linux. It never goes down, so a
    // difference shows how much a reader grew the peak.
    return ru.ru_maxrss;
}

// Each file the scan module reads by name, as another user's (left while the
// folder was open), as a FIFO no one writes, as root's own link to
// /dev/zero, and as root's own sparse file over its bound: the reader ends
// (it never waits on the FIFO nor reads the device on), names the file and
// why in the log, takes nothing from it, and its peak does not grow by the
// file.
TEST_F(Manager, FilesNotTheDaemonsOwnOrOverTheirBoundAreNotTaken)
{
    // No version attribute, so the engines.xml rewrite has something to add.
    const std::string engines_doc = "<?xml version=\"1.0\"?>\n<Engines><Engine soname=\"libmiro.so\"/></Engines>\n";
    // One row per file the module reads by name: its id for the size bound, the log line naming
    // the reader, and a reader that returns true when nothing was taken.
    struct File {
        const char *name;
        tarn_file_id id;
        std::string line; /* in the log, before the fault */
        std::function<bool()> read; /* runs the reader; true when it took nothing from the file */
    };
    const File files[] = {
        {"mrv$ulk.123", tarn_file_id::pattern, "ZENTA pattern file not loaded: ",
         [] {
             ManagerPtr m(am_engine_manager_new(0, nullptr));
             return !m;
         }},
        {"kyblack.400", tarn_file_id::pattern, "ZENTA pattern file not loaded: ",
         [] {
             ManagerPtr m(am_engine_manager_new(0, nullptr));
             return m && tarn_test::ReadFile("pattern.info").find("kyblack.") == std::string::npos;
         }},
        {"BrambleListCDF.dat", tarn_file_id::cdf_list, "[BrambleListCDF.dat] Open CDF_TYPE refused: ",
         [] {
             ManagerPtr m(am_engine_manager_new(0, nullptr));
             return m && detections(m->master, "listed.bin").empty();
         }},
        {"dt.ini", tarn_file_id::dt_table, "dt.ini not read: ",
         [] {
             // Refused means the table keeps the 220 rows it has without the 9999 row from dt.ini.
             InitDataTypeTable("dt.ini");
             int count = 0;
             sctrl_dt_rows(&count);
             return count == 220;
         }},
        {"engines.xml", tarn_file_id::engines, "Parse engines.xml failed, not read: ",
         [] {
             /* A rewrite lays a new file in its place. */
             struct stat before, after;
             SetScanEngineVersion("9.8.7");
             // Same inode before and after means WriteEngineVersions laid no new file in place of
             // the refused one.
             return lstat("engines.xml", &before) == 0 && (WriteEngineVersions(), true) &&
                    lstat("engines.xml", &after) == 0 && before.st_ino == after.st_ino;
         }},
    };
    enum Kind { other_user, fifo, device, over_bound };
    const char *const kinds[] = {", another user's", ", a FIFO", ", a link to /dev/zero", ", sparse"};
    tarn_test::WriteFile("listed.bin", "listed sample");
    for (const File &f : files) {
        for (Kind kind : {other_user, fifo, device, over_bound}) {
            SCOPED_TRACE(std::string(f.name) + kinds[kind]);
            if (kind == other_user && geteuid() != 0)
                continue; /* laying another user's file needs root */
            for (const char *n : {"mrv$ulk.123", "kyblack.400", "BrambleListCDF.dat", "dt.ini", "engines.xml",
                                  "pattern.info"})
                fs::remove(n);
            scratch_.patterns({"mrv$ulk.123", "kyblack.400"});
            tarn_test::WriteFile("engines.xml", engines_doc);
            tarn_test::WriteFile("dt.ini", "[DataTypeTable]\n9999\t3\tapplication/x-new\t;NEW;\t*\n");
            tarn_test::WriteFile("BrambleListCDF.dat",
                                 list_file(1, {list_entry("listed sample", "LISTED", 0, 1)}));
            // The file is made larger than its bound, and at least 3 GiB. For a bound of 1 MiB
            // that is 3 GiB; truncate makes it sparse, so no disk space is used.
            const size_t bound = tarn_daemon_file_row(f.id).bound;
            const off_t size = std::max<off_t>(off_t(3) << 30, off_t(bound) + 1);
            std::string fault = std::string(f.name);
            if (kind == fifo) {
                fs::remove(f.name);
                ASSERT_EQ(0, mkfifo(f.name, 0600));
                fault += " is not a regular file (a FIFO)";
            } else if (kind == device) {
                fs::remove(f.name);
                ASSERT_EQ(0, symlink("/dev/zero", f.name));
                fault += " is not a regular file (a character device)";
            } else if (kind == other_user) {
                // Ownership by nobody, whose uid 65534 appears in the expected line.
                ASSERT_EQ(0, chown(f.name, tarn_test::kNobody, tarn_test::kNobody));
                fault += " is owned by another user (uid 65534)";
            } else {
                ASSERT_EQ(0, truncate(f.name, size));
                fault += " is larger than " + std::to_string(bound) + " bytes";
            }
            log_.Clear();
            const long before = peak_kb();
            // The reader runs on its own thread, so one blocked on opening the FIFO shows up as a
            // 60-second timeout instead of a hung test.
            auto done = std::async(std::launch::async, f.read);
            const bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
            if (!ended) /* a writer lets a blocked open go on, so the test can end */
                if (int fd = open(f.name, O_WRONLY | O_NONBLOCK); fd >= 0)
                    close(fd);
            ASSERT_TRUE(ended) << "the reader waited on a FIFO";
            EXPECT_TRUE(done.get()) << "something was taken from the file";
            EXPECT_TRUE(log_.Contains(f.line)) << log_.All();
            EXPECT_TRUE(log_.Contains(fault)) << log_.All();
            if (kind == over_bound || kind == device) {
                // The growth must stay below a sixteenth of the file. For 3 GiB that is 196608
                // KiB, far less than reading the file in would cost.
                EXPECT_LT(peak_kb() - before, long(size / 1024 / 16)) << "KiB the peak grew by";
            }
            struct stat st;
            ASSERT_EQ(0, lstat(f.name, &st));
            // The refused file must still be there with its type and owner unchanged.
            EXPECT_EQ(kind == fifo, S_ISFIFO(st.st_mode)) << "left where it is";
            EXPECT_EQ(kind == device, S_ISLNK(st.st_mode)) << "left where it is";
            if (kind == other_user) {
                EXPECT_EQ(tarn_test::kNobody, st.st_uid) << "left where it is";
            }
        }
    }
    // Drops any rows the dt.ini reader added, for the tests that follow.
    ResetDataTypeTable();
}

// A pattern-like name newer than the daemon's own in the working folder, left
// there while it was open (another user's file, root's link to that user's
// copy, that user's link, or a FIFO), is the newest the engine finds: it is
// never loaded, and a line names it. Of the main pattern no manager is made
// (an older file of the daemon's own is not taken in its place); of a
// secondary one the main pattern loads without it.
TEST_F(Manager, ARefusedNewestPatternNameIsNeverLoaded)
{
    // The four ways of laying the newer name: a file owned by nobody, a root link to nobody's
    // copy, nobody's own link, or a FIFO.
    enum Plant { theirs, link_to_theirs, their_link, fifo };
    const char *const plants[] = {"another user's file", "root's link to another user's copy",
                                  "another user's link to a copy", "a FIFO"};
    struct Case {
        const char *planted; /* the newer name, beside mrv$ulk.123 and kyblack.400 */
        bool made;
    };
    const Case cases[] = {{"mrv$ulk.999", false}, {"kyblack.999", true}};
    // A pattern in the test engine's text form that would detect planted.bin if it were ever
    // loaded.
    const std::string planted_text = "zenta-pattern 1\nversion 99 0\nsig Planted_Test str:PLANTED-SIGNATURE\nend\n";
    tarn_test::WriteFile("planted.bin", "xx PLANTED-SIGNATURE xx");
    // Carries two signatures: Eicar_Test must be found from the main pattern, while Trap_Test must
    // not be.
    tarn_test::WriteFile("marked.bin", "xx ZENTA-TEST-SIGNATURE ZENTA-TRAP-SIGNATURE xx");
    for (Plant plant : {theirs, link_to_theirs, their_link, fifo}) {
        // Ownership changes need root, so without it only the FIFO row runs.
        if (plant != fifo && geteuid() != 0) {
            std::printf("row \"%s\" left out: it needs root\n", plants[plant]);
            continue;
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.planted) + ", " + plants[plant]);
            for (const char *n : {"mrv$ulk.123", "kyblack.400", "mrv$ulk.999", "kyblack.999", "their.copy",
                                  "pattern.info"})
                fs::remove(n);
            scratch_.patterns({"mrv$ulk.123", "kyblack.400"});
            if (plant == fifo) {
                ASSERT_EQ(0, mkfifo(c.planted, 0644));
            } else if (plant == theirs) {
                tarn_test::WriteFile(c.planted, planted_text);
                ASSERT_EQ(0, chown(c.planted, tarn_test::kNobody, tarn_test::kNobody));
            } else {
                tarn_test::WriteFile("their.copy", planted_text);
                ASSERT_EQ(0, symlink("their.copy", c.planted));
                // link_to_theirs gives nobody the target of the link; their_link gives nobody the
                // link itself, through lchown.
                ASSERT_EQ(0, plant == link_to_theirs ? chown("their.copy", tarn_test::kNobody, tarn_test::kNobody)
                                                     : lchown(c.planted, tarn_test::kNobody, tarn_test::kNobody));
            }
            log_.Clear();
            ManagerPtr m(am_engine_manager_new(0, nullptr));
            EXPECT_TRUE(log_.Contains(std::string("ZENTA pattern file not loaded: ") + scratch_.dir() + "/" +
                                      c.planted))
                << log_.All();
            const std::string info = tarn_test::ReadFile("pattern.info");
            // Main pattern refused: no manager, no mrv$ulk. at all in pattern.info, and no context
            // left live.
            if (!c.made) {
                EXPECT_FALSE(m) << "an older file loaded in place of the newest";
                EXPECT_EQ(std::string::npos, info.find("mrv$ulk.")) << info;
                EXPECT_EQ(live_, zenta_test_live_contexts());
                continue;
            }
            ASSERT_TRUE(m) << log_.All();
            EXPECT_NE(std::string::npos, info.find("mrv$ulk.123")) << info;
            EXPECT_EQ(std::string::npos, info.find("kyblack.")) << info;
            // The planted signature never reached the engine, even though the main pattern loaded.
            EXPECT_TRUE(detections(m->master, "planted.bin").empty());
            const std::vector<std::string> found = detections(m->master, "marked.bin");
            EXPECT_NE(found.end(), std::find(found.begin(), found.end(), "Eicar_Test"));
            EXPECT_EQ(found.end(), std::find(found.begin(), found.end(), "Trap_Test"));
        }
    }
}

// ---- engine objects and clones ----------------------------------------------

class Engines : public Manager {
protected:
    // Every engine test runs against a manager made from mrv$ulk.123 alone.
    void SetUp() override
    {
        Manager::SetUp();
        scratch_.patterns({"mrv$ulk.123"});
        manager_.reset(am_engine_manager_new(0, nullptr));
        ASSERT_TRUE(manager_);
    }
    void TearDown() override
    {
        // The manager goes before the base TearDown counts live contexts; otherwise its master
        // context would count as a leak.
        manager_.reset();
        Manager::TearDown();
    }
    ManagerPtr manager_;
};

TEST_F(Engines, ObjectSharesPatternsAndIsCounted)
{
    auto profile = default_profile();
    InfoPtr info = make_info(profile.get());
    scanctrl_am_engine_t *e = am_engine_new(manager_.get(), info.get());
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(SCANCTRL_AM_ENGINE_TAG, am_engine_check(e));
    // am_engine_new ties the object to the configuration record with one reference, and puts it at
    // the head of the manager's engine list.
    EXPECT_EQ(e, info->engine);
    EXPECT_EQ(1, info->engine_ref);
    EXPECT_EQ(e, manager_->engines->data);
    uint32_t sigs = 0;
    EXPECT_EQ(0, XQGetVirusCount(e->ctx, &sigs));
    EXPECT_GT(sigs, 0u);
    uint32_t platform[5] = {};
    EXPECT_EQ(0, XQGetConfigEx(e->ctx, XQCFG_PLATFORM_INFO, platform, sizeof platform));
    EXPECT_EQ(20u, platform[0]);
    EXPECT_EQ(12u, platform[1]);

    // A scan's reference outlives the list's.
    ASSERT_EQ(e, am_engine_ref(e));
    am_engine_delete(e);
    EXPECT_EQ(nullptr, manager_->engines);
    EXPECT_EQ(1, info->engine_ref);
    EXPECT_EQ(0, XQGetVirusCount(e->ctx, &sigs));
    am_engine_unref(e);
    EXPECT_EQ(0, info->engine_ref);
    // A null object is refused and logged with the text as it stands.
    EXPECT_EQ(nullptr, am_engine_check(nullptr));
    EXPECT_TRUE(log_.Contains("am_engine_check() faile, pam_engine = NULL."));
}

TEST_F(Engines, FailuresFreeTheObject)
{
    auto profile = default_profile();
    InfoPtr info = make_info(profile.get());
    for (const char *f : {"XQInit", "XQReadVirusPattern"}) {
        zenta_test_fail_next(f, XQ_RC_FAILED);
        EXPECT_EQ(nullptr, am_engine_new(manager_.get(), info.get())) << f;
        EXPECT_EQ(0, info->engine_ref) << f;
        // live_ was taken before the fixture made the manager, so +1 is the manager's master
        // context alone; the failed object left none.
        EXPECT_EQ(live_ + 1, zenta_test_live_contexts()) << f;
    }
    zenta_test_fail_next("XQSetConfigEx", XQ_RC_FAILED);
    // A non-null cloud handle makes am_engine_new call XQSetConfigEx, which is armed here to fail.
    manager_->pelk = reinterpret_cast<XQ_PELK_HANDLE>(0x99);
    EXPECT_EQ(nullptr, am_engine_new(manager_.get(), info.get()));
    EXPECT_TRUE(log_.Contains("XQSetConfigEx() failed ="));
}

TEST_F(Engines, CloneSharesPatternsOrGivesFourteen)
{
    auto profile = default_profile();
    InfoPtr info = make_info(profile.get());
    scanctrl_am_engine_t *e = am_engine_new(manager_.get(), info.get());
    ASSERT_NE(nullptr, e);
    uint64_t slot = 0;
    // A clone is a new context on the engine's patterns, written into the 64-bit slot; the caller
    // quits it.
    ASSERT_EQ(0, am_engine_clone_xqc(&slot, e));
    ASSERT_NE(0u, slot);
    uint32_t sigs = 0;
    EXPECT_EQ(0, XQGetVirusCount(slot, &sigs));
    EXPECT_GT(sigs, 0u);
    XQQuit(slot);
    for (const char *f : {"XQInit", "XQReadVirusPattern"}) {
        slot = 77;
        zenta_test_fail_next(f, XQ_RC_FAILED);
        // Failure returns 14 and zeroes the slot, even though it held 77 before; a null engine
        // gives the same result.
        EXPECT_EQ(14, am_engine_clone_xqc(&slot, e)) << f;
        EXPECT_EQ(0u, slot) << f;
    }
    slot = 77;
    EXPECT_EQ(14, am_engine_clone_xqc(&slot, nullptr));
    EXPECT_EQ(0u, slot);
}

TEST_F(Engines, StartMakesAnObjectPerConfigurationThroughTheFactory)
{
    // With the factory installed, each configuration added makes its own engine from this manager,
    // two in all.
    install_manager_factory(manager_.get());
    scanctrl_am_config_manager *cm = scanctrl_am_config_manager_new();
    auto p1 = default_profile();
    auto p2 = default_profile();
    p2->heuristic_level = 3;
    scanctrl_am_config_info *i1 = scanctrl_am_config_add(cm, p1.get());
    scanctrl_am_config_info *i2 = scanctrl_am_config_add(cm, p2.get());
    ASSERT_TRUE(i1 && i2);
    EXPECT_NE(nullptr, i1->engine);
    EXPECT_NE(nullptr, i2->engine);
    EXPECT_EQ(2u, g_list_length(manager_->engines));
    // A restart replaces the configurations' engine pointers.
    EXPECT_EQ(0, am_vm_engine_manager_start(cm, manager_.get()));
    // The start makes one more object per configuration, so the list holds 4, and i1 now points at
    // the one at the head of the list.
    EXPECT_EQ(4u, g_list_length(manager_->engines));
    EXPECT_EQ(manager_->engines->data, i1->engine);
    // Removes the factory so later tests make engines without this manager.
    am_engine_install_factory(nullptr);
    manager_.reset(); // drops every object, then the records can go
    scanctrl_am_config_manager_delete(cm);
}

} // namespace
