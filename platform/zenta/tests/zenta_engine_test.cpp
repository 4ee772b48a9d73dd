// The engine stand-in seen from its callers: patterns, scanning, archives,
// custom lists, contexts, actions, backups and failure injection.
#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "tarn_test/files.h"
#include "tarn_test/process.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/terminal.h"
#include "zenta_test_util.h"

namespace {

using zt::Event;
using zt::Member;
using zt::Recorder;

// Five signatures after a version line whose two numbers go into the version word as major and
// minor. act= gives the first and second action, as the Evil_Hex property check shows (2 and 4).
// Broken_Pe's status= forces a scan status, clean=no makes Sticky refuse cleaning, and PACP_Mark
// shows that a str: literal runs to the end of the line, spaces included.
const char *kPatterns =
    "zenta-pattern 1\n"
    "# test signatures\n"
    "version 19 45\n"
    "sig Test_Eicar type=Test_Virus act=3/2 str:EICAR-STANDARD-TEST\n"
    "sig Evil_Hex type=Trojan level=2 act=2/4 hex:DEADBEEF\n"
    "sig Broken_Pe status=-73 str:BROKENPE\n"
    "sig Sticky type=Virus act=3/2 clean=no str:STICKY-VIRUS\n"
    "sig PACP_Mark type=Packer act=25/25 str:PACP-MARK with spaces\n"
    "end\n";

// The test patterns with more items before their end line.
std::string PatternsWith(const std::string &more)
{
    // rfind finds the final "end\n" line, so the inserted items land inside the body. Each item
    // must end in a newline, or it would run into the end line and the file would be refused.
    std::string text = kPatterns;
    return text.insert(text.rfind("end\n"), more);
}

// Each test gets a temporary pattern folder holding three candidates and a master context loaded
// from the newest one. TearDown quits the master and checks that the count of live contexts is
// back where it started.
class Engine : public testing::Test {
protected:
    tarn_test::TempDir dir;
    // 0 means no master. A test that quits the master itself sets this back to 0, so TearDown does
    // not quit it a second time.
    XQC master = 0;
    // Taken after the reset but before the master is made, so the master counts as one above it
    // (InjectedFailures expects baseline + 1).
    int baseline = 0;

    void SetUp() override
    {
        // Clears injected failures and engine state left by an earlier test before anything is
        // counted or made.
        zenta_test_reset();
        baseline = zenta_test_live_contexts();
        // .007 holds an older version and a signature of its own (OLD-SIG), which ScanReports
        // expects never to be found. .bak has no number and is not a pattern, so the load
        // succeeding shows it is never picked.
        dir.Write("mrv$ulk.007", "zenta-pattern 1\nversion 18 1\nsig Old_One str:OLD-SIG\nend\n");
        dir.Write("mrv$ulk.123", kPatterns);
        dir.Write("mrv$ulk.bak", "not a pattern");
        ASSERT_EQ(XQInit(0, "QXV", 0, &master), 0);
        ASSERT_EQ(XQSetPatternPath(master, dir.path().c_str()), 0);
        uint32_t word = 0;
        // The word packs major, file suffix and minor: 19 * 100000 + 123 * 100 + 45 = 1912345.
        ASSERT_EQ(XQReadVirusPattern(master, 0, "mrv$ulk.", &word), 0);
        EXPECT_EQ(word, 1912345u);
    }
    void TearDown() override
    {
        if (master) {
            EXPECT_EQ(XQQuit(master), 0);
        }
        // Every context a test made must have been quit by now; the master is quit above.
        EXPECT_EQ(zenta_test_live_contexts(), baseline);   // no context leaked
        zenta_test_reset();
    }

