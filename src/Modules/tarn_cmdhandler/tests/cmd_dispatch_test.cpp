// The command dispatch table and the handlers, against the dispatcher
// stand-in, one recorder per outside module and the fake scan module, all
// loaded through the module manager.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <wx/log.h>

#include "cmd_test_util.h"
#include "recorder_control.h"
#include "tarn_event_dispatch.h"
#include "tarn_test/events.h"
#include "tarn_test/files.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/wait.h"

namespace {

// Each value is both the module id a recorder is loaded under in Modules::SetUp and the src or dst
// the tests expect on the events that recorder records, so changing one changes every expectation
// written with it.
constexpr uint32_t kOds = 0x00232000, kRts = 0x00319000, kRtsTopN = 0x00332000, kAppCtl = 0x00525800,
                   kRecommend = 0x0054B000, kSap = 0x00564000, kSensor = 0x0057D000, kIntegrity = 0x00596000,
                   kHang = 0x00600400, kActivation = 0x00732000, kScanSync = 0x00500400;
constexpr uint32_t kSelf = 0x00132000, kDaemon = 0x00100400, kDispatcher = 0x00119000;

// Each pair gives a recorder's library name and its module id: "ods" becomes
// libtarn_recorder_ods.so in LibFiles and is loaded as kOds, and the fixture resets and drains
// every recorder listed here.
const std::vector<std::pair<std::string, uint32_t>> kRecorders = {
    {"ods", kOds},         {"rtscan", kRts},   {"rtstopn", kRtsTopN},     {"appctl", kAppCtl},
    {"recommend", kRecommend}, {"sap", kSap},  {"sensor", kSensor},       {"integrity", kIntegrity},
    {"hangtest", kHang},   {"activation", kActivation}, {"scansync", kScanSync}};

std::vector<std::string> LibFiles()
{
    std::vector<std::string> files = {"libtarn_dispatcher.so", "libtarn_fakescan.so"};
    for (const auto &r : kRecorders)
        files.push_back("libtarn_recorder_" + r.first + ".so");
    return files;
}

// Built during static initialisation, before any environment or test runs, so that Modules::SetUp
// and the quarantine test can both use its work folder.
modtest::ModuleRoot g_root(LibFiles());

// The modules stay loaded for the whole program; the work folder is the
// root's, so "../guests" is the root's guest folder.
class Modules : public ::testing::Environment {
public:
    // The work folder is set first, so relative paths such as the "../guests/..." lines the fake
    // scan module logs resolve against the root; a failed ASSERT here returns early and leaves the
    // modules unloaded.
    void SetUp() override
    {
        std::filesystem::current_path(g_root.Work());
        ASSERT_NE(nullptr, init_tarn_ctx());
        // Each Mod holds a feature, a library, a module id and an option string; the fake scan
        // module's entries q1 and q2, silent id qsilent and failing id qfail with code -77 are
        // exactly what QuarantineAgainstTheScanModule expects for restores of 0, -1 and -77.
        std::vector<cmdtest::Mod> mods = {
            {"CORE", "libtarn_dispatcher.so", kDispatcher, ""},
            {"CORE", "libtarn_fakescan.so", 0x0047D000, "entries=q1:q2,silent=qsilent,fail_id=qfail,fail_code=-77"}};
        /* The scan-sync recorder has a feature of its own so that a test can
         * switch it off. */
        for (const auto &r : kRecorders)
            mods.push_back({r.second == kScanSync ? "SYNC" : "CORE", "libtarn_recorder_" + r.first + ".so", r.second,
                            r.second == kOds ? "subscribe=0x119009:0x11900A:0x11900B:0x11900F:0x119011" : ""});
        // The ODS recorder subscribes to the five dispatcher event ids the tests expect it to see:
        // 0x119009 (code 7), 0x11900A (code 11), 0x11900B (code 13), 0x11900F (code 9) and
        // 0x119011 (code 23).
        ASSERT_TRUE(cmdtest::LoadModules(mods));
    }
    // Runs once after every test, because the environment spans the whole program, not each test.
    void TearDown() override { cmdtest::UnloadModules(); }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Modules);

using cmdtest::Out;
using cmdtest::RunCmd;

// Appends the terminating NUL so a payload compare covers it: "vm-7" becomes 5 bytes, the
// payload_size the table expects for codes 11, 12, 13 and 14.
std::string VmText(const std::string &vm)
{
    return vm + std::string(1, '\0');
}

// Lays out the 64-byte scan request the table expects: the guest id from offset 0 (it must stay
// under 48 bytes or the profile overwrites it), the profile at 48 and the scan kind at 52, both in
// host byte order; ScanRequest("vm-7", 3, 2) is the payload of code 3.
std::string ScanRequest(const std::string &vm, uint32_t profile, uint32_t scan)
{
    std::string r(64, '\0');
    memcpy(r.data(), vm.data(), vm.size());
    memcpy(r.data() + 48, &profile, 4);
    memcpy(r.data() + 52, &scan, 4);
    return r;
}

// Fills size bytes with a repeating a..z pattern, then writes the 4-byte length over it at
// length_offset; Record(80, 56, 70) is an 80-byte answer whose reply must be its first 70 bytes.
std::string Record(size_t size, size_t length_offset, uint32_t length)
{
    std::string r(size, '\0');
    for (size_t i = 0; i < size; ++i)
        r[i] = static_cast<char>('a' + i % 26);
    memcpy(r.data() + length_offset, &length, 4);
    return r;
}

class DispatchTest : public ::testing::Test {
protected:
    // Clears the stop flag so a test that set it (directly or through code 33) cannot refuse the
    // next test's commands, resets every recorder and empties the main queue, so later
    // DrainMainQueue calls see only this test's events.
    void SetUp() override
    {
        cmd_handler_set_stop(0);
        for (const auto &r : kRecorders)
            recorder::Reset(r.second);
        DrainMainQueue();
    }
    /* Asynchronous sends (codes 8, 33) are still delivered on a pool thread,
     * which logs: the log capture must outlive them. */
    void TearDown() override
    {
        // EXPECT rather than ASSERT, so the fixture is still torn down when events are left
        // pending.
        EXPECT_TRUE(tarn_test::WaitForNoPendingEvents());
    }
    // Pops until the queue gives back null; only the first pop waits, for wait_ms * 1000 (50 ms
    // becomes 50000), and once one event is taken the rest are collected without waiting; the
    // caller owns the returned events and must Release them.
    static std::vector<tarn_event_t *> DrainMainQueue(int wait_ms = 0)
    {
        std::vector<tarn_event_t *> out;
        while (tarn_event_t *ev = tarn_event_main_queue_pop(get_tarn_ctx(), out.empty() ? wait_ms * 1000ull : 0))
            out.push_back(ev);
        return out;
    }
    // Drops each event's reference and empties the vector so the same variable can hold the next
    // drain.
    static void Release(std::vector<tarn_event_t *> &evs)
    {
        for (tarn_event_t *ev : evs)
            tarn_event_release(ev);
        evs.clear();
    }
    // Captures log output for the whole test; tests check it with Contains and print it with All
    // on failure.
    tarn_test::LogCapture log;
};

// A 4-byte guest id, so VmText(kVm) is 5 bytes and it fits before offset 48 in the fixed-size
// records.
const std::string kVm = "vm-7";

TEST_F(DispatchTest, EveryEventCommandOfTheTable)
{
    const std::string inv(QOAM_AC_INVENTORY_RECORD_SIZE, 'i');
    // One row per command: kind and answer set what the addressed recorder replies to event_id,
    // module 0 means the command must be refused with no event to any recorder, and payload is
    // compared only over its own length, so an empty payload checks just payload_size.
    struct Row {
        const char *what;
        int32_t code;
        std::string body;
        recorder_answer_kind kind; /* how the addressed recorder answers */
        std::string answer;
        uint32_t module; /* recorder that must see the event; 0: none is sent */
        uint32_t event_id, src, dst;
        std::string payload; /* compared over its length */
        uint64_t payload_size;
        int result;
        // text and bin are the expected reply parts and extra is what the recorder keeps besides
        // the payload, such as the request text code 18 passes by pointer.
        std::string text = {}, bin = {}, extra = {};
    };
    const int32_t i0 = 0, i12 = 12, im3 = -3, i4 = 4, i2 = 2, i9 = 9;
    // The integer answers and bodies as cmdtest::Le encodes them; IM3 (-3) shows where a
    // recorder's negative answer is passed through (codes 6 and 16) and where the command still
    // answers 0 (codes 9, 13, 20, 35, 38, 39).
    const std::string I0 = cmdtest::Le(i0), I12 = cmdtest::Le(i12), IM3 = cmdtest::Le(im3), I4 = cmdtest::Le(i4),
                      I2 = cmdtest::Le(i2), I9 = cmdtest::Le(i9);
    // uint32 bodies for codes 20, 41 and 21; code 21's expected payload carries only 0xFF, the low
    // byte of 0x1FF.
    const std::string U1 = cmdtest::Le(uint32_t{1}), U1FF = cmdtest::Le(uint32_t{0x1FF});
    // Expected payload of code 21: 49 bytes, the guest id from offset 0 and 0xFF in the last byte.
    std::string activation(49, '\0');
    memcpy(activation.data(), kVm.data(), kVm.size());
    activation[48] = '\xFF';
    // Expected payload of code 6: 52 bytes with the guest id and 2 at offset 48.
    std::string cancel(52, '\0');
    memcpy(cancel.data(), kVm.data(), kVm.size());
    cancel[48] = 2;
    // Expected payload of code 18 holds the guest id and 570 at offset 48; the rows give
    // payload_size 64 but compare only these 52 bytes.
    std::string recommendation(52, '\0');
    memcpy(recommendation.data(), kVm.data(), kVm.size());
    int32_t t570 = 570;
    memcpy(recommendation.data() + 48, &t570, 4);
    // The last value is 2^64 - 1, which a double cannot hold exactly, so code 48's JSON shows
    // whether the numbers are written without going through floating point.
    uint64_t sap[6] = {1, 2, 3, 4, 5, 18446744073709551615ull};
    const std::string SAP = cmdtest::Bytes(sap, sizeof(sap));
    // Short names so each row fits the table.
    const auto N = RECORDER_ANSWER_NONE, B = RECORDER_ANSWER_BYTES, U = RECORDER_ANSWER_UNSIZED;

    // Row results show the rules per group: scan codes answer the recorder's int or 0 when it
    // gives none or fewer than 4 bytes, generic codes (24, 26, 34, 42, 44) answer -1 without an
    // answer, commands whose body must be present or sized are refused with -1 and no event, and
    // binary replies are cut at a length field inside the answer, bounded by the answer's size
    // (Record(100, 52, 500) yields all 100 bytes).
    const Row rows[] = {
        // scans: int result, 0 without one
        {"3 scheduled scan", 3, "", B, I12, kOds, 0x232001, kSelf, kOds, ScanRequest(kVm, 3, 2), 64, 12},
        {"3 no answer", 3, "", N, "", kOds, 0x232001, kSelf, kOds, ScanRequest(kVm, 3, 2), 64, 0},
        {"3 answer shorter than an int", 3, "", B, "\x05\x05", kOds, 0x232001, kSelf, kOds, "", 64, 0},
        {"4 manual scan", 4, "", B, I0, kOds, 0x232001, kSelf, kOds, ScanRequest(kVm, 2, 2), 64, 0},
        {"15 IM baseline", 15, "", N, "", kOds, 0x232001, kSelf, kOds, ScanRequest(kVm, 4, 3), 64, 0},
        {"16 IM incremental", 16, "", B, IM3, kOds, 0x232001, kSelf, kOds, ScanRequest(kVm, 5, 3), 64, -3},
        {"6 cancel", 6, "", B, IM3, kOds, 0x232002, kSelf, kOds, cancel, 52, -3},
        {"6 cancel, no answer", 6, "", N, "", kOds, 0x232002, kSelf, kOds, cancel, 52, 0},
        // through the dispatcher (the ODS recorder subscribed)
        {"9 pattern update", 9, "", B, IM3, kOds, 0x11900F, kDaemon, kDispatcher, "", 0, 0},
        {"11 delete vm", 11, "", N, "", kOds, 0x11900A, kDaemon, kDispatcher, VmText(kVm), 5, 0},
        {"13 vmotion save", 13, "", B, IM3, kOds, 0x11900B, kDaemon, kDispatcher, VmText(kVm), 5, 0},
        {"23 schedule check", 23, "", B, IM3, kOds, 0x119011, kSelf, kDispatcher, "", 0, 0},
        // vm_id copies with result 0
        {"12 stop vm", 12, "", B, I9, kOds, 0x0FFFFC06, kDaemon, kOds, VmText(kVm), 5, 0},
        {"14 vmotion restore", 14, "", B, I9, kRts, 0x0FFFFC03, kDaemon, kRts, VmText(kVm), 5, 0},
        // integer bodies
        {"20 sapscan ability", 20, U1, B, IM3, kSap, 0x564002, kSelf, kSap, U1, 4, 0},
        {"20 without a body", 20, "", N, "", 0, 0, 0, 0, "", 0, -1},
        {"20 body of 2 bytes", 20, "\x01\x00", N, "", 0, 0, 0, 0, "", 0, -1},
        {"41 self protection", 41, U1, B, IM3, kRtsTopN, 0x33200F, kSelf, kRtsTopN, U1, 4, 0},
        {"21 activation", 21, U1FF, B, I4, kActivation, 0x0FFFFC0F, kSelf, kActivation, activation, 49, 4},
        {"21 activation, no answer", 21, U1FF, N, "", kActivation, 0x0FFFFC0F, kSelf, kActivation, activation, 49, 0},
        {"21 without a body", 21, "", N, "", 0, 0, 0, 0, "", 0, -1},
        // application control and integrity monitoring: generic rows give -1 without a result
        {"24 build inventory", 24, inv, B, I2, kAppCtl, 0x525801, kSelf, kAppCtl, inv, 1540, 2},
        {"24 no answer", 24, inv, N, "", kAppCtl, 0x525801, kSelf, kAppCtl, inv, 1540, -1},
        {"24 short record refused", 24, "short", N, "", 0, 0, 0, 0, "", 0, -1},
        {"26 rulesets", 26, "rules", B, I0, kAppCtl, 0x525802, kSelf, kAppCtl, "rules", 5, 0},
        {"26 no answer", 26, "rules", N, "", kAppCtl, 0x525802, kSelf, kAppCtl, "rules", 5, -1},
        {"27 config", 27, "cfg", B, I4, kAppCtl, 0x525803, kSelf, kAppCtl, "cfg", 3, 4},
        {"34 rtim config", 34, "rt", B, I2, kIntegrity, 0x596001, kSelf, kIntegrity, "rt", 2, 2},
        {"34 no answer", 34, "rt", N, "", kIntegrity, 0x596001, kSelf, kIntegrity, "rt", 2, -1},
        {"34 without a body", 34, "", N, "", 0, 0, 0, 0, "", 0, -1},
        {"42 build baseline", 42, "ignored", B, I0, kIntegrity, 0x596002, kSelf, kIntegrity, "", 0, 0},
        {"42 no answer", 42, "", N, "", kIntegrity, 0x596002, kSelf, kIntegrity, "", 0, -1},
        {"43 scan for changes", 43, "", B, I9, kIntegrity, 0x596003, kSelf, kIntegrity, "", 0, 9},
        {"44 ruleset", 44, "set", N, "", kIntegrity, 0x596004, kSelf, kIntegrity, "set", 3, -1},
        {"46 migrate", 46, "mig", B, I0, kIntegrity, 0x596006, kSelf, kIntegrity, "mig", 3, 0},
        {"35 xdr config", 35, "xdr", B, IM3, kSensor, 0x57D004, kSelf, kSensor, "xdr", 3, 0},
        {"39 hang test", 39, "", B, IM3, kHang, 0x600401, kDaemon, kHang, "", 0, 0},
        // top-N paths: the body as text
        {"37 busy process", 37, "out.txt", N, "", kRtsTopN, 0x33200A, kSelf, kRtsTopN, VmText("out.txt"), 8, 0},
        {"38 dir path", 38, "dirs.txt", B, IM3, kRtsTopN, 0x33200B, kSelf, kRtsTopN, VmText("dirs.txt"), 9, 0},
        {"38 without a body", 38, "", N, "", 0, 0, 0, 0, "", 0, -1},
        // sensor: the body NUL-terminated, size set; the answer is the reply text
        {"31 indicator", 31, "q1", B, "ind", kSensor, 0x57D001, kSelf, kSensor, VmText("q1"), 3, 0, "ind"},
        {"32 activity", 32, "q2", B, std::string("act\0junk", 8), kSensor, 0x57D002, kSelf, kSensor, VmText("q2"), 3, 0, "act"},
        {"32 invalid UTF-8 answer", 32, "q", B, "\xff\xfe", kSensor, 0x57D002, kSelf, kSensor, VmText("q"), 2, 0, ""},
        {"40 command", 40, "cmd", B, "done", kSensor, 0x57D005, kSelf, kSensor, VmText("cmd"), 4, 0, "done"},
        {"40 no answer", 40, "cmd", N, "", kSensor, 0x57D005, kSelf, kSensor, VmText("cmd"), 4, 0, ""},
        {"40 without a body", 40, "", N, "", 0, 0, 0, 0, "", 0, -1},
        // binary replies
        {"25 inventory text with its NUL", 25, "get", B, std::string("inventory\0junk", 14), kAppCtl, 0x525805, kSelf,
         kAppCtl, "get", 3, 0, "", std::string("inventory\0", 10)},
        {"25 text without a NUL is bounded", 25, "get", B, "abc", kAppCtl, 0x525805, kSelf, kAppCtl, "get", 3, 0, "",
         std::string("abc\0", 4)},
        {"25 no answer", 25, "get", N, "", kAppCtl, 0x525805, kSelf, kAppCtl, "get", 3, 0},
        {"47 baseline", 47, "b", B, std::string("base\0", 5), kIntegrity, 0x596007, kSelf, kIntegrity, "b", 1, 0, "",
         std::string("base\0", 5)},
        {"28 ac status record", 28, "st", B, Record(80, 56, 70), kAppCtl, 0x525804, kSelf, kAppCtl, "st", 2, 0, "",
         Record(80, 56, 70).substr(0, 70)},
        {"30 running process record", 30, "p", B, Record(20, 8, 12), kAppCtl, 0x525807, kSelf, kAppCtl, "p", 1, 0,
         "", Record(20, 8, 12).substr(0, 12)},
        {"45 im status, length 200", 45, "s", B, Record(300, 52, 200), kIntegrity, 0x596005, kSelf, kIntegrity, "s",
         1, 0, "", Record(300, 52, 200).substr(0, 200)},
        {"45 length beyond the result is clamped", 45, "s", B, Record(100, 52, 500), kIntegrity, 0x596005, kSelf,
         kIntegrity, "s", 1, 0, "", Record(100, 52, 500)},
        {"45 result too short for its length field", 45, "s", B, Record(40, 0, 40), kIntegrity, 0x596005, kSelf,
         kIntegrity, "s", 1, 0},
        {"29 ac metrics copy", 29, "", B, "0123456789", kAppCtl, 0x525806, kSelf, kAppCtl, "", 0, 0, "",
         "0123456789"},
        // SAP status: six u64 as exact JSON numbers
        {"48 sap status", 48, "", B, SAP, kSap, 0x564004, kSelf, kSap, "", 0, 0,
         "{\"session\":1,\"sessionRejected\":2,\"sessionTotal\":3,\"sessionLastTime\":4,\"scanTotal\":5,"
         "\"scanLastTime\":18446744073709551615}"},
        {"48 short answer", 48, "", B, SAP.substr(0, 40), kSap, 0x564004, kSelf, kSap, "", 0, -1},
        {"48 no answer", 48, "", N, "", kSap, 0x564004, kSelf, kSap, "", 0, -1},
        // recommendation scan: the request text goes by pointer
        {"18 recommendation, unsized text", 18, "scan this", U, std::string("verdict\0x", 9), kRecommend, 0x54B001,
         kDaemon, kRecommend, recommendation, 64, 0, "verdict", "", "scan this"},
        {"18 sized answer", 18, "r", B, "ok", kRecommend, 0x54B001, kDaemon, kRecommend, recommendation, 64, 0, "ok",
         "", "r"},
        {"18 invalid UTF-8 answer", 18, "r", B, "\xc3", kRecommend, 0x54B001, kDaemon, kRecommend, recommendation,
         64, 0, "", "", "r"},
        {"18 no answer", 18, "", N, "", kRecommend, 0x54B001, kDaemon, kRecommend, recommendation, 64, 0, "", "", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Only rows that expect an event and an answer program the recorder; the rest leave it
        // with no answer.
        if (r.module && r.kind != N)
            recorder::SetAnswer(r.module, r.event_id, r.kind, r.answer);
        Out o = RunCmd(r.code, kVm, r.body);
        EXPECT_EQ(r.result, o.result);
        EXPECT_EQ(r.text, o.text);
        EXPECT_EQ(r.bin, o.bin);
        // A refused command must reach no recorder at all, not just the addressed one.
        if (!r.module) {
            for (const auto &rec : kRecorders)
                EXPECT_TRUE(recorder::Take(rec.second).empty()) << "no event for a refused command";
            continue;
        }
        std::vector<recorder::Record> recs = recorder::Take(r.module);
        // Exactly one event per command; a second would mean the handler sent twice.
        ASSERT_EQ(1u, recs.size());
        const recorder::Record &e = recs[0];
        // Compared as hex text so a failure prints readable ids.
        EXPECT_EQ(cmdtest::Hex(r.event_id), cmdtest::Hex(e.event_id));
        EXPECT_EQ(cmdtest::Hex(r.src), cmdtest::Hex(e.src));
        EXPECT_EQ(cmdtest::Hex(r.dst), cmdtest::Hex(e.dst));
        // Every command in this table sends its event synchronously.
        EXPECT_EQ(1u, e.sync);
        EXPECT_EQ(r.payload_size, e.payload_size);
        EXPECT_EQ(r.payload, e.payload.substr(0, r.payload.size()));
        EXPECT_EQ(r.extra, e.extra);
        // Clears the answer set for this row, so a following row for the same event with kind N
        // (such as "3 no answer" after "3 scheduled scan") sees no leftover answer.
        recorder::Reset(r.module);
    }
}

TEST_F(DispatchTest, EveryCodeIsRefusedAfterStop)
{
    // With the gate closed, every code from 1 to QOAM_CMD_LAST must answer -1 with empty text and
    // binary parts.
    cmd_handler_set_stop(1);
    for (int32_t code = 1; code <= QOAM_CMD_LAST; ++code) {
        SCOPED_TRACE(code);
        // The scan-sync command answers 0 and reports the refusal in its text (errorCode 247 in
        // ScanSyncReports).
        if (code == QOAM_CMD_SCAN_SYNC_MANUAL)
            continue; /* answers the refusal inside its report */
        Out o = RunCmd(code, kVm, "abcd");
        EXPECT_EQ(-1, o.result);
        EXPECT_TRUE(o.text.empty());
        EXPECT_TRUE(o.bin.empty());
    }
    for (const auto &rec : kRecorders)
        EXPECT_TRUE(recorder::Take(rec.second).empty());
    // Waits 50 ms for anything a refused asynchronous command (8 or 33) might still have queued.
    std::vector<tarn_event_t *> q = DrainMainQueue(50);
    EXPECT_TRUE(q.empty());
    Release(q);
    EXPECT_TRUE(log.Contains("cmd_handler - Ingore am_quarantine_file_restore() since TARN is not at ready state"));
    tarn_notification_list *list = tarn_notification_list_new();
    // The notification API refuses with -1 as well while the gate is closed.
    EXPECT_EQ(-1, qoam_get_notifications(kVm.c_str(), list));
    tarn_notification_list_free(list);
}

// Packs mode, file count and result into the record the scan-sync recorder reads to decide its
// reply.
std::string SyncAnswer(recorder_scansync_mode mode, uint32_t files = 0, int32_t result = 0)
{
    recorder_scansync_answer a = {static_cast<uint32_t>(mode), files, result};
    return cmdtest::Bytes(&a, sizeof(a));
}

// Once parsed, a scan-sync request holds only its body and its path list
// while the scan runs: with a 1 MiB budget, a 16 KiB request of short paths
// (charged 768 KiB for its parse) lets a request of 300 KiB through before
// its scan ends.
TEST_F(DispatchTest, ScanSyncHoldsOnlyItsPathsWhileItScans)
{
    // Makes sure the scan-sync recorder's feature is active, so the recorder is started when this
    // test runs.
    ASSERT_TRUE(ModuleMgr::GetInstance()->ReactToActiveFeatures({"CORE", "SYNC"}));
    cmd_handler_options opts;
    opts.mem_budget_mb = 1;
    cmdtest::Server server(opts);
    ASSERT_TRUE(server.Ready());
    // The recorder answers with a result and no response, so the scan reports 0 files once it
    // ends.
    recorder::SetAnswer(kScanSync, 0x500401, RECORDER_ANSWER_SCAN_SYNC, SyncAnswer(RECORDER_SCANSYNC_NO_RESPONSE),
                        8000);
    // Repeats "\"a\"," until the body reaches 16376 bytes, then closes the list, so the request
    // ends just under 16 KiB of short paths.
    std::string body = "{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":3,\"fileLists\":[";
    while (body.size() < 16 * 1024 - 8)
        body += "\"a\",";
    body += "\"a\"]}";
    amcmd::Client scan;
    ASSERT_TRUE(scan.Connect(server.Path()));
    scan.SetTimeoutMs(30000);
    QoAmRqHdr h = cmdtest::Header(5, 1, static_cast<uint32_t>(body.size()));
    // Sent raw, without reading the reply, so the scan's connection stays open while the other
    // request runs.
    ASSERT_TRUE(scan.SendRaw(&h, sizeof(h)) && scan.SendRaw(body.data(), body.size()));
    // The recorder holding an event means the body has been parsed and the scan has started.
    ASSERT_TRUE(tarn_test::WaitFor([] { return !recorder::Take(kScanSync).empty(); })) << "the scan runs" << log.All();

    amcmd::Client other;
    ASSERT_TRUE(other.Connect(server.Path()));
    other.SetTimeoutMs(30000);
    amcmd::Reply r;
    // While the scan runs, a 768 KiB parse charge plus this 300 KiB would be 1068 KiB, over the
    // 1024 KiB budget, so this request is served before the scan ends only if the parse charge was
    // given back.
    ASSERT_TRUE(other.Request(17, kVm, std::string(150 * 1024, 'q'), r)); // charged 300 KiB
    struct pollfd p = {scan.Fd(), POLLIN, 0};
    // A zero-timeout poll: nothing readable on the scan connection proves the second request was
    // answered while the scan was still running.
    EXPECT_EQ(0, poll(&p, 1, 0)) << "answered before the scan ended";
    // No wait on the budget was logged for the second request.
    EXPECT_FALSE(log.Contains("waits for")) << log.All();
    ASSERT_TRUE(scan.ReadReply(r));
    EXPECT_EQ(0, r.result);
    EXPECT_NE(std::string::npos, r.body.find("\"numOfFileScanned\":0")) << r.body;
}

// Every row answers 0, with the outcome in the report text: errorCode 247 for a closed gate, 254
// for an unparsable request, 251 when the module is stopped, 255 for a missing or short result,
// otherwise the recorder's result.
TEST_F(DispatchTest, ScanSyncReports)
{
    const std::string request = R"({"batchID":"b-7","traceID":"t-7","action":3,"fileLists":["/d/one","/d/two"]})";
    const std::string head = R"({"errorCode":%d,"batchID":"b-7","traceID":"t-7",)";
    // Puts the code into the head that carries batchID and traceID and appends the rest of the
    // report.
    auto with = [&head](int code, const std::string &rest) {
        std::string h = head;
        h.replace(h.find("%d"), 2, std::to_string(code));
        return h + rest;
    };
    const std::string none = R"("numOfFileScanned":0,"numOfFileInfected":0,"infectedFiles":[]})";
    const std::string bare = R"({"errorCode":%d,"numOfFileScanned":0,"numOfFileInfected":0,"infectedFiles":[]})";
    // The report without batchID and traceID, which only the closed gate gives.
    auto bare_with = [&bare](int code) {
        std::string b = bare;
        b.replace(b.find("%d"), 2, std::to_string(code));
        return b;
    };
    /* A request that failed to parse is still the handler's: its (empty) keys are reported. */
    const std::string unparsed =
        R"({"errorCode":254,"batchID":"","traceID":"","numOfFileScanned":0,"numOfFileInfected":0,"infectedFiles":[]})";
    enum Setup { Ready, Stopping, NotStarted };
    struct Row {
        const char *what;
        Setup setup;
        std::string body;
        std::string answer; /* empty: the recorder is not told to answer */
        std::string report;
        // Whether the scan-sync recorder must receive an event for this row.
        bool sent;
    } rows[] = {
        {"gate refused", Stopping, request, "", bare_with(247), false},
        {"not JSON", Ready, "{not json", "", unparsed, false},
        {"missing key", Ready, R"({"batchID":"b","action":1,"fileLists":[]})", "", unparsed, false},
        {"wrong type", Ready, R"({"batchID":"b","traceID":"t","action":"1","fileLists":[]})", "", unparsed, false},
        {"action out of range", Ready, R"({"batchID":"b","traceID":"t","action":1e400,"fileLists":[]})", "", unparsed,
         false},
        {"scanLargeFile out of range", Ready,
         R"({"batchID":"b","traceID":"t","action":1,"scanLargeFile":-1e300,"fileLists":[]})", "", unparsed, false},
        {"empty body", Ready, "", "", unparsed, false},
        {"module not started", NotStarted, request, "", with(251, none), false},
        {"no result", Ready, request, SyncAnswer(RECORDER_SCANSYNC_NO_RESULT), with(255, none), true},
        {"short result", Ready, request, SyncAnswer(RECORDER_SCANSYNC_SHORT), with(255, none), true},
        {"result without response", Ready, request, SyncAnswer(RECORDER_SCANSYNC_NO_RESPONSE, 0, 3), with(3, none),
         true},
        {"two infected files", Ready, request, SyncAnswer(RECORDER_SCANSYNC_FILES, 2),
         with(0, R"("numOfFileScanned":5,"numOfFileInfected":2,"infectedFiles":[)"
                 R"({"eventType":"am","event":{"path":"/d/one","virusName":"Marker.Test.0","virusMajorType":1,)"
                 R"("action":3,"quarantineID":"q0.qtn","errorCode":0}},)"
                 R"({"eventType":"am","event":{"path":"/d/two","virusName":"Marker.Test.1","virusMajorType":2,)"
                 R"("action":1,"quarantineID":"","errorCode":5}}]})"),
         true},
        /* Each byte that is not UTF-8 a U+FFFD; the entry and its id stay. */
        {"virus name not UTF-8", Ready, request, SyncAnswer(RECORDER_SCANSYNC_BAD_NAME),
         with(0, "\"numOfFileScanned\":4,\"numOfFileInfected\":1,\"infectedFiles\":["
                 "{\"eventType\":\"am\",\"event\":{\"path\":\"/d/one\",\"virusName\":\"Marker.\xef\xbf\xbd\xef\xbf\xbd\","
                 "\"virusMajorType\":1,\"action\":3,\"quarantineID\":\"q0.qtn\",\"errorCode\":0}}]}"),
         true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.setup == Stopping) {
            // Code 33 closes the gate, as DaemonCoreCommandsGoToTheMainLoopQueue shows.
            ASSERT_EQ(0, RunCmd(QOAM_CMD_STOP_PROCESS, kVm, "").result);
        }
        if (r.setup == NotStarted) {
            // With only CORE active the scan-sync recorder is stopped, giving errorCode 251.
            ASSERT_TRUE(ModuleMgr::GetInstance()->ReactToActiveFeatures({"CORE"}));
        }
        if (!r.answer.empty())
            recorder::SetAnswer(kScanSync, 0x500401, RECORDER_ANSWER_SCAN_SYNC, r.answer);
        Out o = RunCmd(QOAM_CMD_SCAN_SYNC_MANUAL, kVm, r.body);
        EXPECT_EQ(0, o.result);
        EXPECT_EQ(r.report, o.text);
        EXPECT_TRUE(o.bin.empty());
        if (r.setup == NotStarted) {
            // Turns the feature back on and checks the recorder restarted, so later rows reach it.
            ASSERT_TRUE(ModuleMgr::GetInstance()->ReactToActiveFeatures({"CORE", "SYNC"}));
            ASSERT_TRUE(ModuleMgr::GetInstance()->IsModuleStarted(kScanSync));
        }
        std::vector<recorder::Record> recs = recorder::Take(kScanSync);
        if (!r.sent) {
            EXPECT_TRUE(recs.empty());
        } else {
            ASSERT_EQ(1u, recs.size());
            EXPECT_EQ(cmdtest::Hex(0x500401), cmdtest::Hex(recs[0].event_id));
            EXPECT_EQ(cmdtest::Hex(kSelf), cmdtest::Hex(recs[0].src));
            EXPECT_EQ(1u, recs[0].sync);
            // The payload is a tarn_ods_sync_request and the extra part joins batch, trace and
            // each path with newlines.
            EXPECT_EQ(sizeof(tarn_ods_sync_request), recs[0].payload_size);
            EXPECT_EQ("b-7\nt-7\n/d/one\n/d/two", recs[0].extra);
        }
        recorder::Reset(kScanSync);
        if (r.setup == Stopping) {
            // 79 bytes is the length of bare_with(247), the refusal report.
            EXPECT_TRUE(log.Contains("return with response 79 bytes cause qo_am is going to shutdown"));
            // Reopens the gate and releases the exit event code 33 queued, so later rows start
            // clean.
            cmd_handler_set_stop(0);
            std::vector<tarn_event_t *> q = DrainMainQueue(1000); /* code 33's exit event */
            Release(q);
        }
    }
    // Written by the rows without a result and the rows whose request failed to parse.
    EXPECT_TRUE(log.Contains("convert_ods_sync_result is NULL"));
    EXPECT_TRUE(log.Contains("convert_ods_sync_request() failed"));
}

TEST_F(DispatchTest, ScanStatusDocument)
{
    struct Case {
        const char *what;
        bool answer;
        tarn_dispatch_scan_state_t state;
        const char *xml;
    } cases[] = {
        {"nobody answers: the presets", false, {},
         "<AmStatus scanning=\"false\" scanStatus=\"4\" scanType=\"2\" imScanStatus=\"4\" imScanType=\"0\" "
         "rcScanStatus=\"5\" sapAdapterOutOfDate=\"false\" driverOfflineReason=\"0\" driverFallback=\"false\"/>"},
        {"offline reason 2, status 9", true, {2, 9, 5, 7, 1, 1, 1, 2, 1},
         "<AmStatus scanning=\"true\" scanStatus=\"4\" scanType=\"1\" imScanStatus=\"4\" imScanType=\"1\" "
         "rcScanStatus=\"1\" sapAdapterOutOfDate=\"true\" driverOfflineReason=\"7\" driverFallback=\"true\"/>"},
        {"offline reason 10 and 11, other scan type", true, {7, 5, 4, 0, 6, 0, 0, 10, 0},
         "<AmStatus scanning=\"false\" scanStatus=\"5\" scanType=\"0\" imScanStatus=\"0\" imScanType=\"0\" "
         "rcScanStatus=\"4\" sapAdapterOutOfDate=\"false\" driverOfflineReason=\"15\" driverFallback=\"false\"/>"},
        {"offline reason above 10", true, {3, 0, 3, 0, 0, 0, 0, 11, 0}, "driverOfflineReason=\"1\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the previous case's answer, so the first case really gets none and shows the
        // presets.
        recorder::Reset(kOds);
        if (c.answer)
            recorder::SetAnswer(kOds, 0x119009, RECORDER_ANSWER_DISPATCH_DATA, cmdtest::Bytes(&c.state, sizeof(c.state)));
        Out o = RunCmd(7, kVm, "");
        EXPECT_EQ(0, o.result);
        // Found as a substring, so the last case checks only its one attribute.
        EXPECT_NE(std::string::npos, o.text.find(c.xml)) << o.text;
        std::vector<recorder::Record> recs = recorder::Take(kOds);
        ASSERT_EQ(1u, recs.size());
        EXPECT_EQ(0x119009u, recs[0].event_id);
        EXPECT_EQ(kSelf, recs[0].src);
        // Code 7 sends the guest id with its NUL to the ODS recorder.
        EXPECT_EQ(VmText(kVm), recs[0].payload);
    }
    EXPECT_TRUE(log.Contains("am_scan_get_status('vm-7') RCScan status was 1 converted 1"));
}

TEST_F(DispatchTest, ApplianceStatusDocument)
{
    // Code 10 needs neither a guest nor a body.
    Out o = RunCmd(10, "", "");
    EXPECT_EQ(0, o.result);
    EXPECT_EQ("<QovaStatus qoamModulesReady=\"true\"/>", o.text);
}

TEST_F(DispatchTest, DaemonCoreCommandsGoToTheMainLoopQueue)
{
    Out o = RunCmd(8, "", "");
    EXPECT_EQ(0, o.result);
    // Code 8 is queued for the main loop rather than sent to a recorder; up to 2 s are allowed for
    // it to arrive.
    std::vector<tarn_event_t *> q = DrainMainQueue(2000);
    ASSERT_EQ(1u, q.size());
    EXPECT_EQ(TARN_EVENT_DAEMON_RELOAD_MODULE, q[0]->event_id);
    EXPECT_EQ(kDaemon, q[0]->src_module_id);
    ASSERT_EQ(4u, q[0]->payload_size);
    // The payload is the id of the fake scan module loaded in SetUp.
    EXPECT_EQ(0x0047D000u, *static_cast<uint32_t *>(q[0]->payload));
    Release(q);

    o = RunCmd(33, "", "");
    EXPECT_EQ(0, o.result);
    q = DrainMainQueue(2000);
    ASSERT_EQ(1u, q.size());
    EXPECT_EQ(TARN_EVENT_DAEMON_EXIT, q[0]->event_id);
    EXPECT_EQ(kSelf, q[0]->src_module_id);
    Release(q);
    // Code 33 also closes the gate, which the fixture's next SetUp reopens.
    EXPECT_EQ(1, am_cmd_handler_stop);
    EXPECT_TRUE(log.Contains("[CmdHandler] Stop IPC channel, TARN is going to shutdown"));
    EXPECT_EQ(-1, RunCmd(10, "", "").result) << "every later command is refused";
}

TEST_F(DispatchTest, NotificationStore)
{
    const std::string vm = "vm-n";
    // A guest keeps at most 100 texts: after notes 0 to 100, note 0 is dropped and note 1 to note
    // 100 stay.
    for (int i = 0; i < 101; ++i)
        EXPECT_EQ(0, RunCmd(19, vm, "note " + std::to_string(i)).result);
    // note 50 is still stored, so resending it only logs a duplicate.
    EXPECT_EQ(0, RunCmd(19, vm, "note 50").result) << "a duplicate is not added";
    EXPECT_TRUE(log.Contains("vm[vm-n] notifications before:100 after:100 duplicate:1"));
    EXPECT_TRUE(log.Contains("vm[vm-n] notifications before:100 after:101 duplicate:0"));
    // A second guest, used below to show that deleting a guest drops its store.
    EXPECT_EQ(0, RunCmd(19, "other", "x").result);

    // The event hands the texts out, in order, in front of the caller's own.
    tarn_notification_list *list = tarn_notification_list_new();
    ASSERT_EQ(0, tarn_notification_list_append(list, "mine"));
    // The request is allocated with calloc and its vm_id with strdup, as the payload destructor
    // set below expects to free them.
    auto *rq = static_cast<get_notifications *>(calloc(1, sizeof(get_notifications)));
    rq->vm_id = strdup(vm.c_str());
    rq->list = list;
    tarn_event_t *ev = tarn_event_alloc(0);
    ev->dst_module_id = kSelf;
    ev->event_id = TARN_EVENT_CMDHANDLER_NOTIFICATIONS;
    ev->payload = rq;
    ev->payload_size = sizeof(*rq);
    ev->payload_destructor = [](void *p) { tarn_event_free_get_notifications(static_cast<get_notifications *>(p)); };
    // Delivered directly to the handler's receive function, not through the dispatcher.
    EXPECT_EQ(0, cmd_handler_module_receive_event(nullptr, ev, nullptr, nullptr));
    ASSERT_EQ(101u, list->count);
    EXPECT_STREQ("note 1", list->texts[0]) << "the oldest of 101 was dropped";
    EXPECT_STREQ("note 100", list->texts[99]);
    EXPECT_STREQ("mine", list->texts[100]);
    rq->list = nullptr; /* the list stays the caller's */
    tarn_event_release(ev);
    tarn_notification_list_free(list);

    list = tarn_notification_list_new();
    // Handing the texts out empties the store, so a second fetch returns nothing.
    EXPECT_EQ(0, qoam_get_notifications(vm.c_str(), list));
    EXPECT_EQ(0u, list->count) << "the store was emptied";
    // Deleting a guest drops its store.
    EXPECT_EQ(0, RunCmd(11, "other", "").result);
    EXPECT_EQ(0, qoam_get_notifications("other", list));
    EXPECT_EQ(0u, list->count);
    tarn_notification_list_free(list);
}

// Hands out and empties the guest's store, copying the texts into strings before the list is
// freed.
std::vector<std::string> TakeNotifications(const char *vm)
{
    tarn_notification_list *list = tarn_notification_list_new();
    EXPECT_EQ(0, qoam_get_notifications(vm, list));
    std::vector<std::string> out(list->texts, list->texts + list->count);
    tarn_notification_list_free(list);
    return out;
}

TEST_F(DispatchTest, NotificationStoreBounds)
{
    // Empties every guest's store so earlier tests do not count against the bounds.
    qoam_notifications_clear();
    // A live reference to the handler's options; the saved copy is written back at the end so
    // later tests see the usual bounds.
    cmd_handler_options &opt = cmd_handler_current_options();
    const cmd_handler_options saved = opt;
    opt.notify_max_bytes = 10;
    opt.notify_max_guests = 2;
    // Traced: g1 and g2 hold 4 bytes each (8 of 10), g3 is a third guest, g1's "ccc" would make 11
    // bytes, "cc" makes exactly 10, and the duplicate "aaaa" adds nothing.
    struct Step {
        const char *vm, *text;
        int result;
    } steps[] = {
        {"g1", "aaaa", 0}, {"g2", "bbbb", 0},
        {"g3", "c", -1},   /* one guest too many */
        {"g1", "ccc", -1}, /* past the byte bound */
        {"g1", "cc", 0},   /* exactly at it */
        {"g1", "aaaa", 0}, /* a duplicate adds nothing */
    };
    for (const Step &st : steps)
        EXPECT_EQ(st.result, RunCmd(19, st.vm, st.text).result) << st.vm << " " << st.text;
    EXPECT_TRUE(log.Contains("vm[g3] notification refused: 2 guests hold notifications, the limit"));
    EXPECT_TRUE(log.Contains("vm[g1] notification of 3 bytes refused: the store holds 8 of 10 bytes"));
    EXPECT_EQ((std::vector<std::string>{"aaaa", "cc"}), TakeNotifications("g1")) << "refusals left the store as it was";

    // Handing out and deleting a guest free its share.
    EXPECT_EQ(0, RunCmd(19, "g3", "c").result);
    EXPECT_EQ(-1, RunCmd(19, "g4", "dddd").result);
    EXPECT_EQ(0, RunCmd(11, "g2", "").result);
    EXPECT_EQ(0, RunCmd(19, "g4", "ddddddddd").result);
    EXPECT_EQ(-1, RunCmd(19, "g3", "ee").result);
    EXPECT_EQ((std::vector<std::string>{"c"}), TakeNotifications("g3"));
    EXPECT_EQ((std::vector<std::string>{"ddddddddd"}), TakeNotifications("g4"));
    opt = saved;
    // Code 11 also sends its event to the ODS recorder.
    recorder::Reset(kOds); /* code 11's event */
}

TEST_F(DispatchTest, QuarantineAgainstTheScanModule)
{
    // The root's guest folder, the one the fake scan module reaches as "../guests" from the work
    // folder.
    auto guests = std::filesystem::path(g_root.Work()).parent_path() / "guests";
    std::filesystem::create_directories(guests / "vm-q/quarantined");
    // The folder used when the guest id is empty, as in "delete for the host".
    std::filesystem::create_directories(guests / "0000-0000-0000/quarantined");
    tarn_test::WriteFile((guests / "vm-q/quarantined/d1").string(), "x");
    tarn_test::WriteFile((guests / "vm-q/quarantined/d2").string(), "x");
    tarn_test::WriteFile((guests / "0000-0000-0000/quarantined/h1").string(), "x");
    struct Case {
        const char *what;
        int32_t code;
        std::string vm, id;
        int result;
        const char *fake_line; /* what the scan module received; null: nothing */
    } cases[] = {
        {"restore a stored entry", 17, "vm-q", "q1", 0, "[FAKESCAN] restore [q1]"},
        {"restore it again: missing", 17, "vm-q", "q1", 404, "[FAKESCAN] restore [q1]"},
        {"restore failing", 17, "vm-q", "qfail", -77, "[FAKESCAN] restore [qfail]"},
        {"restore without an answer", 17, "vm-q", "qsilent", -1, "[FAKESCAN] restore [qsilent]"},
        {"restore of ..", 17, "vm-q", "..", -1, nullptr},
        {"restore of a/b", 17, "vm-q", "a/b", -1, nullptr},
        {"restore with vm ..", 17, "..", "q2", -1, nullptr},
        {"restore of an empty id", 17, "vm-q", "", -1, nullptr},
        /* The id as code 5 reports it: the same entry. */
        {"restore by the reported id", 17, "vm-q", "q2.qtn", 0, "[FAKESCAN] restore [q2]"},
        {"restore of only the suffix", 17, "vm-q", ".qtn", 404, "[FAKESCAN] restore [.qtn]"},
        {"delete a stored file", 49, "vm-q", "d1", 0, "[FAKESCAN] delete [../guests/vm-q/quarantined/d1]"},
        {"delete it again: missing", 49, "vm-q", "d1", 404, "[FAKESCAN] delete [../guests/vm-q/quarantined/d1]"},
        {"delete for the host", 49, "", "h1", 0, "[FAKESCAN] delete [../guests/0000-0000-0000/quarantined/h1]"},
        {"delete by the reported id", 49, "vm-q", "d2.qtn", 0, "[FAKESCAN] delete [../guests/vm-q/quarantined/d2]"},
        {"delete of a doubled suffix", 49, "vm-q", "d2.qtn.qtn", 404,
         "[FAKESCAN] delete [../guests/vm-q/quarantined/d2.qtn]"},
        {"delete without an answer", 49, "vm-q", "qsilent", -1, "[FAKESCAN] delete [../guests/vm-q/quarantined/qsilent]"},
        {"delete of .", 49, "vm-q", ".", -1, nullptr},
        {"delete with vm ../x", 49, "../x", "d1", -1, nullptr},
        {"delete with vm .", 49, ".", "d1", -1, nullptr},
        {"id with a NUL inside", 49, "vm-q", std::string("d1\0/../x", 8), -1, nullptr},
        {"delete path beyond 1024 bytes", 49, std::string(47, 'v'), std::string(1000, 'a'), -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case, so the check sees only that case's lines.
        log.Clear();
        EXPECT_EQ(c.result, RunCmd(c.code, c.vm, c.id).result);
        if (c.fake_line) {
            EXPECT_TRUE(log.Contains(c.fake_line)) << log.All();
        } else {
            EXPECT_FALSE(log.Contains("[FAKESCAN]")) << log.All();
        }
    }
    // Each stored file was deleted once by its successful case.
    EXPECT_FALSE(tarn_test::FileExists((guests / "vm-q/quarantined/d1").string()));
    EXPECT_FALSE(tarn_test::FileExists((guests / "vm-q/quarantined/d2").string()));
    EXPECT_FALSE(tarn_test::FileExists((guests / "0000-0000-0000/quarantined/h1").string()));
}

TEST_F(DispatchTest, TopScannedFilesAreWrittenByTheScanModule)
{
    std::string out = (std::filesystem::current_path() / "topn.txt").string();
    // The path is absolute in the work folder; the fake scan module writes one line of count and
    // path to it.
    EXPECT_EQ(0, RunCmd(36, kVm, out).result);
    EXPECT_EQ("1 /fake/most/scanned\n", tarn_test::ReadFile(out));
    // An empty body reaches the scan module as a null path of length 0, which it refuses.
    EXPECT_EQ(-1, RunCmd(36, kVm, "").result);
    EXPECT_TRUE(log.Contains("Invalid parameter: outputPath=(null), outputPathLen=0"));
}

TEST_F(DispatchTest, ScanModuleHandsOutAnEngineContext)
{
    // The guest is the sender's record (48-byte identifier first, payload size
    // 0): the module reads it in place and frees nothing.
    for (const char *vm : {"vm-ctx", ""}) {
        SCOPED_TRACE(vm);
        char guest[64];
        memset(guest, 'x', sizeof guest);
        // snprintf writes at most 47 characters and a NUL into the first 48 bytes; the rest stays
        // 'x', so the module must not read past the id.
        snprintf(guest, 48, "%s", vm);
        uint64_t handle = 0;
        tarn_event_t *ev = tarn_event_alloc(0);
        ev->dst_module_id = 0x0047D000;
        ev->src_module_id = 0x00419000;
        ev->event_id = TARN_EVENT_SCANENGINE_CLONE_XQC;
        ev->payload = guest;
        ev->payload_size = 0;
        ev->result = &handle;
        ev->result_size = 0;
        send_tarn_event_sync(ev);
        EXPECT_EQ(static_cast<void *>(guest), ev->payload) << "the payload stays the sender's";
        // A guest id yields a non-zero handle; the empty id yields none.
        EXPECT_EQ(*vm != '\0', handle != 0);
        // Both point at stack variables, so they are cleared before the release.
        ev->payload = nullptr;
        ev->result = nullptr;
        tarn_event_release(ev);
    }
}

TEST_F(DispatchTest, CommandsRunInParallelWhileTheGateCloses)
{
    // Answers for codes 4, 45 and 31, so each of them can succeed while the gate is open.
    recorder::SetAnswer(kOds, 0x232001, RECORDER_ANSWER_BYTES, cmdtest::Le(int32_t{0}));
    recorder::SetAnswer(kIntegrity, 0x596005, RECORDER_ANSWER_BYTES, Record(80, 52, 60));
    recorder::SetAnswer(kSensor, 0x57D001, RECORDER_ANSWER_BYTES, "ind");
    const bool wx_log_before = wxLog::IsEnabled();
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0}, answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; !done; ++i) {
                const std::string vm = "vm-p" + std::to_string(t);
                Out o;
                bool right;
                switch (i % 4) {
                case 0:
                    o = RunCmd(4, vm, "");
                    right = o.text.empty() && o.bin.empty();
                    break;
                case 1:
                    o = RunCmd(45, vm, "s");
                    // A refused command may answer anything but 0; one that succeeds must bring
                    // the first 60 bytes of the record.
                    right = o.result != 0 || o.bin == Record(80, 52, 60).substr(0, 60);
                    break;
                case 2:
                    o = RunCmd(31, vm, "q");
                    right = o.result != 0 || o.text == "ind";
                    break;
                default:
                    // i % 150 repeats texts, so duplicates and the 100-text bound are both hit
                    // while the gate moves.
                    o = RunCmd(19, vm, "n" + std::to_string(i % 150));
                    right = o.text.empty();
                    break;
                }
                // Whatever the gate's state, the result must be 0 or -1.
                right = right && (o.result == 0 || o.result == -1);
                (right ? answered : wrong)++;
            }
        });
    // Flips the gate every 5 ms, 20 times; k = 19 leaves it open.
    for (int k = 0; k < 20; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cmd_handler_set_stop(k % 2 == 0 ? 1 : 0);
    }
    done = true;
    for (auto &t : threads)
        t.join();
    cmd_handler_set_stop(0);
    EXPECT_EQ(0, wrong.load());
    EXPECT_GT(answered.load(), 0);
    // Commands switch wx logging off only while they run, also when they overlap.
    EXPECT_EQ(wx_log_before, wxLog::IsEnabled());
    // Discards what the recorders collected, so no later test sees it.
    for (const auto &r : kRecorders)
        recorder::Take(r.second);
}

TEST_F(DispatchTest, CommandsOfLaterPartsAnswerMinusOne)
{
    for (int32_t code : {1, 2}) {
        SCOPED_TRACE(code);
        // Codes 1 and 2 answer -1 with no text.
        Out o = RunCmd(code, kVm, "<x/>");
        EXPECT_EQ(-1, o.result);
        EXPECT_TRUE(o.text.empty());
    }
    EXPECT_EQ(-1, RunCmd(2, "..", "<x/>").result);
    // The guest id ".." is refused by name before the command runs.
    EXPECT_TRUE(log.Contains("am_set_vm_config refused vm_id '..'"));
}

} // namespace
