// Scanner framework with recording state callbacks: reading a file into the
// root buffer, compaction and look-behind, end-of-input evaluation, the
// context tree and its limits, sub-streams, capture, encoding guesses and a
// plug-in that misreports its read count.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sapscan_test_util.h"
#include "tarn_test/log_capture.h"

using namespace sapscan_test;

namespace {

// One callback call as the machine saw it.
struct Call {
    std::string bytes;     // cursor .. write position
    size_t behind = 0;     // cursor - keep
    int user = 0;
    uint64_t mask = 0;
    uint32_t size = 0;
};

// A state callback whose behaviour each test gives as a function; every call
// is recorded first.
struct Recorder {
    std::vector<Call> calls;
    std::function<int(scan_ctx *, uint8_t *cur, int32_t avail, uint8_t **io, int user)> step =
        [](scan_ctx *, uint8_t *cur, int32_t avail, uint8_t **io, int) {
            *io = cur + avail;   // consume everything, want more
            return 0;
        };
};

thread_local Recorder *g_rec = nullptr;

int recording_cb(scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail, uint8_t **io_cursor, int user)
{
    g_rec->calls.push_back({std::string(reinterpret_cast<char *>(cursor), size_t(avail)), size_t(cursor - keep), user,
                            ctx->mask, ctx->size});
    return g_rec->step(ctx, cursor, avail, io_cursor, user);
}

class Framework : public ScannerTest {
protected:
    void SetUp() override { g_rec = &rec; }
    void TearDown() override { g_rec = nullptr; }
    int scan(const std::string &file, uint32_t limit = 0, int user = 0)
    {
        MemIo io = mem(file);
        return scan_file(io.get(), "label", limit, user, recording_cb);
    }
    Recorder rec;
};

std::string numbered(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(char('a' + i % 26));
    return s;
}

TEST_F(Framework, EmptyFileRunsNoCallbackAndFindsNothing)
{
    EXPECT_EQ(scan(""), 0);
    EXPECT_TRUE(rec.calls.empty());
}

TEST_F(Framework, ALimitSizesTheBufferAndStopsReading)
{
    ReadUnit unit(1000);
    const std::string file = numbered(5000);
    MemIo io = mem(file);
    EXPECT_EQ(scan_file(io.get(), nullptr, 1024, 0, recording_cb), 0);
    ASSERT_FALSE(rec.calls.empty());
    EXPECT_EQ(rec.calls[0].size, 1088u);
    uint32_t pos = 0;
    io->cf_Seek(io->handle, 0, &pos, SEEK_CUR);
    EXPECT_EQ(pos, 1024u);   // the second read asks for the 24 bytes left, not past them

    // Above 4031 the buffer is the whole-file one.
    rec.calls.clear();
    scan(file, 4032);
    EXPECT_EQ(rec.calls[0].size, 4096u);
}

TEST_F(Framework, GifJarEntryReadsSixBytesOnly)
{
    MemIo io = mem("GIF89a" + numbered(10000));
    EXPECT_EQ(sapscan_scan_gifar_jar(io.get(), "x.jar", 0), 1);
    uint32_t pos = 0;
    io->cf_Seek(io->handle, 0, &pos, SEEK_CUR);
    EXPECT_EQ(pos, 6u);

    MemIo lower = mem("gif89a" + numbered(100));
    EXPECT_EQ(sapscan_scan_gifar_jar(lower.get(), "x.jar", 0), 0);
    MemIo four = mem("GIF8");
    EXPECT_EQ(sapscan_scan_gifar_jar(four.get(), "x.jar", 0), 0);
}

TEST_F(Framework, CompactionKeepsAtMost64BytesBehindAndPresentsTheRestAgain)
{
    ReadUnit unit(100);
    rec.step = [](scan_ctx *, uint8_t *cur, int32_t avail, uint8_t **io, int) {
        *io = cur + (avail > 10 ? avail - 10 : 0);   // leave the last 10 bytes
        return 0;
    };
    const std::string file = numbered(400);
    scan(file);
    ASSERT_GE(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[0].behind, 0u);
    for (size_t i = 1; i < rec.calls.size(); ++i) {
        const Call &prev = rec.calls[i - 1], &c = rec.calls[i];
        EXPECT_EQ(c.behind, std::min<size_t>(64, prev.bytes.size() - 10 + prev.behind)) << i;
        EXPECT_EQ(c.bytes.substr(0, 10), prev.bytes.substr(prev.bytes.size() - 10)) << i;
    }
    EXPECT_TRUE(rec.calls.back().mask & SCAN_MASK_EOF);
}

TEST_F(Framework, ACallbackCalledAgainUntilItNeedsInput)
{
    // -1 with progress runs again at the new cursor within the same buffer.
    rec.step = [](scan_ctx *, uint8_t *cur, int32_t avail, uint8_t **io, int) {
        *io = cur + 1;
        return avail > 1 ? -1 : 0;
    };
    scan("abcd");
    ASSERT_EQ(rec.calls.size(), 4u);
    EXPECT_EQ(rec.calls[3].bytes, "d");
}

TEST_F(Framework, AStuckCallbackSetsBit56AndIsNotCalledAgain)
{
    ReadUnit unit(4);
    rec.step = [](scan_ctx *, uint8_t *, int32_t, uint8_t **, int) { return -1; };
    EXPECT_EQ(scan(numbered(100)), 0);
    ASSERT_EQ(rec.calls.size(), 1u);

    // Changing state counts as progress.
    rec.calls.clear();
    rec.step = [](scan_ctx *ctx, uint8_t *cur, int32_t avail, uint8_t **io, int) {
        if (ctx->state < 3) {
            ctx->state++;
            return -1;
        }
        *io = cur + avail;
        return 0;
    };
    scan("abc");
    EXPECT_EQ(rec.calls.size(), 4u);
}

TEST_F(Framework, StuckMaskBitIsSetOnTheContext)
{
    scan_ctx *ctx = scan_new_ctx(nullptr, 128, 0);
    std::memcpy(ctx->wpos, "abc", 3);
    ctx->wpos += 3;
    rec.step = [](scan_ctx *, uint8_t *, int32_t, uint8_t **, int) { return -1; };
    EXPECT_EQ(scan_buf(ctx, recording_cb, 0), -1);
    EXPECT_TRUE(ctx->mask & SCAN_MASK_DONE);
    EXPECT_EQ(ctx->wpos - ctx->data, 3);   // the buffer keeps its content
    EXPECT_EQ(scan_buf(ctx, recording_cb, 0), 0);
    EXPECT_EQ(rec.calls.size(), 1u);
    scan_free_ctx(ctx);
}

TEST_F(Framework, APositiveResultEndsReading)
{
    ReadUnit unit(10);
    rec.step = [](scan_ctx *ctx, uint8_t *cur, int32_t avail, uint8_t **io, int) {
        *io = cur + avail;
        return ctx->total >= 30 ? 9 : 0;
    };
    MemIo io = mem(numbered(1000));
    EXPECT_EQ(scan_file(io.get(), nullptr, 0, 0, recording_cb), 9);
    EXPECT_EQ(rec.calls.size(), 3u);
    EXPECT_FALSE(rec.calls.back().mask & SCAN_MASK_EOF);
}

// What the end of input reports: the last scan_buf when positive, else the
// first positive found value of the root (index 0, 1), then of each
// sub-stream in list order, else the last scan_buf result.
TEST_F(Framework, EndOfInputOrderOfFoundValues)
{
    struct Case {
        int eof_rc;
        int root0, root1, head0, head1, tail0;
        int want;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 0},   {-1, 0, 0, 0, 0, 0, -1}, {4, 3, 2, 1, 1, 1, 4}, {0, 3, 2, 1, 1, 1, 3},
        {0, 0, 2, 1, 1, 1, 2},   {0, -5, 0, 6, 5, 1, 6},  {0, 0, 0, 0, 5, 1, 5}, {0, 0, 0, 0, 0, 7, 7},
    };
    for (const Case &c : cases) {
        rec.step = [&c](scan_ctx *ctx, uint8_t *cur, int32_t avail, uint8_t **io, int) {
            if (!(ctx->mask & SCAN_MASK_EOF)) return 0;   // keeps the input for the end
            *io = cur + avail;
            ctx->found[0] = c.root0;
            ctx->found[1] = c.root1;
            scan_stream *tail = scan_new_stream(ctx, 0, pre_scan_copy, recording_cb);
            scan_stream *head = scan_new_stream(ctx, 0, pre_scan_copy, recording_cb);
            scan_link_stream(ctx, tail);
            scan_link_stream(ctx, head);
            head->ctx->found[0] = c.head0;
            head->ctx->found[1] = c.head1;
            tail->ctx->found[0] = c.tail0;
            return c.eof_rc;
        };
        EXPECT_EQ(scan("x"), c.want) << c.eof_rc << " " << c.root0 << " " << c.root1;
    }
}

