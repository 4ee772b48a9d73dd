// The engine's helpers: digests against OpenSSL, flags and failures, the
// caller's plug-in, the file type through the scan engine stand-in and the
// temporary context asked of the scan control module.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <string>

#include "metainv_helpers.h"
#include "metainv_test_util.h"
#include "tarn_test/files.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/temp_dir.h"
#include "zenta_testio.h"

using mitest::Digest;
using mitest::Hex;
using mitest::Query;

namespace {

// The three content digests. The path digest and the file type are asked for separately.
constexpr uint32_t kContent = METAINV_FLAG_SHA1 | METAINV_FLAG_SHA256 | METAINV_FLAG_MD5;

class Helpers : public ::testing::Test {
protected:
    void TearDown() override
    {
        tarn_fips_mode_on = 0;
        tarn_running_on_qova = 0;
        zenta_test_reset();
    }
    std::string File(const std::string &name, const std::string &data)
    {
        std::string p = dir_.str(name);
        tarn_test::WriteFile(p, data);
        return p;
    }
    tarn_test::TempDir dir_;
    tarn_test::LogCapture log;
};

TEST_F(Helpers, DigestsOfFilesEqualOpenSSLs)
{
    // Three full chunks plus 17 bytes, so the last read is partial. Together with "abc" and the
    // empty string, this covers a short read, several chunks and a file with no bytes.
    std::string big(3 * METAINV_HASH_CHUNK + 17, '\0');
    // Bytes vary with their position, so a chunk hashed out of order or twice changes every
    // digest.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 31 + 7);
    for (const std::string &data : {std::string("abc"), std::string(), big}) {
        SCOPED_TRACE(data.size());
        std::string path = File("f" + std::to_string(data.size()), data);
        Query q(path.c_str(), data.size(), kContent);
        EXPECT_EQ(0, HashHelper(&q.in, &q.out, &q.ud));
        EXPECT_EQ(kContent, q.out.result_flags);
        EXPECT_EQ(Digest("MD5", data), Hex(q.out.md5, 16));
        EXPECT_EQ(Digest("SHA1", data), Hex(q.out.sha1, 20));
        EXPECT_EQ(Digest("SHA256", data), Hex(q.out.sha256, 32));
    }
    // The helper logs the SHA-256 together with the target path.
    EXPECT_TRUE(log.Contains("SHA256: " + Digest("SHA256", "abc") + ", target="));
}

TEST_F(Helpers, PathDigestAloneStillReadsTheContentAndFipsDropsMd5)
{
    const std::string data = "path digest";
    std::string path = File("p", data);
    for (int fips : {0, 1}) {
        SCOPED_TRACE(fips);
        tarn_fips_mode_on = fips;
        Query q(path.c_str(), data.size(), METAINV_FLAG_PATH_SHA1);
        EXPECT_EQ(0, HashHelper(&q.in, &q.out, &q.ud));
        // Asking only for the path digest still reads the content. SHA-1 and SHA-256 come back
        // too, and MD5 only outside FIPS, where the MD5 field stays zero-filled.
        uint32_t want = METAINV_FLAG_PATH_SHA1 | METAINV_FLAG_SHA1 | METAINV_FLAG_SHA256;
        if (!fips)
            want |= METAINV_FLAG_MD5;
        EXPECT_EQ(want, q.out.result_flags);
        EXPECT_EQ(Digest("SHA1", path), Hex(q.out.path_sha1, 20));
        EXPECT_EQ(Digest("SHA256", data), Hex(q.out.sha256, 32));
        if (fips) {
            EXPECT_EQ(std::string(32, '0'), Hex(q.out.md5, 16));
        }
    }
}

TEST_F(Helpers, CallersPluginIsReadOnlyWhenNeededAndLeftAtZero)
{
    std::string data(2 * METAINV_HASH_CHUNK + 5, 'q');
    XQIOPlugIn *io = zenta_testio_mem_new(data.data(), data.size());
    Query q("/no/such/file", data.size(), METAINV_FLAG_SHA1);
    q.ud.io = io;

    // Already answered: nothing is read.
    q.out.result_flags = METAINV_FLAG_SHA1;
    EXPECT_EQ(0, HashHelper(&q.in, &q.out, &q.ud));
    EXPECT_EQ(0u, zenta_testio_mem_calls(io, ZENTA_IO_READ));

    // A read failing on the second chunk: 1, flags as on entry.
    q.out.result_flags = METAINV_FLAG_SIZE;
    // The data spans three chunks. One read succeeds, the second returns -6, and the helper
    // returns 1 with the entry flags restored.
    zenta_testio_mem_fail(io, ZENTA_IO_READ, -6, 1);
    EXPECT_EQ(1, HashHelper(&q.in, &q.out, &q.ud));
    EXPECT_EQ(METAINV_FLAG_SIZE, q.out.result_flags);
    EXPECT_EQ(2u, zenta_testio_mem_calls(io, ZENTA_IO_READ));
    EXPECT_TRUE(log.Contains("[HashValues] Read file content failed: rc=-6, file=/no/such/file"));
    // Clears the injected read failure before the seek case.
    zenta_testio_mem_fail(io, ZENTA_IO_READ, 0, 0);

    // Seek failure: 1 as well.
    zenta_testio_mem_fail(io, ZENTA_IO_SEEK, -6, 0);
    EXPECT_EQ(1, HashHelper(&q.in, &q.out, &q.ud));
    EXPECT_EQ(METAINV_FLAG_SIZE, q.out.result_flags);
    zenta_testio_mem_fail(io, ZENTA_IO_SEEK, 0, 0);
    zenta_testio_mem_free(io);

    // A caller's file plug-in stays open, positioned at 0.
    std::string path = File("c", "0123456789");
    XQIOPlugIn *fio = zenta_testio_file_open(path.c_str(), 0);
    ASSERT_NE(nullptr, fio);
    Query q2(path.c_str(), 10, METAINV_FLAG_SHA256);
    q2.ud.io = fio;
    EXPECT_EQ(0, HashHelper(&q2.in, &q2.out, &q2.ud));
    EXPECT_EQ(Digest("SHA256", "0123456789"), Hex(q2.out.sha256, 32));
    char head[4] = {};
    uint32_t n = 0;
    // The next read after hashing returns "012", so the caller's plug-in was rewound to offset 0
    // and left open.
    EXPECT_EQ(0, fio->cf_Read(fio->handle, head, 3, &n));
    EXPECT_STREQ("012", head);
    zenta_testio_file_close(fio);
}

TEST_F(Helpers, MissingUserDataOrPlugin)
{
    Query q("/no/such/file", 1, METAINV_FLAG_SHA1 | METAINV_FLAG_FILE_TYPE);
    // Without user data, both helpers return 3 before touching the path.
    EXPECT_EQ(3, HashHelper(&q.in, &q.out, nullptr));
    EXPECT_EQ(3, FileTypeHelper(&q.in, &q.out, nullptr));
    // With user data but no plug-in, the helper falls back to opening the path. That open fails,
    // so it returns 3, not 1.
    EXPECT_EQ(3, HashHelper(&q.in, &q.out, &q.ud)) << "the path cannot be opened";
    EXPECT_TRUE(log.Contains("open(/no/such/file) failed"));
    EXPECT_TRUE(log.Contains("Invalid IOPlugin for Hash calculation"));

    // On the appliance only a caller's plug-in is used.
    std::string path = File("a", "x");
    // On the appliance there is no fallback to opening the path, even for a file that exists, so
    // both helpers return 3 and set no flag.
    tarn_running_on_qova = 1;
    Query qa(path.c_str(), 1, METAINV_FLAG_SHA1 | METAINV_FLAG_FILE_TYPE);
    XQC ctx = 0;
    ASSERT_EQ(0, XQInit(0, "test", 0, &ctx));
    qa.ud.xqc = &ctx;
    EXPECT_EQ(3, HashHelper(&qa.in, &qa.out, &qa.ud));
    EXPECT_EQ(3, FileTypeHelper(&qa.in, &qa.out, &qa.ud));
    EXPECT_TRUE(log.Contains("Invalid IOPlugin for file type calculation"));
    EXPECT_EQ(0u, qa.out.result_flags);
    XQQuit(ctx);
}

TEST_F(Helpers, IOPluginOverAPath)
{
    EXPECT_EQ(nullptr, CreateMetaInvIOPlugin(nullptr));
    EXPECT_TRUE(log.Contains("Invalid parameter"));
    std::string path = File("io", "hello");
    XQIOPlugIn *io = CreateMetaInvIOPlugin(path.c_str());
    ASSERT_NE(nullptr, io);
    // cb_Size records sizeof(XQIOPlugIn), which is 72 bytes in this build.
    EXPECT_EQ(72u, io->cb_Size);
    uint32_t size = 0, pos = 0, n = 0;
    EXPECT_EQ(0, io->cf_GetSize(io->handle, &size));
    EXPECT_EQ(5u, size);
    EXPECT_EQ(0, io->cf_Seek(io->handle, 2, &pos, SEEK_SET));
    EXPECT_EQ(2u, pos);
    char buf[8] = {};
    EXPECT_EQ(0, io->cf_Read(io->handle, buf, sizeof buf, &n));
    EXPECT_EQ("llo", std::string(buf, n));
    EXPECT_EQ(-1, io->cf_Write(io->handle, "x", 1, &n)) << "opened read-only";
    // lseek refuses a negative absolute position, so the seek callback returns -1.
    EXPECT_EQ(-1, io->cf_Seek(io->handle, -100, &pos, SEEK_SET));
    FreeMetaInvIOPlugin(io);
    FreeMetaInvIOPlugin(nullptr);

    // A position past 2 GiB is a successful seek, not a failure.
    std::string big = File("big", "");
    // A 3 GiB sparse file: the seek to 5<<29 (2.5 GiB) is past the signed 32-bit range but still
    // fits the unsigned position.
    ASSERT_EQ(0, truncate(big.c_str(), 3LL << 30));
    io = CreateMetaInvIOPlugin(big.c_str());
    ASSERT_NE(nullptr, io);
    EXPECT_EQ(0, io->cf_Seek(io->handle, 5LL << 29, &pos, SEEK_SET));
    EXPECT_EQ(uint32_t(5LL << 29), pos);
    // Seeking to one byte before the end leaves exactly one byte to read.
    EXPECT_EQ(0, io->cf_Seek(io->handle, -1, &pos, SEEK_END));
    EXPECT_EQ(0, io->cf_Read(io->handle, buf, sizeof buf, &n));
    EXPECT_EQ(1u, n);
    FreeMetaInvIOPlugin(io);
}

// The path comes from the query (for an archive member, the name the
// archive gives it): only a regular file is opened, and opening never
// waits, whatever sits at the path.
TEST_F(Helpers, IOPluginOpensOnlyRegularFiles)
{
    const std::string fifo = dir_.str("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // The open runs on its own thread with a 30 s limit, so an open that blocks fails the test
    // rather than hanging it.
    auto opened = std::async(std::launch::async, [&] { return CreateMetaInvIOPlugin(fifo.c_str()); });
    const bool returned = opened.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!returned) {
        // Let the stuck open go: a writer arrives.
        int w = open(fifo.c_str(), O_WRONLY);
        close(w);
    }
    XQIOPlugIn *io = opened.get();
    EXPECT_TRUE(returned) << "open of a FIFO waited for a writer";
    EXPECT_EQ(nullptr, io);
    FreeMetaInvIOPlugin(io);
    // A character device and a directory are both rejected before any plug-in is made.
    for (const std::string &path : {std::string("/dev/zero"), dir_.str("")}) {
        SCOPED_TRACE(path);
        io = CreateMetaInvIOPlugin(path.c_str());
        EXPECT_EQ(nullptr, io);
        FreeMetaInvIOPlugin(io);
        EXPECT_TRUE(log.Contains("open(" + path + ") failed"));
    }

    // A hash query on such a path fails as one on a missing file does (a
    // device would never report the end of its content).
    for (const std::string &path : {fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        Query q(path.c_str(), 1, kContent);
        // With no plug-in made, the helper returns 3, the same as for a missing file, and sets no
        // flag.
        EXPECT_EQ(3, HashHelper(&q.in, &q.out, &q.ud));
        EXPECT_EQ(0u, q.out.result_flags);
    }
}

// ---- file type ----

std::atomic<int> g_clone_requests{0};
std::string g_clone_guest;

// The scan control module's answer to a context request: a real context.
int CloneRouter(tarn_event_t *ev, void **, uint64_t *)
{
    if (ev->event_id != TARN_EVENT_SCANENGINE_CLONE_XQC || ev->dst_module_id != TARN_MODULE_SCANCTRL)
        return -1;
    ++g_clone_requests;
    g_clone_guest = ev->payload ? static_cast<const char *>(ev->payload) : "";
    XQC h = 0;
    if (ev->result && XQInit(0, "clone", 0, &h) == 0)
        *static_cast<XQC *>(ev->result) = h;
    return 0;
}

TEST_F(Helpers, FileTypeThroughTheEngine)
{
    XQC ctx = 0;
    ASSERT_EQ(0, XQInit(0, "test", 0, &ctx));
    struct Case {
        const char *name;
        std::string data;
        int fail;
        int status;
        int32_t type;
        bool flag;
    } cases[] = {
        {"known", "%PDF-1.4\n1 0 obj\n", 0, 0, XQDT_PDF, true},
        {"unknown", std::string("\x01\x02\x03\x04\x05", 5), 0, 0, -2, true},
        {"engine failure", "%PDF-1.4\n", XQ_RC_NO_MEMORY, 1, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = File("t", c.data);
        Query q(path.c_str(), c.data.size(), METAINV_FLAG_FILE_TYPE);
        q.ud.xqc = &ctx;
        if (c.fail)
            zenta_test_fail_next("XQResourceDataType", c.fail);
        EXPECT_EQ(c.status, FileTypeHelper(&q.in, &q.out, &q.ud));
        EXPECT_EQ(c.type, q.out.data_type);
        EXPECT_EQ(c.flag, (q.out.result_flags & METAINV_FLAG_FILE_TYPE) != 0);
        if (c.type < 0) {
            EXPECT_EQ(c.type, q.out.data_sub_type);
        }
    }
    // The failure log carries the code injected for the engine failure case.
    EXPECT_TRUE(log.Contains("XQResourceDataType() failed: -5"));
    EXPECT_TRUE(log.Contains("File type dt_type unknown for file="));

    // Already typed or not wanted: nothing asked.
    Query done("/no/file", 1, METAINV_FLAG_FILE_TYPE);
    done.out.result_flags = METAINV_FLAG_FILE_TYPE;
    // Null user data still gives 0, so the already-done check comes before the user-data check.
    EXPECT_EQ(0, FileTypeHelper(&done.in, &done.out, nullptr));
    XQQuit(ctx);
}

TEST_F(Helpers, TemporaryContextIsAskedForAndQuitOnce)
{
    tarn_event_router_fn old = tarn_event_set_router(CloneRouter);
    // Baseline count of live engine contexts; each helper call must leave it unchanged.
    const int live = zenta_test_live_contexts();
    std::string path = File("g", "%PDF-1.4\n");
    char guest[64];
    memset(guest, 0, sizeof guest);
    snprintf(guest, 48, "%s", "vm-guest-1");
    Query q(path.c_str(), 9, METAINV_FLAG_FILE_TYPE);
    // A guest is set and no context is given, so the helper requests a temporary one through the
    // router.
    q.in.guest = guest;
    g_clone_requests = 0;
    EXPECT_EQ(0, FileTypeHelper(&q.in, &q.out, &q.ud));
    EXPECT_EQ(XQDT_PDF, q.out.data_type);
    // Exactly one request is made, and it carries the guest string.
    EXPECT_EQ(1, g_clone_requests.load());
    EXPECT_EQ("vm-guest-1", g_clone_guest);
    EXPECT_EQ(live, zenta_test_live_contexts()) << "the temporary context is quit";

    // No plug-in: the temporary context is still quit.
    Query missing("/no/such/file", 9, METAINV_FLAG_FILE_TYPE);
    missing.in.guest = guest;
    // The open fails after the temporary context was obtained; the live count shows it was still
    // quit.
    EXPECT_EQ(3, FileTypeHelper(&missing.in, &missing.out, &missing.ud));
    EXPECT_EQ(live, zenta_test_live_contexts());

    // No guest: nothing is sent and there is no context.
    Query q2(path.c_str(), 9, METAINV_FLAG_FILE_TYPE);
    g_clone_requests = 0;
    // No guest and no caller context: no request is sent, and the helper returns 3.
    EXPECT_EQ(3, FileTypeHelper(&q2.in, &q2.out, &q2.ud));
    EXPECT_EQ(0, g_clone_requests.load());
    EXPECT_TRUE(log.Contains("Invalid xqc for file type calculation"));
    tarn_event_set_router(old);

    // A caller's handle of 0 is no context either.
    XQC zero = 0;
    // A handle value of 0 is treated as no context, so the helper returns 3 and sets no flag.
    q2.ud.xqc = &zero;
    EXPECT_EQ(3, FileTypeHelper(&q2.in, &q2.out, &q2.ud));
    EXPECT_EQ(0u, q2.out.result_flags);
}

} // namespace

namespace {

// The digests do not depend on how many bytes each read of the plug-in hands
// out; a plug-in that claims more bytes than it was asked for fails the pass.
TEST(HashReads, DigestsWhateverTheReadSizes)
{
    std::string data(3 * METAINV_HASH_CHUNK + 17, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 131 + 3);
    // Read caps below, at and around both 64 and the chunk size, so digest updates see every split
    // of the data.
    for (uint32_t max_read : {1u, 2u, 3u, 7u, 63u, 64u, 65u, 4095u, 4096u, 0u}) {
        SCOPED_TRACE(max_read);
        XQIOPlugIn *io = zenta_testio_mem_new(data.data(), data.size());
        zenta_testio_mem_set_max_read(io, max_read);
        Query q("/member", data.size(), kContent);
        q.ud.io = io;
        EXPECT_EQ(0, HashHelper(&q.in, &q.out, &q.ud));
        EXPECT_EQ(kContent, q.out.result_flags);
        EXPECT_EQ(Digest("MD5", data), Hex(q.out.md5, 16));
        EXPECT_EQ(Digest("SHA1", data), Hex(q.out.sha1, 20));
        EXPECT_EQ(Digest("SHA256", data), Hex(q.out.sha256, 32));
        zenta_testio_mem_free(io);
    }
    XQIOPlugIn *io = zenta_testio_mem_new(data.data(), data.size());
    // The plug-in reports more bytes than were asked for. The pass fails with 1 and no result flag
    // is set.
    zenta_testio_mem_set_read_excess(io, 5000);
    Query q("/member", data.size(), kContent);
    q.ud.io = io;
    EXPECT_EQ(1, HashHelper(&q.in, &q.out, &q.ud));
    EXPECT_EQ(0u, q.out.result_flags);
    zenta_testio_mem_free(io);
}

} // namespace