    // Scans content through a memory plug-in on ctx; returns the scan result.
    int scan(XQC ctx, XQIOPlugIn *io, Recorder &rec, const char *name = "target")
    {
        // Set on every scan because tests switch callbacks on the same context; record_cb fills
        // the Recorder passed as user data.
        EXPECT_EQ(XQSetProcessFileCallBackFunc(ctx, zt::record_cb), 0);
        RESOURCE *res = nullptr;
        // Opened for writing so that clean and delete actions can change the plug-in's content in
        // place.
        int rc = XQOpenResource(io, XQRT_IOPLUGIN, XQ_OPEN_WRITE, 0, 0, &res);
        if (rc != 0) return rc;
        // Display name and path are both the given name, which is why event paths read "target"
        // and "target > member".
        XQSCANTARGET t{name, name, res, XQRT_IOPLUGIN};
        rc = XQScanResource(ctx, &t, &rec);
        // Closed on every path once it was opened, and the scan's own code is what gets returned.
        EXPECT_EQ(XQCloseResource(res), 0);
        return rc;
    }
    // The plug-in holds a private copy of content. max_read 0 means no limit on what one cf_Read
    // hands out.
    int scan(XQC ctx, const std::string &content, Recorder &rec, uint32_t max_read = 0)
    {
        XQIOPlugIn *io = zenta_testio_mem_new(content.data(), content.size());
        zenta_testio_mem_set_max_read(io, max_read);
        int rc = scan(ctx, io, rec);
        // Freed right after the scan, so this overload cannot be used to check what actions did to
        // the content.
        zenta_testio_mem_free(io);
        return rc;
    }
};

TEST_F(Engine, NewestPatternFileAndVersionNumbers)
{
    char name[XQ_NAME_MAX];
    // Only names with the prefix and a number count; the newest is the one with the highest suffix
    // (123 beats 007).
    ASSERT_EQ(XQFindNewestPattern(master, dir.path().c_str(), "mrv$ulk.", name), 0);
    EXPECT_STREQ(name, "mrv$ulk.123");
    EXPECT_EQ(XQFindNewestPattern(master, dir.path().c_str(), "kyblack.", name), XQ_RC_NOT_FOUND);
    long ver = 0;
    ASSERT_EQ(XQGetPatternProperty(master, XQPP_VERSION, "mrv$ulk.", &ver), 0);
    // Decodes the packed word: ver / 100000 is the major, ver / 100 % 1000 the file suffix and ver
    // % 100 the minor.
    EXPECT_EQ(ver / 100000, 19);
    EXPECT_EQ(ver / 100 % 1000, 123);   // the file's suffix
    EXPECT_EQ(ver % 100, 45);
    // A pattern only asked for its version is read from the newest file.
    dir.Write("kycpr.042", "zenta-pattern 1\nversion 3 7\nend\n");
    ASSERT_EQ(XQGetPatternProperty(master, XQPP_VERSION, "kycpr.", &ver), 0);
    // 3 * 100000 + 42 * 100 + 7 = 304207.
    EXPECT_EQ(ver, 304207);
    EXPECT_EQ(XQGetPatternProperty(master, XQPP_VERSION, "kywhite.", &ver), XQ_RC_NOT_FOUND);

    XQPATTERNINFO pi;
    // With a last argument of 1 the file's content is parsed and its signatures counted;
    // MalformedPatternFiles shows that 0 only finds the name.
    ASSERT_EQ(XQGetLastPattern(dir.path().c_str(), "mrv$ulk.", &pi, 1), 0);
    EXPECT_STREQ(pi.pi_FileName, "mrv$ulk.123");
    EXPECT_EQ(pi.pi_Number, 123u);
    // The five sig lines of kPatterns.
    EXPECT_EQ(pi.pi_Signatures, 5u);
    EXPECT_EQ(XQGetLastPattern(dir.path().c_str(), "nothere.", &pi, 0), XQ_RC_NOT_FOUND);

    uint32_t count = 0;
    ASSERT_EQ(XQGetVirusCount(master, &count), 0);
    EXPECT_EQ(count, 5u);
    XQVIRUSPROP prop;
    ASSERT_EQ(XQGetVirusPropertyByName(master, "Evil_Hex", XQVPN_QUERY_MAJOR, 0, &prop), 0);
    EXPECT_EQ(prop.mt_FirstAction, 2);
    EXPECT_EQ(prop.mt_SecondAction, 4);
    EXPECT_STREQ(prop.mt_Name, "Trojan");
    EXPECT_EQ(XQGetVirusPropertyByName(master, "Nope", XQVPN_QUERY_MAJOR, 0, &prop), XQ_RC_NOT_FOUND);
    // The rows are filled as one array, so their size is fixed at 22 bytes.
    static_assert(sizeof(XQMAJORTYPE) == 22, "major type rows are 22 bytes");
    int32_t types = 0;
    // The first call, with no capacity pointer, only returns the row count. The second passes that
    // count as capacity and gets back the number of rows written.
    ASSERT_EQ(XQGetPatternProperty(master, XQPP_MAJOR_TYPES, nullptr, &types), 0);
    // The count is that of the built-in type names, not of the types the file happens to use.
    EXPECT_EQ(types, 8);   // the built-in names cover every type the file uses
    std::vector<XQMAJORTYPE> rows(static_cast<size_t>(types));
    EXPECT_EQ(XQGetPatternProperty(master, XQPP_MAJOR_TYPES, &types, rows.data()), types);
    EXPECT_STREQ(rows[1].mt_Name, "Trojan");
}

TEST_F(Engine, MalformedPatternFilesAreRefused)
{
    // Empty file, unknown header version, sig with no content, odd and non-hex digits, unknown
    // key, positive status, minor of three digits (the word keeps two), unknown escape, unknown
    // line, missing end line, content after end and an end line with words after it.
    const char *bad[] = {
        "",
        "zenta-pattern 2\n",
        "zenta-pattern 1\nsig NoContent type=Virus\nend\n",
        "zenta-pattern 1\nsig Odd hex:ABC\nend\n",
        "zenta-pattern 1\nsig BadHex hex:ZZ\nend\n",
        "zenta-pattern 1\nsig K wrong=1 str:x\nend\n",
        "zenta-pattern 1\nsig K status=5 str:x\nend\n",
        "zenta-pattern 1\nversion 1 100\nend\n",
        "zenta-pattern 1\nsig Esc str:bad\\q\nend\n",
        "zenta-pattern 1\nbogus line\nend\n",
        "zenta-pattern 1\nsig A str:x\n",
        "zenta-pattern 1\nend\nsig A str:x\n",
        "zenta-pattern 1\nend now\n",
    };
    for (const char *text : bad) {
        // A new folder per case, so the one bad file is the only candidate.
        tarn_test::TempDir d;
        d.Write("vorkptn.001", text);
        XQC c = 0;
        ASSERT_EQ(XQInit(0, "QXV", 0, &c), 0);
        XQSetPatternPath(c, d.path().c_str());
        // PrintToString shows the case with its newlines escaped when it fails.
        EXPECT_EQ(XQReadVirusPattern(c, 0, "vorkptn.", nullptr), XQ_RC_BAD_FORMAT) << testing::PrintToString(text);
        XQPATTERNINFO pi;
        // Parsing reports the bad content, while only finding the name (0) still succeeds.
        EXPECT_EQ(XQGetLastPattern(d.path().c_str(), "vorkptn.", &pi, 1), XQ_RC_BAD_FORMAT);
        EXPECT_EQ(XQGetLastPattern(d.path().c_str(), "vorkptn.", &pi, 0), 0);
        XQQuit(c);
    }
}

// A pattern file cut short anywhere (a copy or download stopped half-way)
// is refused by its content, never loaded as the signatures it still holds;
// only the last newline may go.
TEST_F(Engine, APatternFileCutShortAnywhereIsRefused)
{
    const std::string whole = kPatterns;
    tarn_test::TempDir d;
    XQC c = 0;
    ASSERT_EQ(XQInit(0, "QXV", 0, &c), 0);
    ASSERT_EQ(XQSetPatternPath(c, d.path().c_str()), 0);
    // Every prefix length from 0 up to the whole file is tried, reloaded on the same context under
    // the same name.
    for (size_t n = 0; n <= whole.size(); ++n) {
        d.Write("vorkptn.001", whole.substr(0, n));
        // Only the whole file and the file missing its last newline load. For example, n = size -
        // 1 ends in "end" and is accepted, while n = size - 2 ends in "en" and is refused.
        const int want = n + 1 >= whole.size() ? 0 : XQ_RC_BAD_FORMAT;
        ASSERT_EQ(XQReadVirusPattern(c, 0, "vorkptn.", nullptr), want) << n << " of " << whole.size() << " bytes";
    }
    XQQuit(c);
}

// What stands at a pattern file's name is read only as a regular file
// within the bound: a FIFO without a writer is not waited on, a device not
// read to its end, a larger file not held.
TEST_F(Engine, OnlyRegularPatternFilesWithinTheBoundAreRead)
{
    // lay builds what stands at the pattern file's path, and rc is what both the load and the
    // parsing lookup must return.
    struct Case {
        const char *name;
        std::function<void(const std::string &)> lay;
        int rc;
    } const cases[] = {
        {"a FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, XQ_RC_IO},
        {"a link to /dev/zero", [](const std::string &p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }, XQ_RC_IO},
        {"a folder", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, XQ_RC_IO},
        {"a file over the bound",
         [](const std::string &p) {
             tarn_test::WriteFile(p, "zenta-pattern 1\n");
             // truncate makes the file one byte over the bound without writing data, so the test
             // stays cheap. It is refused by size as bad format, not as an I/O error.
             ASSERT_EQ(truncate(p.c_str(), off_t(XQ_PATTERN_FILE_MAX) + 1), 0);   // sparse
         },
         XQ_RC_BAD_FORMAT},
        {"a link to a pattern file",
         [this](const std::string &p) { ASSERT_EQ(symlink(dir.str("mrv$ulk.123").c_str(), p.c_str()), 0); }, 0},
    };
    for (const Case &c : cases) {
        // Names the case in any failure raised inside lay or below.
        SCOPED_TRACE(c.name);
        tarn_test::TempDir d;
        c.lay(d.str("vorkptn.001"));
        XQC ctx = 0;
        ASSERT_EQ(XQInit(0, "QXV", 0, &ctx), 0);
        XQSetPatternPath(ctx, d.path().c_str());
        EXPECT_EQ(XQReadVirusPattern(ctx, 0, "vorkptn.", nullptr), c.rc);
        XQPATTERNINFO pi;
        EXPECT_EQ(XQGetLastPattern(d.path().c_str(), "vorkptn.", &pi, 1), c.rc);
        XQQuit(ctx);
    }
}

TEST_F(Engine, StringLiteralIsTakenFromItsOwnToken)
{
    // "str:" may also appear inside a name or a value before the content token.
    tarn_test::TempDir d;
    // The name and the type value both contain "str:", and the second line separates its fields
    // with tabs while its literal keeps two spaces.
    d.Write("vorkptn.001", "zenta-pattern 1\n"
                           "sig Mystr:Name type=str:kind str:REAL-LITERAL\n"
                           "sig Other\ttype=Virus\tstr:TAB  SEPARATED\n"
                           "end\n");
    XQC c = 0;
    ASSERT_EQ(XQInit(0, "QXV", 0, &c), 0);
    ASSERT_EQ(XQSetPatternPath(c, d.path().c_str()), 0);
    ASSERT_EQ(XQReadVirusPattern(c, 0, "vorkptn.", nullptr), 0);
    // Each detection string is a signature name with a number after the slash; pattern hits carry
    // 0.
    const struct {
        const char *content;
        std::vector<std::string> detections;
    } cases[] = {
        {"xx REAL-LITERAL yy", {"Mystr:Name/0"}},
        {"Name type=str:kind str:REAL-LITERA", {}},
        {"TAB  SEPARATED", {"Other/0"}},
    };
    for (const auto &k : cases) {
        Recorder rec;
        ASSERT_EQ(scan(c, k.content, rec), 0);
        // A plain, non-archive target gives exactly one report.
        ASSERT_EQ(rec.events.size(), 1u);
        EXPECT_EQ(rec.events[0].detections, k.detections) << k.content;
    }
    EXPECT_EQ(XQQuit(c), 0);
}

TEST_F(Engine, ScanReportsWhatTheContentHolds)
{
    // multi turns on multi-detection; status is the count of detections reported.
    struct Case {
        std::string content;
        bool multi;
        int status;
        std::vector<std::string> detections;
    } cases[] = {
        {"nothing to see here", false, 0, {}},
        {"", false, 0, {}},
        {"xx EICAR-STANDARD-TEST yy", false, 1, {"Test_Eicar/0"}},
        {std::string("\x00\xDE\xAD\xBE\xEF\x00", 6), false, 1, {"Evil_Hex/0"}},
        {"EICAR-STANDARD-TEST then \xDE\xAD\xBE\xEF", false, 1, {"Test_Eicar/0"}},
        {"\xDE\xAD\xBE\xEF then EICAR-STANDARD-TEST", true, 2, {"Evil_Hex/0", "Test_Eicar/0"}},
        {"EICAR-STANDARD-TES", false, 0, {}},
        {"a BROKENPE and EICAR-STANDARD-TEST", false, XQ_RC_LAYER_LIMIT, {}},   // forced status wins
        {"PACP-MARK with spaces", false, 1, {"PACP_Mark/0"}},
        {"OLD-SIG", false, 0, {}},   // only the newest file is loaded
    };
    // 3-byte reads split every signature across reads, so a hit depends on state kept from one
    // read to the next.
    for (uint32_t max_read : {0u, 3u}) {   // 3-byte reads split every signature across reads
        for (const Case &c : cases) {
            // Set on every case because the flag stays on the master between scans.
            XQSetConfig(master, XQCFG_ENABLE_MULTI_DETECTION_FLAG, c.multi ? 1 : 0, nullptr);
            Recorder rec;
            ASSERT_EQ(scan(master, c.content, rec, max_read), 0);
            ASSERT_EQ(rec.events.size(), 1u) << c.content;
            const Event &e = rec.events[0];
            EXPECT_EQ(e.time_code, XQTC_SCANNED);
            EXPECT_EQ(e.layer, 0);
            // The Recorder has no decide function, so no action is chosen.
            EXPECT_EQ(e.action, XQ_ACT_NONE);
            EXPECT_EQ(e.path, "target");
            EXPECT_EQ(e.status, c.status) << c.content;
            EXPECT_EQ(e.detections, c.detections) << c.content;
        }
    }
}

TEST_F(Engine, DetectionRecordCarriesLevelAndNeverTheFileName)
{
    Recorder rec;
    int level = -1;
    // Reads the level from the detection record during the callback, because the record is only
    // valid there.
    rec.decide = [&](int, XQPFCB *pf, int *) {
        if (pf->pf_Virus) level = pf->pf_Virus->vr_Level;
        return 0;
    };
    ASSERT_EQ(scan(master, "\xDE\xAD\xBE\xEF", rec), 0);
    // Evil_Hex's level=2 from kPatterns.
    EXPECT_EQ(level, 2);
    // A file named after a signature, holding nothing, is clean.
    std::string path = dir.Write("EICAR-STANDARD-TEST", "plain text");
    XQSetProcessFileCallBackFunc(master, zt::record_cb);
    Recorder by_path;
    // No resource and kind 0: the scan opens the path itself.
    XQSCANTARGET t{path.c_str(), path.c_str(), nullptr, 0};
    ASSERT_EQ(XQScanResource(master, &t, &by_path), 0);
    ASSERT_EQ(by_path.events.size(), 1u);
    EXPECT_EQ(by_path.events[0].status, 0);
    XQSCANTARGET missing{"/nonexistent/zenta/file", "x", nullptr, 0};
    // A missing path fails the scan itself rather than being reported through the callback.
    EXPECT_EQ(XQScanResource(master, &missing, &by_path), XQ_RC_NOT_FOUND);
}

TEST_F(Engine, DataTypesByMagicBytes)
{
    // A tar built by the shared helper, so TAR detection is checked on a real layout.
    std::string tar = zt::make_tar({{"a.txt", "hi"}});
    struct Case {
        std::string content;
        int type, sub;
    } cases[] = {
        {"%PDF-1.7\n", XQDT_PDF, 0},
        {"GIF89a\x01\x00", XQDT_GIF, 0},
        {"\xFF\xD8\xFF\xE0", XQDT_JPEG, 0},
        {std::string("PK\x03\x04\x14\x00", 6) + "word/doc.xml", XQDT_ZIP, 0},
        {std::string("PK\x03\x04\x14\x00", 6) + "META-INF/MANIFEST.MF", XQDT_JAR, 0},
        {tar, XQDT_TAR, 0},
        {std::string("MZ\x90\x00", 4), XQDT_EXE, 0},
        {"<!DOCTYPE html><p>x", XQDT_HTML, 1},
        {"a <b and c <<BoDy>", XQDT_HTML, 1},
        {"text cut at <scrip", XQDT_TEXT, 0},
        {"just some words\n", XQDT_TEXT, 0},
        {"caf\xC3\xA9 au lait", XQDT_TEXT, 0},
        // Long runs are checked many bytes at a time: what breaks text may sit anywhere in them.
        {std::string(33, 'a') + "\tcaf\xC3\xA9\r\n" + std::string(30, 'z'), XQDT_TEXT, 0},
        {std::string(40, 'a') + "\x01" + std::string(20, 'b'), XQDT_UNKNOWN, XQDT_UNKNOWN},
        {std::string(20, 'a') + "\x7F" + std::string(20, 'b'), XQDT_UNKNOWN, XQDT_UNKNOWN},
        {std::string(17, 'a') + "\xC3(" + std::string(20, 'b'), XQDT_UNKNOWN, XQDT_UNKNOWN},
        {std::string("\xFF\xFE<\0h\0t\0m\0l\0", 12), XQDT_HTML, 1},
        {std::string("\x00\x01\x02\x03", 4), XQDT_UNKNOWN, XQDT_UNKNOWN},
        {"", XQDT_UNKNOWN, XQDT_UNKNOWN},
    };
    // Each content is typed two ways: straight from the plug-in, and through an open resource's
    // handle, which stores the type in h_DataType.
    for (const Case &c : cases) {
        XQIOPlugIn *io = zenta_testio_mem_new(c.content.data(), c.content.size());
        XQDTYPE dt{};
        int rc = XQResourceDataType(master, io, XQRT_IOPLUGIN, 0, 0, &dt);
        // Unknown content returns NOT_FOUND but still fills dt with the unknown type, so both
        // fields are checked either way.
        EXPECT_EQ(rc, c.type == XQDT_UNKNOWN ? XQ_RC_NOT_FOUND : 0) << c.content;
        EXPECT_EQ(dt.dt_Type, c.type) << c.content;
        EXPECT_EQ(dt.dt_SubType, c.sub) << c.content;
        RESOURCE *res = nullptr;
        ASSERT_EQ(XQOpenResource(io, XQRT_IOPLUGIN, 0, 0, 0, &res), 0);
        EXPECT_EQ(res->r_Length, c.content.size());
        ASSERT_EQ(XQDataTypeFD(master, res->r_Handle), 0);
        EXPECT_EQ(res->r_Handle->h_DataType, c.type);
        XQCloseResource(res);
        zenta_testio_mem_free(io);
    }
    XQDTYPE dt;
    // No plug-in is a parameter error.
    EXPECT_EQ(XQResourceDataType(master, nullptr, XQRT_IOPLUGIN, 0, 0, &dt), XQ_RC_BAD_PARAM);
}

// Typing a plug-in that is open as a resource and then scanning it reads the
// plug-in as few times as the content needs, and still sees all of it: the
// signature straddles the end of what is read first.
TEST_F(Engine, OpenPlugInIsReadOnceForTypeAndScan)
{
    // reads counts cf_Read calls for typing and scanning together.
    struct Case {
        std::string content;
        unsigned reads;   // cf_Read calls for typing and scanning together
        int status;
    } cases[] = {
        {"plain words EICAR-STANDARD-TEST", 1, 1},
        {"just words", 1, 0},
        {std::string(65536 - 5, 'a') + "EICAR-STANDARD-TEST" + std::string(100, 'b'), 2, 1},
    };
    for (const Case &c : cases) {
        XQIOPlugIn *io = zenta_testio_mem_new(c.content.data(), c.content.size());
        RESOURCE *res = nullptr;
        ASSERT_EQ(XQOpenResource(io, XQRT_IOPLUGIN, XQ_OPEN_WRITE, 0, 0, &res), 0);
        XQDTYPE dt{};
        // Typed while open as a resource: the bytes read for the type are reused by the scan.
        ASSERT_EQ(XQResourceDataType(master, io, XQRT_IOPLUGIN, 0, 0, &dt), 0);
        EXPECT_EQ(dt.dt_Type, XQDT_TEXT);
        ASSERT_EQ(XQSetProcessFileCallBackFunc(master, zt::record_cb), 0);
        Recorder rec;
        XQSCANTARGET t{"target", "target", res, XQRT_IOPLUGIN};
        ASSERT_EQ(XQScanResource(master, &t, &rec), 0);
        ASSERT_EQ(rec.events.size(), 1u);
        EXPECT_EQ(rec.events[0].status, c.status);
        EXPECT_EQ(zenta_testio_mem_calls(io, ZENTA_IO_READ), c.reads) << c.content.size();
        // The size is asked for once over typing and scanning together.
        EXPECT_EQ(zenta_testio_mem_calls(io, ZENTA_IO_GETSIZE), 1u);
        EXPECT_EQ(XQCloseResource(res), 0);
        // Once closed, the plug-in is typed from its own content again.
        ASSERT_EQ(XQResourceDataType(master, io, XQRT_IOPLUGIN, 0, 0, &dt), 0);
        // After close nothing is kept, so typing reads the plug-in again and the count rises above
        // reads.
        EXPECT_GT(zenta_testio_mem_calls(io, ZENTA_IO_READ), c.reads);
        zenta_testio_mem_free(io);
    }
}

// Filled by the hooks below and cleared by the test that installs them.
std::vector<std::string> g_pre_archives;
std::vector<std::string> g_post_names;
int pre_hook(XQC, const char *path, const char *archive, void *)
{
    // The top-level target's path comes on every call, nested archives included; the archive
    // argument names the archive being extracted.
    EXPECT_STREQ(path, "target");
    g_pre_archives.push_back(archive);
    return 0;
}
// Called once per extracted member, with the member open as a resource.
int post_hook(XQC ctx, RESOURCE *member, void *)
{
    g_post_names.push_back(member->r_Name);
    EXPECT_EQ(XQDataTypeFD(ctx, member->r_Handle), 0);   // members can be typed by the binding
    return 0;
}

TEST_F(Engine, TarMembersAreScannedAsDeeperLayersWithTheirActions)
{
    // inner.tar nests a second archive whose member holds Evil_Hex's bytes.
    std::string inner = zt::make_tar({{"deep.bin", "..\xDE\xAD\xBE\xEF.."}});
    std::string tar = zt::make_tar({{"readme.txt", "nothing"},
                                    {"dir/", "", '5'},
                                    {"dir/eicar.com", "x EICAR-STANDARD-TEST x"},
                                    {"sticky.txt", "STICKY-VIRUS"},
                                    {"inner.tar", inner}});
    XQIOPlugIn *io = zenta_testio_mem_new(tar.data(), tar.size());
    g_pre_archives.clear();
    g_post_names.clear();
    // The hooks stay on this test's master, which TearDown quits.
    XQSetPreExtractArchFunc(master, pre_hook);
    XQSetPostExtractArchFunc(master, post_hook);
    Recorder rec;
    // Clean every detection; when cleaning fails, ask for the member's deletion.
    rec.decide = [](int tc, XQPFCB *pf, int *action) {
        if (tc == XQTC_SCANNED && pf->pf_Status > 0) *action = XQ_ACT_CLEAN;
        if (tc == XQTC_ACTION1 && pf->pf_Status != 0) {
            *action = XQ_ACT_DELETE;
            return 1;
        }
        return 0;
    };
    ASSERT_EQ(scan(master, io, rec), 0);
    // One pre-extract call for the target and one for the nested archive.
    EXPECT_EQ(g_pre_archives, (std::vector<std::string>{"target", "inner.tar"}));
    // A nested archive comes before its own members, and the directory entry does not appear.
    EXPECT_EQ(g_post_names, (std::vector<std::string>{"readme.txt", "dir/eicar.com", "sticky.txt", "inner.tar", "deep.bin"}));

    // Time code, layer, status and path of every report, in order.
    std::vector<std::tuple<int, int, int, std::string>> seen;
    for (const Event &e : rec.events) seen.emplace_back(e.time_code, e.layer, e.status, e.path);
    // Members are reported as they are scanned. A nested archive is reported after its members,
    // and the top-level target last. A container's status does not count its members' detections.
    std::vector<std::tuple<int, int, int, std::string>> want = {
        {1, 1, 0, "target > readme.txt"},
        {1, 1, 1, "target > dir/eicar.com"},
        {2, 1, 0, "target > dir/eicar.com"},                  // cleaned
        {1, 1, 1, "target > sticky.txt"},
        {2, 1, XQ_RC_CLEAN_FAILED, "target > sticky.txt"},    // cannot be cleaned
        {3, 1, 0, "target > sticky.txt"},                     // deleted instead
        {1, 2, 1, "target > inner.tar > deep.bin"},
        {2, 2, 0, "target > inner.tar > deep.bin"},
        {1, 1, 0, "target > inner.tar"},
        {1, 0, 0, "target"},
    };
    EXPECT_EQ(seen, want);

    // The actions changed the archive in place: matched bytes blanked, the
    // deleted member zero-filled, the layout untouched.
    size_t len = 0;
    // The mem plug-in's current content, valid until its next write.
    const uint8_t *data = zenta_testio_mem_data(io, &len);
    std::string after(reinterpret_cast<const char *>(data), len);
    // Actions change bytes in place and never the length, so the tar layout stays as it was.
    ASSERT_EQ(after.size(), tar.size());
    EXPECT_EQ(after.find("EICAR-STANDARD-TEST"), std::string::npos);
    // Cleaning replaces the matched 19 bytes with NULs and keeps the bytes around them.
    EXPECT_NE(after.find(std::string("x ") + std::string(19, '\0') + " x"), std::string::npos);
    EXPECT_EQ(after.find("STICKY-VIRUS"), std::string::npos);
    // The member two archives down was cleaned inside the outer archive's bytes too.
    EXPECT_EQ(after.find("\xDE\xAD\xBE\xEF"), std::string::npos);
    EXPECT_NE(after.find("nothing"), std::string::npos);
    // A second scan of the changed content finds nothing anywhere.
    Recorder again;
    ASSERT_EQ(scan(master, io, again), 0);
    for (const Event &e : again.events) EXPECT_EQ(e.status, 0) << e.path;
    zenta_testio_mem_free(io);
}

TEST_F(Engine, ActionsInsideArchivesNeedTheCleanZipFlagAndAWritableTarget)
{
    std::string tar = zt::make_tar({{"eicar.com", "EICAR-STANDARD-TEST"}});
    Recorder rec;
    rec.decide = [](int tc, XQPFCB *pf, int *action) {
        if (tc == XQTC_SCANNED && pf->pf_Status > 0) *action = XQ_ACT_CLEAN;
        return 0;
    };
    // With the clean-zip flag off, cleaning a member fails and the archive is left as it was.
    ASSERT_EQ(XQSetCleanZipFlag(master, 0), 0);
    ASSERT_EQ(scan(master, tar, rec), 0);
    // Member scan, member action and the target itself.
    ASSERT_EQ(rec.events.size(), 3u);
    EXPECT_EQ(rec.events[1].time_code, XQTC_ACTION1);
    EXPECT_EQ(rec.events[1].status, XQ_RC_CLEAN_FAILED);

    ASSERT_EQ(XQSetCleanZipFlag(master, 1), 0);
    XQIOPlugIn *io = zenta_testio_mem_new(tar.data(), tar.size());
    RESOURCE *res = nullptr;
    // Read-only: with the flag on, cleaning a member still fails because the target cannot be
    // written.
    ASSERT_EQ(XQOpenResource(io, XQRT_IOPLUGIN, XQ_OPEN_READ, 0, 0, &res), 0);   // read-only
    XQSCANTARGET t{"t", "t", res, XQRT_IOPLUGIN};
    Recorder ro;
    ro.decide = rec.decide;
    ASSERT_EQ(XQScanResource(master, &t, &ro), 0);
    // At least the member's scan and action reports; events[1] is the action.
    ASSERT_GE(ro.events.size(), 2u);
    EXPECT_EQ(ro.events[1].status, XQ_RC_CLEAN_FAILED);
    XQCloseResource(res);
    zenta_testio_mem_free(io);
}

TEST_F(Engine, TopLevelDeleteRemovesThroughThePlugIn)
{
    std::string bad = "EICAR-STANDARD-TEST";
    XQIOPlugIn *io = zenta_testio_mem_new(bad.data(), bad.size());
    Recorder rec;
    // Deletion is asked for at the scan report, whatever the status.
    rec.decide = [](int tc, XQPFCB *, int *action) {
        if (tc == XQTC_SCANNED) *action = XQ_ACT_DELETE;
        return 0;
    };
    ASSERT_EQ(scan(master, io, rec), 0);
    ASSERT_EQ(rec.events.size(), 2u);
    // The second report is the deletion's outcome, 0 for success.
    EXPECT_EQ(rec.events[1].status, 0);
    // A top-level delete goes through the plug-in, which records the removal, rather than
    // zero-filling content as inside an archive.
    EXPECT_TRUE(zenta_testio_mem_removed(io));
    zenta_testio_mem_free(io);
}

TEST_F(Engine, AbortFromACallbackEndsTheScan)
{
    std::string tar = zt::make_tar({{"a", "EICAR-STANDARD-TEST"}, {"b", "clean"}, {"c", "EICAR-STANDARD-TEST"}});
    // Aborting is tried at the scan report and at the first action report.
    for (int abort_at : {XQTC_SCANNED, XQTC_ACTION1}) {
        Recorder rec;
        rec.decide = [abort_at](int tc, XQPFCB *pf, int *action) {
            if (tc == XQTC_SCANNED && pf->pf_Status > 0) *action = XQ_ACT_CLEAN;
            // Returning XQ_RC_ABORTED for the first member, at layer 1, is enough: the scan
            // returns that code.
            return tc == abort_at && pf->pf_Layer == 1 ? XQ_RC_ABORTED : 0;
        };
        EXPECT_EQ(scan(master, tar, rec), XQ_RC_ABORTED);
        // Neither b, c nor the target is reported after the abort.
        EXPECT_EQ(rec.events.back().path, "target > a");   // nothing after the abort
    }
}

TEST_F(Engine, ArchiveLimitsAndExtensionTables)
{
    std::string inner = zt::make_tar({{"deep.txt", "EICAR-STANDARD-TEST"}});
    std::string three = zt::make_tar({{"one.txt", "x"}, {"two.exe", "EICAR-STANDARD-TEST"}, {"three.txt", "y"}});
    std::string big = zt::make_tar({{"small.txt", "s"}, {"large.txt", std::string(3000, 'L')}});
    std::string nested = zt::make_tar({{"inner.tar", inner}});
    // The member claims 2000 bytes but the archive is cut at 1200.
    std::string truncated = zt::make_tar({{"cut.txt", std::string(2000, 'c')}}).substr(0, 1200);
    struct Case {
        const char *what;
        std::function<void(XQC)> setup;
        std::string content;
        // objects gives each report's path and status in order. actions gives the action word each
        // report carries: -1 everywhere except the truncated member's report, which carries 0.
        std::vector<std::pair<std::string, int>> objects;   // path, status
        std::vector<int> actions;                             // action word seen by each report
    } cases[] = {
        {"layer limit", [](XQC c) { XQSetDecompressLayer(c, 1); }, nested,
         {{"target > inner.tar", XQ_RC_LAYER_LIMIT}, {"target", 0}}, {-1, -1}},
        {"count limit", [](XQC c) { XQSetExtractFileCountLimit(c, 2); }, three,
         {{"target > one.txt", 0}, {"target > two.exe", 1}, {"target > three.txt", XQ_RC_COUNT_LIMIT}, {"target", 0}},
         {-1, -1, -1, -1}},
        {"size limit", [](XQC c) { XQSetExtractFileSizeLimit(c, 1000); }, big,
         {{"target > small.txt", 0}, {"target > large.txt", XQ_RC_SIZE_LIMIT}, {"target", 0}}, {-1, -1, -1}},
        {"process list",
         [](XQC c) {
             // Only extensions on the process list are extracted, matched case-insensitively
             // ("TXT" takes one.txt). two.exe is not reported at all.
             XQSetProcessAllFileInArcFlag(c, 0);
             XQClearArchProcessExtNameTable(c);
             XQAddArchProcessExtName(c, "TXT");
         },
         three, {{"target > one.txt", 0}, {"target > three.txt", 0}, {"target", 0}}, {-1, -1, -1}},
        {"exclude list", [](XQC c) { XQAddArchProcessExcludeExtName(c, ".exe"); }, three,
         {{"target > one.txt", 0}, {"target > three.txt", 0}, {"target", 0}}, {-1, -1, -1}},
        {"no extraction", [](XQC c) { XQSetExtractArchiveFlag(c, 0); }, three, {{"target", 1}}, {-1}},
        {"truncated member", [](XQC) {}, truncated, {{"target > cut.txt", XQ_RC_ARCHIVE_CRC}, {"target", 0}}, {0, -1}},
    };
    for (const Case &c : cases) {
        XQC ctx = 0;
        // A clone of the master with its patterns shared, so each case's settings stay on its own
        // context and the next case starts from the master's.
        ASSERT_EQ(XQInit(0, "QXV", master, &ctx), 0);
        ASSERT_EQ(XQReadVirusPattern(ctx, master, nullptr, nullptr), 0);
        c.setup(ctx);
        Recorder rec;
        ASSERT_EQ(scan(ctx, c.content, rec), 0) << c.what;
        std::vector<std::pair<std::string, int>> got;
        std::vector<int> actions;
        for (const Event &e : rec.events) {
            got.emplace_back(e.path, e.status);
            actions.push_back(e.action);
        }
        EXPECT_EQ(got, c.objects) << c.what;
        EXPECT_EQ(actions, c.actions) << c.what;
        EXPECT_EQ(XQQuit(ctx), 0);
    }
}

std::string sha1_of(const std::string &s)
{
    // A raw 20-byte SHA-1 digest, not hex.
    std::string d(20, '\0');
    SHA1(reinterpret_cast<const unsigned char *>(s.data()), s.size(), reinterpret_cast<unsigned char *>(d.data()));
    return d;
}

std::vector<uint8_t> list_record(uint16_t source, const std::vector<XQBRAMBLEENTRY> &entries)
{
    // A 12-byte header followed by the host-order entries, as XQLoadBrambleList takes them.
    std::vector<uint8_t> rec(sizeof(XQBRAMBLEHDR) + entries.size() * sizeof(XQBRAMBLEENTRY));
    // Header fields: header size, entry count, 1 and the source type (1 and 2 are used here; 3 is
    // refused below).
    XQBRAMBLEHDR h{sizeof(XQBRAMBLEHDR), uint32_t(entries.size()), 1, source};
    std::memcpy(rec.data(), &h, sizeof(h));
    // The copy is skipped for an empty list, since data() may be null then.
    if (!entries.empty()) std::memcpy(rec.data() + sizeof(h), entries.data(), entries.size() * sizeof(XQBRAMBLEENTRY));
    return rec;
}

XQBRAMBLEENTRY entry(const std::string &content, const char *name, uint32_t action)
{
    XQBRAMBLEENTRY e{};
    // An arbitrary filter CRC: only the SHA-1 of the content decides a hit in these tests.
    e.be_FilterCrc = 0x1234;
    std::memcpy(e.be_Sha1, sha1_of(content).data(), 20);
    e.be_Action = action;
    // snprintf cuts the name to the field and always ends it.
    std::snprintf(e.be_VirusName, sizeof(e.be_VirusName), "%s", name);
    return e;
}

TEST_F(Engine, CustomListHitsAreListedWithPatternHits)
{
    // Records are built with memcpy, so the layout sizes are fixed.
    static_assert(sizeof(XQBRAMBLEHDR) == 12 && sizeof(XQBRAMBLEENTRY) == 48, "list record layout");
    const std::string listed = "harmless looking text";
    const std::string both = "EICAR-STANDARD-TEST in a listed file";
    // The number after the slash in a list detection is this source type: 2 here, 1 for the CDF
    // list.
    auto udf = list_record(2, {entry(listed, "UDF_Listed", 2)});
    auto cdf = list_record(1, {entry(both, "CDF_Both", 4), entry("other", "CDF_Other", 0)});
    ASSERT_EQ(XQLoadBrambleList(master, uint32_t(udf.size()), udf.data()), 0);
    // Both lists stay loaded together, because lists are kept per source type.
    ASSERT_EQ(XQLoadBrambleList(master, uint32_t(cdf.size()), cdf.data()), 0);

    struct Case {
        std::string content;
        bool lists, multi;
        std::vector<std::string> detections;
    } cases[] = {
        {listed, false, false, {}},
        {listed, true, false, {"UDF_Listed/2"}},
        {both, true, true, {"CDF_Both/1", "Test_Eicar/0"}},
        {both, true, false, {"Test_Eicar/0"}},
        {both, false, true, {"Test_Eicar/0"}},
        {"unlisted", true, true, {}},
    };
    for (const Case &c : cases) {
        XQSetConfig(master, XQCFG_BRAMBLE_FLAG, c.lists, nullptr);
        XQSetConfig(master, XQCFG_ENABLE_MULTI_DETECTION_FLAG, c.multi, nullptr);
        Recorder rec;
        std::string sha, name;
        int action = -1;
        // Keeps the SHA-1 text and action of the first detection when it is a list hit, not a
        // pattern hit.
        rec.decide = [&](int, XQPFCB *pf, int *) {
            if (pf->pf_Virus && pf->pf_Virus->vr_List[0].d_Kind != XQDK_PATTERN) {
                sha = pf->pf_Virus->vr_List[0].d_Sha1;
                action = pf->pf_Virus->vr_List[0].d_Action;
            }
            return 0;
        };
        ASSERT_EQ(scan(master, c.content, rec), 0);
        ASSERT_EQ(rec.events.size(), 1u);
        EXPECT_EQ(rec.events[0].detections, c.detections) << c.content << c.lists << c.multi;
        // The status is the number of detections.
        EXPECT_EQ(rec.events[0].status, int(c.detections.size()));
        if (c.content == listed && c.lists) {
            EXPECT_EQ(action, 2);
            char hex[41];
            std::string d = sha1_of(listed);
            // d_Sha1 is compared as uppercase hex text, so the raw digest is formatted to 40 hex
            // digits first.
            for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02X", static_cast<unsigned char>(d[size_t(i)]));
            EXPECT_EQ(sha, hex);
        }
    }
    // Lists are replaced per source type; an empty list is a 12-byte record.
    auto empty = list_record(2, {});
    ASSERT_EQ(empty.size(), 12u);
    // Replaces the UDF list, so "listed" no longer hits; the CDF list never held it.
    ASSERT_EQ(XQLoadBrambleList(master, 12, empty.data()), 0);
    XQSetConfig(master, XQCFG_BRAMBLE_FLAG, 1, nullptr);
    Recorder rec;
    ASSERT_EQ(scan(master, listed, rec), 0);
    EXPECT_TRUE(rec.events[0].detections.empty());

    // Bad records are refused.
    auto shorter = cdf;
    // One byte short of what the header's count needs is bad format.
    shorter.resize(shorter.size() - 1);
    EXPECT_EQ(XQLoadBrambleList(master, uint32_t(shorter.size()), shorter.data()), XQ_RC_BAD_FORMAT);
    auto bad_type = list_record(3, {});
    // An unknown source type is bad format, but a length shorter than the header (8) is a
    // parameter error.
    EXPECT_EQ(XQLoadBrambleList(master, 12, bad_type.data()), XQ_RC_BAD_FORMAT);
    EXPECT_EQ(XQLoadBrambleList(master, 8, empty.data()), XQ_RC_BAD_PARAM);
}

TEST(CustomListFile, IsWrittenBigEndian)
{
    tarn_test::TempDir d;
    XQBRAMBLEENTRY e{};
    // Values whose bytes show the order: big-endian puts 0x01 first.
    e.be_FilterCrc = 0x01020304;
    e.be_Action = 0x0A0B0C0D;
    for (int i = 0; i < 20; ++i) e.be_Sha1[i] = uint8_t(i + 1);
    std::snprintf(e.be_VirusName, sizeof(e.be_VirusName), "NAME_SEVENTEEN_C");
    ASSERT_EQ(zenta_testio_write_bramble_file(d.str("BrambleListUDF.dat").c_str(), &e, 1), 0);
    std::string f = tarn_test::ReadFile(d.str("BrambleListUDF.dat"));
    // A 4-byte entry count and one 64-byte entry, which is larger than the 48-byte host entry.
    ASSERT_EQ(f.size(), 4u + 64u);
    // The count of 1, big-endian.
    EXPECT_EQ(f.substr(0, 4), std::string("\0\0\0\1", 4));
    EXPECT_EQ(f.substr(4, 4), "\x01\x02\x03\x04");
    // The filter CRC sits at offset 4, the action at 12 and the SHA-1 from 28 (its first byte is
    // 1). The name fills the last 16 bytes from 48.
    EXPECT_EQ(f.substr(12, 4), "\x0A\x0B\x0C\x0D");
    EXPECT_EQ(static_cast<unsigned char>(f[28]), 1);
    EXPECT_EQ(f.substr(48, 16), "NAME_SEVENTEEN_C");
}

// Counts calls of counting_cb across contexts; tests reset it before they count.
int g_inherited_calls = 0;
int counting_cb(XQC, XQPFCB *, int, int *)
{
    ++g_inherited_calls;
    return 0;
}

TEST_F(Engine, ClonesInheritSettingsAndCallbacksAndKeepPatternsAlive)
{
    // Callback, layer, grey flag and exclusion table are set on the master before cloning.
    ASSERT_EQ(XQSetProcessFileCallBackFunc(master, counting_cb), 0);
    ASSERT_EQ(XQSetDecompressLayer(master, 4), 0);
    ASSERT_EQ(XQSetConfig(master, XQCFG_GREY_FLAG, 255, nullptr), 0);
    ASSERT_EQ(XQAddArchProcessExcludeExtName(master, "iso"), 0);
    XQC clone = 0;
    ASSERT_EQ(XQInit(0, "QXV", master, &clone), 0);
    // The master and the clone.
    EXPECT_EQ(zenta_test_live_contexts(), baseline + 2);
    int v = 0;
    EXPECT_EQ(XQGetDecompressLayer(clone, &v), 0);
    EXPECT_EQ(v, 4);
    long item = 0;
    EXPECT_EQ(XQGetConfig(clone, XQCFG_GREY_FLAG, &item), 0);
    EXPECT_EQ(item, 255);
    char table[64];
    EXPECT_EQ(XQGetArchProcessExcludeExtNameTable(clone, table, sizeof(table)), 0);
    EXPECT_STREQ(table, "iso");
    // Settings are copied, not shared: a change on either side stays there.
    XQSetDecompressLayer(clone, 2);
    XQGetDecompressLayer(master, &v);
    EXPECT_EQ(v, 4);
    XQSetDecompressLayer(master, 6);
    XQGetDecompressLayer(clone, &v);
    EXPECT_EQ(v, 2);
    ASSERT_EQ(XQAddArchProcessExcludeExtName(clone, "img"), 0);
    EXPECT_EQ(XQGetArchProcessExcludeExtNameTable(master, table, sizeof(table)), 0);
    EXPECT_STREQ(table, "iso");
    XQC second = 0;
    // A clone made after the master changed gets the master as it is now: layer 6.
    ASSERT_EQ(XQInit(0, "QXV", master, &second), 0);
    EXPECT_EQ(XQGetDecompressLayer(second, &v), 0);
    EXPECT_EQ(v, 6);
    EXPECT_EQ(XQQuit(second), 0);

    // Patterns come only by sharing, as the master has them when shared (it
    // reloads after the clone was made), and outlive the master.
    uint32_t count = 1;
    XQGetVirusCount(clone, &count);
    EXPECT_EQ(count, 0u);
    // Suffix 200 is above 123, so this becomes the newest file.
    dir.Write("mrv$ulk.200", "zenta-pattern 1\nversion 19 2\nsig New_One str:NEW-SIG\nend\n");
    ASSERT_EQ(XQReadVirusPattern(master, 0, "mrv$ulk.", nullptr), 0);
    uint32_t word = 0;
    // Shares the patterns as the master has them now, after its reload: 19 * 100000 + 200 * 100 +
    // 2 = 1920002.
    ASSERT_EQ(XQReadVirusPattern(clone, master, nullptr, &word), 0);
    EXPECT_EQ(word, 1920002u);
    XQGetVirusCount(clone, &count);
    EXPECT_EQ(count, 1u);
    const XQC gone = master;
    // The master is quit here, and master is set to 0 so TearDown leaves it alone.
    ASSERT_EQ(XQQuit(master), 0);
    master = 0;
    // The quit master's handle is refused, while the clone keeps the patterns it got from it.
    EXPECT_EQ(XQReadVirusPattern(clone, gone, nullptr, nullptr), XQ_RC_BAD_HANDLE);
    g_inherited_calls = 0;
    XQIOPlugIn *io = zenta_testio_mem_new("EICAR-STANDARD-TEST", 19);
    RESOURCE *res = nullptr;
    ASSERT_EQ(XQOpenResource(io, XQRT_IOPLUGIN, 0, 0, 0, &res), 0);
    XQSCANTARGET t{"t", "t", res, XQRT_IOPLUGIN};
    // No Recorder is passed; the callback inherited from the master runs anyway and counts the one
    // report.
    ASSERT_EQ(XQScanResource(clone, &t, nullptr), 0);   // the inherited callback is called
    EXPECT_EQ(g_inherited_calls, 1);
    XQCloseResource(res);
    zenta_testio_mem_free(io);
    long ver = 0;
    // The version still comes from the shared patterns after the master is gone.
    EXPECT_EQ(XQGetPatternProperty(clone, XQPP_VERSION, "mrv$ulk.", &ver), 0);
    EXPECT_EQ(ver, 1920002);
    EXPECT_EQ(XQQuit(clone), 0);
    // A second quit of the same handle is refused.
    EXPECT_EQ(XQQuit(clone), XQ_RC_BAD_HANDLE);
    XQC none = 0;
    // A parent handle that names no context.
    EXPECT_EQ(XQInit(0, "QXV", 99999999, &none), XQ_RC_BAD_HANDLE);
    EXPECT_EQ(XQReadVirusPattern(clone, 0, "mrv$ulk.", nullptr), XQ_RC_BAD_HANDLE);
}

// A thread's quit contexts are kept and made anew: what a scan set on its
// context (callback, settings, tables, patterns shown) never reaches the
// next context, which gets the parent as it is now, under a new handle.
TEST_F(Engine, ContextsMadeAfterOthersQuitStartFresh)
{
    // The master's values that each new context must start from.
    ASSERT_EQ(XQSetDecompressLayer(master, 4), 0);
    ASSERT_EQ(XQSetConfig(master, XQCFG_GREY_FLAG, 1, nullptr), 0);
    XQC handles[3] = {};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        XQC c = 0;
        ASSERT_EQ(XQInit(0, "QXV", master, &c), 0);
        for (int k = 0; k < round; ++k) {
            // A new context never gets an earlier handle back, and the earlier handles stay
            // refused.
            EXPECT_NE(c, handles[k]);
            int layer = 0;
            EXPECT_EQ(XQGetDecompressLayer(handles[k], &layer), XQ_RC_BAD_HANDLE);
        }
        handles[round] = c;
        uint32_t count = 9;
        ASSERT_EQ(XQGetVirusCount(c, &count), 0);
        // Patterns come only by sharing, never with a new context.
        EXPECT_EQ(count, 0u);   // patterns only once shared
        int layer = 0;
        ASSERT_EQ(XQGetDecompressLayer(c, &layer), 0);
        // Rounds 0 and 1 see layer 4; the master is set to 6 after round 1.
        EXPECT_EQ(layer, round < 2 ? 4 : 6);
        long grey = 0;
        ASSERT_EQ(XQGetConfig(c, XQCFG_GREY_FLAG, &grey), 0);
        // The master's grey value, not the 255 that the previous context set.
        EXPECT_EQ(grey, 1);
        // Starts as "x" so that an untouched buffer would fail the check for an empty table.
        char table[64] = "x";
        ASSERT_EQ(XQGetArchProcessExcludeExtNameTable(c, table, sizeof(table)), 0);
        // The "iso" exclusion added to the previous context is gone.
        EXPECT_STREQ(table, "");
        ASSERT_EQ(XQReadVirusPattern(c, master, nullptr, nullptr), 0);
        ASSERT_EQ(XQGetVirusCount(c, &count), 0);
        // Five signatures, then six once the master has loaded mrv$ulk.124 with its extra
        // signature.
        EXPECT_EQ(count, round < 2 ? 5u : 6u);
        // The master's callback is none: the last context's must not be called.
        g_inherited_calls = 0;
        Recorder unused;
        XQIOPlugIn *io = zenta_testio_mem_new("EICAR-STANDARD-TEST", 19);
        RESOURCE *res = nullptr;
        ASSERT_EQ(XQOpenResource(io, XQRT_IOPLUGIN, 0, 0, 0, &res), 0);
        XQSCANTARGET t{"t", "t", res, XQRT_IOPLUGIN};
        // The master has no callback, so neither record_cb nor counting_cb runs and the count
        // stays 0.
        EXPECT_EQ(XQScanResource(c, &t, &unused), 0);
        EXPECT_EQ(g_inherited_calls, 0);
        // What a scan sets on its own context.
        ASSERT_EQ(XQSetProcessFileCallBackFunc(c, counting_cb), 0);
        ASSERT_EQ(XQScanResource(c, &t, &unused), 0);
        EXPECT_EQ(g_inherited_calls, 1);
        XQCloseResource(res);
        zenta_testio_mem_free(io);
        ASSERT_EQ(XQSetDecompressLayer(c, 2), 0);
        ASSERT_EQ(XQSetConfig(c, XQCFG_GREY_FLAG, 255, nullptr), 0);
        ASSERT_EQ(XQAddArchProcessExcludeExtName(c, "iso"), 0);
        ASSERT_EQ(XQQuit(c), 0);
        if (round == 1) {
            // The parent changes between one context and the next.
            dir.Write("mrv$ulk.124", PatternsWith("sig Extra str:EXTRA-SIG\n"));
            ASSERT_EQ(XQReadVirusPattern(master, 0, "mrv$ulk.", nullptr), 0);
            ASSERT_EQ(XQSetDecompressLayer(master, 6), 0);
        }
    }
    // A context made from none after them has the defaults.
    XQC fresh = 0;
    ASSERT_EQ(XQInit(0, "QXV", 0, &fresh), 0);
    int layer = 0;
    ASSERT_EQ(XQGetDecompressLayer(fresh, &layer), 0);
    // 20 is the default layer and the highest that XQSetDecompressLayer accepts.
    EXPECT_EQ(layer, 20);
    uint32_t count = 9;
    ASSERT_EQ(XQGetVirusCount(fresh, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(XQQuit(fresh), 0);
}

TEST_F(Engine, ParallelScansOnClonesShareThePatterns)
{
    std::atomic<int> detections{0};
    std::vector<std::thread> threads;
    // Four threads, each with its own clone sharing the master's patterns.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            XQC c = 0;
            ASSERT_EQ(XQInit(0, "QXV", master, &c), 0);
            ASSERT_EQ(XQReadVirusPattern(c, master, nullptr, nullptr), 0);
            for (int i = 0; i < 20; ++i) {
                Recorder rec;
                // i * 37 bytes in front put the signature at a different offset on each scan.
                std::string content = std::string(size_t(i * 37), 'x') + "EICAR-STANDARD-TEST";
                XQIOPlugIn *io = zenta_testio_mem_new(content.data(), content.size());
                RESOURCE *res = nullptr;
                XQOpenResource(io, XQRT_IOPLUGIN, 0, 0, 0, &res);
                XQSetProcessFileCallBackFunc(c, zt::record_cb);
                XQSCANTARGET tg{"t", "t", res, XQRT_IOPLUGIN};
                // Return codes are not checked: a failed open or scan shows as a missing detection
                // in the count.
                XQScanResource(c, &tg, &rec);
                if (!rec.events.empty() && rec.events[0].status == 1) ++detections;
                XQCloseResource(res);
                zenta_testio_mem_free(io);
            }
            XQQuit(c);
        });
    for (auto &th : threads) th.join();
    // 4 threads times 20 scans, each with one detection.
    EXPECT_EQ(detections.load(), 80);
}

// Threads keep making contexts from the master, sharing its patterns and
// quitting them, while its owner changes its settings and reloads its
// patterns: each context gets the master as it was at one moment, and once
// the owner is done every thread's next context gets the last of it.
TEST_F(Engine, ContextsMadeWhileTheParentChanges)
{
    // Written before the threads start, so every reload by the master loads six signatures.
    dir.Write("mrv$ulk.124", PatternsWith("sig Extra str:EXTRA-SIG\n"));
    std::atomic<bool> done{false}, last{false};
    std::atomic<int> wrong{0}, made{0};
    uint32_t count = 0;
    // With want_layer 0 any layer the master holds from here on (3, 5 or 7) is accepted and the
    // count is not checked. Otherwise both must match exactly.
    auto check = [&](int want_layer, uint32_t want_count) {
        XQC c = 0;
        // wrong counts every failure, including a failed XQInit, and the function returns without
        // quitting anything.
        if (XQInit(0, "QXV", master, &c) != 0) return wrong++, void();
        // Shadows the outer count; want_count carries the outer value.
        uint32_t count = 0;
        int layer = 0;
        if (XQReadVirusPattern(c, master, nullptr, nullptr) != 0 || XQGetVirusCount(c, &count) != 0 ||
            XQGetDecompressLayer(c, &layer) != 0)
            wrong++;
        else if (want_layer ? layer != want_layer || count != want_count : layer != 3 && layer != 5 && layer != 7)
            wrong++;
        XQQuit(c);
        made++;
    };
    // Set before the threads start, so no context sees the fixture's default.
    ASSERT_EQ(XQSetDecompressLayer(master, 3), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (!done.load()) check(0, 0);
            while (!last.load()) std::this_thread::yield();
            check(7, count);
        });
    while (made.load() < 50) std::this_thread::yield();
    for (int i = 0; i < 200; ++i) {
        // Alternates 5 and 3, with a reload every 20 rounds, while contexts are being made.
        EXPECT_EQ(XQSetDecompressLayer(master, i % 2 ? 3 : 5), 0);
        if (i % 20 == 0) {
            EXPECT_EQ(XQReadVirusPattern(master, 0, "mrv$ulk.", nullptr), 0);
        }
    }
    EXPECT_EQ(XQSetDecompressLayer(master, 7), 0);
    // count is read before done and last are stored, so each thread reads it after it sees last.
    EXPECT_EQ(XQGetVirusCount(master, &count), 0);
    EXPECT_EQ(count, 6u);   // with the extra signature
    done = true;
    // Each thread leaves its loop on done, waits for last and then makes one more context, which
    // must see layer 7 and six signatures.
    last = true;
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Engine, InjectedFailuresReachTheCaller)
{
    // Only the next XQInit fails with -5; the following one succeeds.
    zenta_test_fail_next("XQInit", -5);
    XQC c = 0;
    EXPECT_EQ(XQInit(0, "QXV", 0, &c), -5);
    // A failed init leaves the handle at 0 and makes no context: only the master is counted.
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(zenta_test_live_contexts(), baseline + 1);
    ASSERT_EQ(XQInit(0, "QXV", 0, &c), 0);   // only the next call fails
    EXPECT_EQ(XQQuit(c), 0);

    zenta_test_fail_next("XQScanResource", XQ_RC_CLOUD_QUERY);
    Recorder rec;
    // The injected failure comes before any report.
    EXPECT_EQ(scan(master, "EICAR-STANDARD-TEST", rec), XQ_RC_CLOUD_QUERY);
    EXPECT_TRUE(rec.events.empty());
    zenta_test_fail_next("XQReadVirusPattern", -1);
    EXPECT_EQ(XQReadVirusPattern(master, 0, "mrv$ulk.", nullptr), -1);

    // Failures of the plug-in: the scan reports the plug-in's own code.
    std::string content = std::string(100000, 'a') + "EICAR-STANDARD-TEST";
    for (int op : {ZENTA_IO_READ, ZENTA_IO_SEEK}) {
        XQIOPlugIn *io = zenta_testio_mem_new(content.data(), content.size());
        // The plug-in's second call of op returns -42.
        zenta_testio_mem_fail(io, op, -42, 1);   // the read after the first 64 KiB
        Recorder r;
        // The plug-in's own code comes back from the scan, with no report made.
        EXPECT_EQ(scan(master, io, r), -42);
        EXPECT_TRUE(r.events.empty());
        zenta_testio_mem_free(io);
    }
}