TEST_F(Framework, ATreeHoldsAt64ContextsAndCountsFreesBack)
{
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(scan_new_ctx(root, 64, 0), nullptr);   // too small a buffer
    std::vector<scan_stream *> streams;
    for (int i = 1; i < SCAN_MAX_CTX; ++i) {
        scan_stream *s = scan_new_stream(root, 0, pre_scan_copy, recording_cb);
        ASSERT_NE(s, nullptr) << i;
        scan_link_stream(root, s);
        streams.push_back(s);
    }
    EXPECT_EQ(root->count, 64);
    EXPECT_EQ(scan_new_stream(root, 0, pre_scan_copy, recording_cb), nullptr);   // the 65th
    EXPECT_EQ(root->count, 64);

    for (int i = 0; i < 2; ++i) {
        scan_unlink_stream(root, streams.back());
        scan_free_stream(streams.back());
        streams.pop_back();
    }
    EXPECT_EQ(root->count, 62);

    // An inheriting child of a context with a companion needs two places:
    // with one left it is refused whole and the count is back.
    scan_ctx *parent = streams[0]->ctx;
    parent->child = scan_new_ctx(parent, 128, 0);
    ASSERT_NE(parent->child, nullptr);
    EXPECT_EQ(root->count, 63);
    EXPECT_EQ(scan_new_ctx(parent, 128, 1), nullptr);
    EXPECT_EQ(root->count, 63);
    scan_ctx *last = scan_new_ctx(parent, 128, 0);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(root->count, 64);
    scan_free_ctx(last);
    scan_free_ctx(root);
}

TEST_F(Framework, ChildrenInheritWhatTheyShould)
{
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    root->mask = SCAN_MASK_INHERITED | 0xF0F;
    root->state = 7;
    root->value = 1, root->pcdata_tag = 2, root->ignored_tag = 3;
    root->child = scan_new_ctx(root, 128, 0);
    root->child->mask = 0x55;
    root->child->state = 4;

    scan_ctx *plain = scan_new_ctx(root, 128, 0);
    EXPECT_EQ(plain->mask, SCAN_MASK_INHERITED);
    EXPECT_EQ(plain->state, 0u);
    EXPECT_EQ(plain->ignored_tag, 3);
    EXPECT_EQ(plain->value, 0u);
    EXPECT_EQ(plain->depth, 1);
    EXPECT_EQ(plain->encoding, -1);
    EXPECT_EQ(plain->child, nullptr);

    scan_ctx *copy = scan_new_ctx(root, 128, 1);
    EXPECT_EQ(copy->mask, root->mask);
    EXPECT_EQ(copy->state, 7u);
    EXPECT_EQ(copy->value, 1u);
    EXPECT_EQ(copy->pcdata_tag, 2u);
    ASSERT_NE(copy->child, nullptr);
    EXPECT_NE(copy->child, root->child);
    EXPECT_EQ(copy->child->mask, 0x55u);
    EXPECT_EQ(copy->child->state, 4u);
    EXPECT_EQ(copy->child->depth, 2);
    EXPECT_EQ(root->count, 5);
    scan_free_ctx(plain);
    scan_free_ctx(copy);
    EXPECT_EQ(root->count, 2);
    scan_free_ctx(root);
}

TEST_F(Framework, CaptureStopsAt4095Bytes)
{
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    scan_ctx *child = scan_new_ctx(root, 128, 0);
    child->mask |= SCAN_MASK_CAPTURE;
    int found = 0;
    const std::string chunk = numbered(4000);
    scan_next_buf(child, pre_scan_copy, recording_cb, reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size(), 0,
                  0, 0, &found);
    EXPECT_EQ(root->capture_len, 4000u);
    const std::string more = numbered(95);
    scan_next_buf(child, pre_scan_copy, recording_cb, reinterpret_cast<const uint8_t *>(more.data()), more.size(), 0,
                  0, 0, &found);
    EXPECT_EQ(root->capture_len, 4095u);
    scan_next_buf(child, pre_scan_copy, recording_cb, reinterpret_cast<const uint8_t *>("z"), 1, 0, 0, 0, &found);
    EXPECT_EQ(root->capture_len, 4095u);   // a chunk that would pass the limit is dropped whole
    EXPECT_EQ(std::string(reinterpret_cast<char *>(root->capture), 4000), chunk);
    EXPECT_EQ(child->total, 4096u);
    scan_free_ctx(child);
    scan_free_ctx(root);
}