TEST_F(Engine, CleanVirusBlanksMatchesOrRefuses)
{
    std::string path = dir.Write("infected.txt", "a EICAR-STANDARD-TEST b EICAR-STANDARD-TEST c");
    // Cleaning by path blanks each match with NULs and keeps the rest of the file.
    ASSERT_EQ(XQCleanVirus(master, path.c_str(), 0, 0, 0), 0);
    std::string cleaned = tarn_test::ReadFile(path);
    EXPECT_EQ(cleaned, "a " + std::string(19, '\0') + " b " + std::string(19, '\0') + " c");

    std::string sticky = dir.Write("sticky.txt", "STICKY-VIRUS");
    // Sticky's clean=no fails the clean, and the file is left as it was.
    EXPECT_EQ(XQCleanVirus(master, sticky.c_str(), 0, 0, 0), XQ_RC_FAILED);
    EXPECT_EQ(tarn_test::ReadFile(sticky), "STICKY-VIRUS");

    std::string tar = zt::make_tar({{"a.txt", "EICAR-STANDARD-TEST"}, {"b.txt", "ok"}});
    std::string tar_path = dir.Write("pack.tar", tar);
    // A tar file is cleaned member by member in place, at the same size.
    ASSERT_EQ(XQCleanVirus(master, tar_path.c_str(), 0, 0, 0), 0);
    std::string after = tarn_test::ReadFile(tar_path);
    EXPECT_EQ(after.size(), tar.size());
    EXPECT_EQ(after.find("EICAR"), std::string::npos);
    EXPECT_NE(after.find("ok"), std::string::npos);

    // A custom-list detection cannot be cleaned.
    std::string listed = dir.Write("listed.txt", "listed content");
    // A CDF list entry for the file's content, with the list flag on, so the detection comes from
    // the list.
    auto rec = list_record(1, {entry("listed content", "CDF_X", 3)});
    XQLoadBrambleList(master, uint32_t(rec.size()), rec.data());
    XQSetConfig(master, XQCFG_BRAMBLE_FLAG, 1, nullptr);
    EXPECT_EQ(XQCleanVirus(master, listed.c_str(), 0, 0, 0), XQ_RC_FAILED);
    EXPECT_EQ(XQCleanVirus(master, dir.str("missing").c_str(), 0, 0, 0), XQ_RC_NOT_FOUND);
}

TEST_F(Engine, BackupRestoresTheOriginalBytes)
{
    std::mt19937 rng(5);
    // 200000 random bytes, so the backup cannot hold the content in the clear by accident.
    std::string content(200000, '\0');
    for (char &ch : content) ch = char(rng());
    std::string src = dir.Write("orig.bin", content);
    chmod(src.c_str(), 0640);
    std::string qtn = dir.str("X1.qtn");
    // Taken before the backup, so the stored time must fall between this and the moment it is read
    // back.
    time_t before = time(nullptr);
    ASSERT_EQ(XQEncBackupFile(src.c_str(), qtn.c_str()), 0);
    std::string stored = tarn_test::ReadFile(qtn);
    // A backup starts with the "ZQBK" tag, and no 64-byte slice of the content appears in it.
    EXPECT_EQ(stored.substr(0, 4), "ZQBK");
    EXPECT_EQ(stored.find(content.substr(1000, 64)), std::string::npos);   // not kept in the clear

    XQBACKUPINFO info;
    ASSERT_EQ(XQGetBackupFileInfo(qtn.c_str(), &info), 0);
    // The stored name is the source's path as given.
    EXPECT_EQ(std::string(info.bi_FileName), src);
    EXPECT_STREQ(info.bi_Platform, "Linux");
    // The low twelve mode bits are kept, and are set again on restore.
    EXPECT_EQ(info.bi_Attributes & 07777, 0640u);
    EXPECT_EQ(info.bi_Unicode, 1u);
    EXPECT_EQ(info.bi_Size, content.size());
    EXPECT_GE(info.bi_Time, int64_t(before));
    EXPECT_LE(info.bi_Time, int64_t(time(nullptr)));

    std::string target = dir.str("restored.bin");
    ASSERT_EQ(XQRestoreFile(qtn.c_str(), target.c_str()), 0);
    EXPECT_EQ(tarn_test::ReadFile(target), content);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // An empty file round-trips too.
    std::string empty = dir.Write("empty", "");
    ASSERT_EQ(XQEncBackupFile(empty.c_str(), dir.str("e.qtn").c_str()), 0);
    ASSERT_EQ(XQRestoreFile(dir.str("e.qtn").c_str(), dir.str("e.out").c_str()), 0);
    EXPECT_EQ(tarn_test::ReadFile(dir.str("e.out")), "");

    // A damaged backup restores nothing and leaves the target alone.
    std::string damaged = stored;
    // One byte flipped near the end is found, and nothing is written.
    damaged[damaged.size() - 10] ^= 0x55;
    std::string bad = dir.Write("bad.qtn", damaged);
    std::string keep = dir.Write("keep.bin", "keep me");
    EXPECT_EQ(XQRestoreFile(bad.c_str(), keep.c_str()), XQ_RC_BAD_FORMAT);
    EXPECT_EQ(tarn_test::ReadFile(keep), "keep me");
    // A whole backup never replaces an existing file either.
    EXPECT_EQ(XQRestoreFile(qtn.c_str(), keep.c_str()), XQ_RC_EXISTS);
    EXPECT_EQ(tarn_test::ReadFile(keep), "keep me");
    // One byte short: even the information is refused.
    std::string cut = dir.Write("cut.qtn", stored.substr(0, stored.size() - 1));
    EXPECT_EQ(XQGetBackupFileInfo(cut.c_str(), &info), XQ_RC_BAD_FORMAT);
    std::string junk = dir.Write("junk.qtn", "not a backup at all");
    EXPECT_EQ(XQGetBackupFileInfo(junk.c_str(), &info), XQ_RC_BAD_FORMAT);
    EXPECT_EQ(XQGetBackupFileInfo(dir.str("none.qtn").c_str(), &info), XQ_RC_NOT_FOUND);

    // A missing source gives -1 and an output path in a missing folder gives -2.
    EXPECT_EQ(XQEncBackupFile(dir.str("absent").c_str(), qtn.c_str()), -1);
    EXPECT_EQ(XQEncBackupFile(src.c_str(), dir.str("no/such/dir.qtn").c_str()), -2);
}