TEST_F(Framework, NextBufGrowsTheBufferForItsInput)
{
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    scan_ctx *child = scan_new_ctx(root, 128, 0);
    rec.step = [](scan_ctx *, uint8_t *cur, int32_t, uint8_t **io, int) {
        *io = cur;   // keeps everything
        return 0;
    };
    const std::string a = numbered(100), b = numbered(300);
    int found = 0;
    EXPECT_EQ(scan_next_buf(child, pre_scan_copy, recording_cb, reinterpret_cast<const uint8_t *>(a.data()),
                            a.size(), 0, 0, 0, &found),
              100u);
    EXPECT_EQ(scan_next_buf(child, pre_scan_copy, recording_cb, reinterpret_cast<const uint8_t *>(b.data()),
                            b.size(), 0, 0, 0, &found),
              300u);
    EXPECT_EQ(rec.calls.back().bytes, a + b);
    EXPECT_EQ(child->size, 64u + 400u);
    // An odd length in UTF-16 drops its last byte.
    EXPECT_EQ(scan_next_buf(child, pre_scan_copy, recording_cb, reinterpret_cast<const uint8_t *>("abc"), 3, 1, 1, 0,
                            &found),
              2u);
    EXPECT_EQ(scan_next_buf(nullptr, pre_scan_copy, recording_cb, nullptr, 0, 0, 0, 0, &found), 0u);
    scan_free_ctx(child);
    scan_free_ctx(root);
}

TEST_F(Framework, AnUndecidedSubStreamWaitsThenUtf16ForksOneSniffedStream)
{
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    scan_ctx *ctx = scan_new_ctx(root, 128, 0);
    int found = 0;
    const std::string text = W(numbered(100), 1);   // 200 bytes of UTF-16LE
    const auto *p = reinterpret_cast<const uint8_t *>(text.data());

    // Zero bytes among the first 8 and fewer than 128 bytes: no decision, no callback.
    EXPECT_EQ(scan_next_buf(ctx, pre_scan_copy, recording_cb, p, 60, 0, -1, 0, &found), 60u);
    EXPECT_EQ(ctx->encoding, -1);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(ctx->streams, nullptr);

    // At 128 bytes it decides: UTF-16LE, one kind-1 stream fed everything so far.
    scan_next_buf(ctx, pre_scan_copy, recording_cb, p + 60, 80, 0, -1, 0, &found);
    EXPECT_EQ(ctx->encoding, 1);
    ASSERT_NE(ctx->streams, nullptr);
    EXPECT_EQ(ctx->streams->ctx->kind, SCAN_KIND_SNIFFED);
    EXPECT_EQ(ctx->streams->next, nullptr);
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[0].user, 1);   // the sniffed stream reads units
    EXPECT_EQ(rec.calls[0].bytes, text.substr(0, 140));
    EXPECT_EQ(rec.calls[1].user, 0);   // the context itself still reads bytes

    // Later input goes to the same stream.
    rec.calls.clear();
    scan_next_buf(ctx, pre_scan_copy, recording_cb, p + 140, 60, 0, -1, 0, &found);
    EXPECT_EQ(ctx->streams->next, nullptr);
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[0].bytes, text.substr(140));
    EXPECT_EQ(root->count, 3);
    scan_free_ctx(ctx);
    EXPECT_EQ(root->count, 1);
    scan_free_ctx(root);
}

TEST_F(Framework, PlainTextDecidesAfterEightBytesWithoutAStream)
{
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    int found = 0;
    scan_next_buf(root, pre_scan_copy, recording_cb, reinterpret_cast<const uint8_t *>("plain text"), 10, 0, -1, 0,
                  &found);
    EXPECT_EQ(root->encoding, 0);
    EXPECT_EQ(root->streams, nullptr);
    EXPECT_EQ(rec.calls.size(), 1u);
    scan_free_ctx(root);
}

TEST(SniffEncoding, Table)
{
    std::string le, be, mixed;
    for (int i = 0; i < 64; ++i) le += std::string("A\0", 2), be += std::string("\0A", 2);
    for (int i = 0; i < 16; ++i) mixed += std::string("A\0\0A", 4);
    const std::string ascii = numbered(200);
    struct Case {
        std::string bytes;
        int final;
        int want;
    } cases[] = {
        {le, 0, 1},
        {be, 0, 2},
        {ascii.substr(0, 8), 0, 0},    // eight bytes without a zero decide
        {ascii.substr(0, 7), 0, -1},
        {ascii.substr(0, 7), 1, 0},
        {le.substr(0, 20), 0, -1},
        {le.substr(0, 20), 1, 1},
        {mixed, 0, 0},                 // zeros at both parities
        {std::string("A", 1), 1, 0},
        {std::string(), 1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sniff_encoding(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(), c.final), c.want)
            << testing::PrintToString(c.bytes);
}

TEST(GetEncoding, Table)
{
    std::string le, be;
    for (int i = 0; i < 64; ++i) le += std::string("A\0", 2), be += std::string("\0A", 2);
    struct Case {
        std::string bytes;
        int ret, stored;
    } cases[] = {
        {"\xEF\xBB\xBF", 0, 0},
        {"\xFF\xFE", 1, 1},
        {"\xFE\xFF", 2, 2},
        {"\xFF\xFE" + be, 1, 1},   // the mark wins over the guess
        {"A", 0, 0},
        {le, 0, 1},
        {be, 0, 2},
        {"plain ASCII text", 0, 0},
        {"", 0, 0},
    };
    for (const Case &c : cases) {
        MemIo io = mem(c.bytes);
        int enc = -7;
        EXPECT_EQ(sapscan_get_encoding(io.get(), &enc), c.ret) << testing::PrintToString(c.bytes);
        EXPECT_EQ(enc, c.stored) << testing::PrintToString(c.bytes);
    }
    for (int op : {ZENTA_IO_SEEK, ZENTA_IO_READ}) {
        MemIo io = mem(le);
        zenta_testio_mem_fail(io.get(), op, -5, 0);
        int enc = -7;
        EXPECT_EQ(sapscan_get_encoding(io.get(), &enc), 0);
        EXPECT_EQ(enc, 0);
    }
}

TEST_F(Framework, SeekAndReadFailuresEndTheInput)
{
    MemIo io = mem(numbered(100));
    zenta_testio_mem_fail(io.get(), ZENTA_IO_SEEK, -5, 0);
    EXPECT_EQ(scan_file(io.get(), nullptr, 0, 0, recording_cb), 0);
    EXPECT_TRUE(rec.calls.empty());

    ReadUnit unit(10);
    MemIo later = mem(numbered(100));
    zenta_testio_mem_fail(later.get(), ZENTA_IO_READ, -5, 2);
    rec.step = [](scan_ctx *, uint8_t *cur, int32_t, uint8_t **io, int) {
        *io = cur;   // keeps everything
        return 0;
    };
    scan_file(later.get(), nullptr, 0, 0, recording_cb);
    ASSERT_EQ(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls.back().bytes, numbered(20));
    EXPECT_TRUE(rec.calls.back().mask & SCAN_MASK_EOF);
}

// A plug-in that reports more bytes than were asked for must not move the
// write position past the buffer: the read counts as failed and the input
// ends, in every reader of the scanner.
TEST_F(Framework, AReadCountAboveTheRequestEndsTheInput)
{
    for (uint32_t excess : {1u, 4096u, 0x7FFFFFFFu}) {
        const std::string file = "<html><script>var x;</script>" + numbered(5000);
        MemIo io = mem(file);
        zenta_testio_mem_set_read_excess(io.get(), excess);
        EXPECT_EQ(scan_file(io.get(), nullptr, 0, 0, recording_cb), 0);
        EXPECT_TRUE(rec.calls.empty());
        EXPECT_EQ(sapscan_scan_pdf(io.get(), nullptr, 0, 0), 0);

        int enc = -1;
        EXPECT_EQ(sapscan_get_encoding(io.get(), &enc), 0);
        EXPECT_EQ(enc, 0);

        int lines = 0;
        EXPECT_EQ(check_text_file(io.get(), 0, 0, 0, &lines), 0);

        int type = 18, sub = 0;
        EXPECT_EQ(sapscan_check_dtype(io.get(), "JS", &type, &sub), 0);
        EXPECT_EQ(type, -1);   // pair kept, then the extension pass
        EXPECT_EQ(sub, 1);
    }
}

TEST_F(Framework, DecodersWriteIntoTheStreamBuffer)
{
    rec.step = [](scan_ctx *, uint8_t *cur, int32_t, uint8_t **io, int) {
        *io = cur;
        return 0;
    };
    struct Case {
        scan_decoder dec;
        std::string in;
        int enc;
        std::string out;
    } cases[] = {
        {pre_scan_url_decode, "java%73cript%3A", 0, "javascript:"},
        {pre_scan_url_decode, W("a%41", 1), 1, "aA"},   // output is always bytes
        {pre_scan_base64_decode, "PHNjcmlwdD4=", 0, "<script>"},
        {pre_scan_utf7_decode, "+ADw-script", 0, "<script"},
        {pre_scan_copy, W("ab", 2), 2, W("ab", 2)},
    };
    for (const Case &c : cases) {
        scan_ctx *ctx = scan_new_ctx(nullptr, 128, 0);
        int found = 0;
        scan_next_buf(ctx, c.dec, recording_cb, reinterpret_cast<const uint8_t *>(c.in.data()), c.in.size(), c.enc,
                      c.enc, 1, &found);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(ctx->data), size_t(ctx->wpos - ctx->data)), c.out) << c.in;
        scan_free_ctx(ctx);
    }
}