// The source of a backup is opened as no link and no FIFO or terminal could
// be taken advantage of: a FIFO's open would wait for a writer, a terminal
// would become a session leader's own, a link could name a file its maker
// may not read. Each is refused at once, and no backup is left.
TEST_F(Engine, BackupRefusesLinksFifosAndTerminals)
{
    const std::string file = dir.Write("plain.bin", "plain bytes");
    const std::string fifo = dir.str("fifo"), link = dir.str("link"), tty_link = dir.str("tty");
    // A FIFO with no writer, a link to a regular file, a terminal and a link to that terminal.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    tarn_test::PseudoTerminal tty;
    ASSERT_TRUE(tty.Ok());
    const std::string pts = tty.Path();
    ASSERT_EQ(symlink(pts.c_str(), tty_link.c_str()), 0);
    const std::string qtn = dir.str("out.qtn");
    for (const std::string &src : {fifo, link, pts, tty_link}) {
        SCOPED_TRACE(src);
        // 0: refused with -1 and no terminal taken; 1: backed up; 2: terminal taken.
        const int status = tarn_test::InOwnSession([&] {
            const int rc = XQEncBackupFile(src.c_str(), qtn.c_str());
            // 2 if the backup took the terminal, 0 if it was refused with -1, 1 if it went
            // through.
            return tarn_test::HasTerminal() ? 2 : rc == -1 ? 0 : 1;
        });
        // A status of -1 from InOwnSession is labelled as the backup having waited on its source.
        EXPECT_EQ(status, 0) << (status == -1 ? "the backup waited on its source" : "");
        EXPECT_FALSE(std::filesystem::exists(qtn));
        // Removed in case a backup was made anyway, so the next case starts without one.
        std::filesystem::remove(qtn);
    }
    // A regular file still backs up, so the refusals above are not refusals of everything.
    ASSERT_EQ(XQEncBackupFile(file.c_str(), qtn.c_str()), 0) << "a regular file is backed up";
}