TEST_F(Framework, Utf7RunStaysOpenAcrossChunksInTheMask)
{
    rec.step = [](scan_ctx *, uint8_t *cur, int32_t, uint8_t **io, int) {
        *io = cur;
        return 0;
    };
    scan_ctx *ctx = scan_new_ctx(nullptr, 128, 0);
    int found = 0;
    // "+ADwAcw-" is "<s"; the run opens in the first chunk and closes in the
    // second, which starts where the first stopped.
    const std::string in = "x+ADwAcw-y";
    const auto *p = reinterpret_cast<const uint8_t *>(in.data());
    size_t used = scan_next_buf(ctx, pre_scan_utf7_decode, recording_cb, p, 4, 0, 0, 0, &found);
    EXPECT_TRUE(ctx->mask & SCAN_MASK_UTF7_RUN);
    scan_next_buf(ctx, pre_scan_utf7_decode, recording_cb, p + used, in.size() - used, 0, 0, 1, &found);
    EXPECT_FALSE(ctx->mask & SCAN_MASK_UTF7_RUN);
    EXPECT_EQ(rec.calls.back().bytes, "x<sy");
    scan_free_ctx(ctx);
}

} // namespace

namespace {

// Bytes of the captured lines written at level 5.
size_t TraceBytes(const tarn_test::LogCapture &log)
{
    size_t n = 0;
    for (const std::string &l : log.Lines())
        if (l.rfind("[qo_am/5] | ", 0) == 0)
            n += l.size();
    return n;
}

// The step trace of one scan stops at its budget, with one line that says
// so, whatever the input's size; the result is the one an untraced scan
// gives, and the next scan has a budget of its own.
TEST_F(ScannerTest, OneScanWritesABoundedTrace)
{
    std::string js = "var pad = 0;\n";
    while (js.size() < 2u * 1024 * 1024)
        js += "function f" + std::to_string(js.size()) + "(a, b) { return a < b ? a : b; } // padding\n";
    int untraced = 0;
    {
        tarn_test::LogCapture log(0x1F);
        MemIo io = mem(js);
        untraced = sapscan_scan_text(io.get(), "big.js", 0, 0);
        EXPECT_EQ(0u, TraceBytes(log));
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        tarn_test::LogCapture log(0xFF);
        MemIo io = mem(js);
        EXPECT_EQ(untraced, sapscan_scan_text(io.get(), "big.js", 0, 0));
        EXPECT_LE(TraceBytes(log), size_t(SAPSCAN_TRACE_BUDGET) + 4096);
        EXPECT_GT(TraceBytes(log), size_t(SAPSCAN_TRACE_BUDGET) / 2) << "traced up to the budget";
        EXPECT_EQ(1u, log.Count("step trace of [big.js] cut after")) << log.Lines().back();
    }
}

} // namespace