TEST_F(Engine, SettersStoreWhatTheyAreGiven)
{
    int v = -1;
    EXPECT_EQ(XQGetExtractArchiveFlag(master, &v), 0);
    // Archive extraction is on by default.
    EXPECT_EQ(v, 1);
    EXPECT_EQ(XQSetRedAlertFlag(master, 7), 0);
    EXPECT_EQ(XQGetRedAlertFlag(master, &v), 0);
    // Any nonzero value is stored as 1.
    EXPECT_EQ(v, 1);
    // Layers run from 1 to 20.
    EXPECT_EQ(XQSetDecompressLayer(master, 0), XQ_RC_BAD_PARAM);
    EXPECT_EQ(XQSetDecompressLayer(master, 21), XQ_RC_BAD_PARAM);
    EXPECT_EQ(XQSetDecompressLayer(master, 20), 0);
    EXPECT_EQ(XQSetExtractFileRatioLimit(master, 150), 0);
    EXPECT_EQ(XQGetExtractFileRatioLimit(master, &v), 0);
    EXPECT_EQ(v, 150);
    EXPECT_EQ(XQSetExtractFileCountLimit(master, -1), XQ_RC_BAD_PARAM);

    EXPECT_EQ(XQSetTempPath(master, "/tmp/zenta"), 0);
    char buf[32];
    EXPECT_EQ(XQGetTempPath(master, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/tmp/zenta");
    // A 4-byte buffer cannot hold "/tmp/zenta" and its terminator.
    EXPECT_EQ(XQGetTempPath(master, buf, 4), XQ_RC_BUFFER_TOO_SMALL);

    EXPECT_EQ(XQAddProcessExcludeExtName(master, "Exe"), 0);
    EXPECT_EQ(XQAddProcessExcludeExtName(master, "com"), 0);
    // Extensions are stored in lowercase and joined with ';', so a name containing ';' is refused.
    EXPECT_EQ(XQAddProcessExcludeExtName(master, "a;b"), XQ_RC_BAD_PARAM);
    EXPECT_EQ(XQGetProcessExcludeExtNameTable(master, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "exe;com");
    EXPECT_EQ(XQClearProcessExcludeExtNameTable(master), 0);
    EXPECT_EQ(XQGetProcessExcludeExtNameTable(master, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "");

    long old = -1, value = 0;
    // Unset until set: NOT_FOUND rather than a default.
    EXPECT_EQ(XQGetConfig(master, XQCFG_PRODUCT_ID, &value), XQ_RC_NOT_FOUND);
    EXPECT_EQ(XQSetConfig(master, XQCFG_PRODUCT_ID, 77, &old), 0);
    EXPECT_EQ(XQGetConfig(master, XQCFG_PRODUCT_ID, &value), 0);
    EXPECT_EQ(value, 77);
    // Context 0 stands for the whole engine.
    EXPECT_EQ(XQSetConfig(0, XQCFG_ENGINE_TLM_CFG, 1, nullptr), 0);   // engine-wide
    EXPECT_EQ(XQGetConfig(0, XQCFG_ENGINE_TLM_CFG, &value), 0);
    EXPECT_EQ(value, 1);

    const uint32_t platform[5] = {20, 12, 0, 0, 0};
    uint32_t back[5] = {};
    // Platform info is NOT_FOUND until set; with size 0 it is set as five 32-bit words.
    EXPECT_EQ(XQGetConfigEx(master, XQCFG_PLATFORM_INFO, back, 0), XQ_RC_NOT_FOUND);
    EXPECT_EQ(XQSetConfigEx(master, XQCFG_PLATFORM_INFO, platform, 0), 0);
    EXPECT_EQ(XQGetConfigEx(master, XQCFG_PLATFORM_INFO, back, sizeof(back)), 0);
    EXPECT_EQ(std::memcmp(back, platform, sizeof(back)), 0);
    EXPECT_EQ(XQSetConfigEx(master, XQCFG_MIRO_RULE_EXCLUSION, "RuleA", 0), 0);
    EXPECT_EQ(XQSetConfigEx(master, XQCFG_MIRO_RULE_EXCLUSION, "RuleB", 0), 0);
    // Rule exclusions add up rather than replace, joined with ';'.
    EXPECT_EQ(XQGetConfigEx(master, XQCFG_MIRO_RULE_EXCLUSION, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "RuleA;RuleB");
    int marker = 0;
    // The pointer itself is stored, and reading it back gives the same address.
    EXPECT_EQ(XQSetConfigEx(master, XQCFG_PELK_HANDLE, &marker, 0), 0);
    void *h = nullptr;
    EXPECT_EQ(XQGetConfigEx(master, XQCFG_PELK_HANDLE, &h, sizeof(h)), 0);
    EXPECT_EQ(h, &marker);

    XQVERSION ver;
    ASSERT_EQ(XQGetVersion(&ver), 0);
    EXPECT_GT(ver.v_Major, 0u);
}

TEST(EngineService, StartStopAndGenericData)
{
    // The buffer that gd points at; gd_Length is set to what was written.
    char text[6400];
    XQGENERICDATA gd{0, sizeof(text), text};
    // Stopping and querying before a start report that the service is not running.
    EXPECT_EQ(XQStopService(100), XQ_RC_NOT_RUNNING);
    EXPECT_EQ(XQGetGenericData(1, 0, &gd), XQ_RC_NOT_RUNNING);
    EXPECT_EQ(XQStartService(0), XQ_RC_BAD_PARAM);
    // A start with 3 returns 3; kind 2 reports that count as "workers".
    EXPECT_EQ(XQStartService(3), 3);
    ASSERT_EQ(XQGetGenericData(1, 0, &gd), 0);
    // The length excludes the terminating NUL.
    EXPECT_EQ(gd.gd_Length, std::strlen(text));
    EXPECT_NE(std::string(text).find("\"scans\":"), std::string::npos);
    ASSERT_EQ(XQGetGenericData(2, 0, &gd), 0);
    EXPECT_NE(std::string(text).find("\"workers\":3"), std::string::npos);
    XQGENERICDATA tiny{0, 4, text};
    EXPECT_EQ(XQGetGenericData(2, 0, &tiny), XQ_RC_BUFFER_TOO_SMALL);
    // When the buffer is too small, gd_Length is set to the size needed, here above the 4 given.
    EXPECT_GT(tiny.gd_Length, 4u);
    // 9 is not a kind of generic data.
    EXPECT_EQ(XQGetGenericData(9, 0, &gd), XQ_RC_BAD_PARAM);
    // Stopped again so that later tests find the service not running.
    EXPECT_EQ(XQStopService(100), 0);
}

} // namespace

TEST_F(Engine, SignaturesAcrossReadAndChunkBoundariesAreFoundWhateverTheReadSize)
{
    // Past the 64 KiB head every read boundary is a chunk boundary too.
    const std::string sig = "EICAR-STANDARD-TEST";
    std::vector<std::string> contents;
    // Signatures straddling the 64 KiB head, ending just past it, straddling the next 64 KiB mark
    // and lying well past both, each with 5000 bytes after.
    for (size_t at : {size_t(65536 - 7), size_t(65536 - 1), size_t(131072 - 10), size_t(200000)}) {
        std::string c(at + 5000, 'x');
        c.replace(at, sig.size(), sig);
        contents.push_back(c);
    }
    std::string bigm(70000, 'y');
    bigm.replace(65530, sig.size(), sig);
    // A member larger than 64 KiB with its signature across its own 64 KiB mark, placed behind a
    // 60000-byte member.
    contents.push_back(zt::make_tar({{"pad.bin", std::string(60000, 'p')}, {"m.bin", bigm}}));
    for (const std::string &c : contents) {
        // No limit, single bytes, 7 bytes (prime, so boundaries fall all over the signature) and
        // 4096.
        for (uint32_t max_read : {0u, 1u, 7u, 4096u}) {
            Recorder rec;
            ASSERT_EQ(scan(master, c, rec, max_read), 0);
            int found = 0;
            // Statuses are summed over every report, so the tar counts its member's one hit and
            // the target's 0.
            for (const Event &e : rec.events) found += e.status;
            EXPECT_EQ(found, 1) << "size " << c.size() << " read " << max_read;
        }
    }
}

// The size a plug-in reports, short of its content: a file that grew after
// it was opened.
uint32_t g_reported = 0;
// Replaces cf_GetSize in a copied plug-in record; its size comes from g_reported, whatever the
// content holds.
int ReportedSize(int64_t, uint32_t *size)
{
    *size = g_reported;
    return 0;
}

TEST_F(Engine, AFileThatGrowsWhileScannedIsScannedToTheSizeItHadWhateverTheReadSize)
{
    std::string c(100000, 'x');
    // The signature starts 10 bytes past the reported 70000, so it lies beyond the size the scan
    // stops at.
    c.replace(70010, 19, "EICAR-STANDARD-TEST");
    g_reported = 70000;
    for (uint32_t max_read : {0u, 1u, 7u, 4096u}) {
        XQIOPlugIn *io = zenta_testio_mem_new(c.data(), c.size());
        zenta_testio_mem_set_max_read(io, max_read);
        // A copy of the record with only cf_GetSize swapped, so it reads the same content; it is
        // freed through the original.
        XQIOPlugIn shifted = *io;
        shifted.cf_GetSize = ReportedSize;
        Recorder rec;
        ASSERT_EQ(scan(master, &shifted, rec), 0);
        ASSERT_EQ(rec.events.size(), 1u);
        // Nothing past the reported size is scanned, at every read size.
        EXPECT_EQ(rec.events[0].status, 0) << "read " << max_read;
        zenta_testio_mem_free(io);
    }
}

// A plug-in that claims more bytes than it was asked for has not said what
// the content is, and with no size to stop at it would never say the end:
// the scan fails with an I/O error at once instead of reading on to the 4 GiB
// a plug-in position can address.
TEST_F(Engine, APluginThatClaimsMoreThanAskedFailsTheScan)
{
    const std::string c = "some content";
    // A size of 0 means none is known.
    g_reported = 0;   // no size known: the reads alone say where the end is
    for (uint32_t max_read : {0u, 7u}) {
        XQIOPlugIn *io = zenta_testio_mem_new(c.data(), c.size());
        zenta_testio_mem_set_max_read(io, max_read);
        // Each read reports 3 bytes more than it was asked for.
        zenta_testio_mem_set_read_excess(io, 3);
        XQIOPlugIn unsized = *io;
        unsized.cf_GetSize = ReportedSize;
        Recorder rec;
        EXPECT_EQ(scan(master, &unsized, rec), XQ_RC_IO) << "read " << max_read;
        // At most four reads: the scan stops as soon as a read reports more than it asked for.
        EXPECT_LE(zenta_testio_mem_calls(io, ZENTA_IO_READ), 4u) << "read " << max_read;
        zenta_testio_mem_free(io);
    }
}
