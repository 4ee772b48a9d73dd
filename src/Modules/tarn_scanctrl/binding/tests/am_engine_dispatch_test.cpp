// Active-content dispatch by data type, archive members' data types and file
// types through the inventory module.
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "engine_test_util.h"
#include "fakeinv_loader.h"
#include "metainv_records.h"
#include "tarn_event_ids.h"
#include "sapscan_scan.h"
#include "scanctrl_am_engine_callbacks.h"
#include "scanctrl_am_sap.h"
#include "tarn_test/files.h"
#include "tarn_test/log_capture.h"
#include "zenta_testio.h"

namespace {

using namespace et;

struct ResultDel {
    void operator()(tarn_scan_result *r) const { tarn_event_free_scan_result(r); }
};
using ResultPtr = std::unique_ptr<tarn_scan_result, ResultDel>;

std::string fixture(const char *name)
{
    return tarn_test::ReadFile(std::string(SAPSCAN_FIXTURES) + "/" + name);
}

// A stand-in for a markup-scanner entry: records its calls and answers by
// encoding.
struct FakeScanner {
    struct Call {
        uint32_t limit;
        int encoding;
    };
    static std::vector<Call> calls;
    static int answer[3]; // by encoding
    static int scan(const XQIOPlugIn *, const char *, uint32_t limit, int encoding)
    {
        calls.push_back({limit, encoding});
        return encoding >= 0 && encoding < 3 ? answer[encoding] : 0;
    }
};
std::vector<FakeScanner::Call> FakeScanner::calls;
int FakeScanner::answer[3];

class Dispatch : public ::testing::Test {
protected:
    static void SetUpTestSuite() { am_engine_sap_init(); }
    static void TearDownTestSuite() { am_engine_sap_fini(); }
    void SetUp() override
    {
        FakeScanner::calls.clear();
        memset(FakeScanner::answer, 0, sizeof FakeScanner::answer);
    }
    void TearDown() override
    {
        sctrl_sap_scan_text = sapscan_scan_text;
        sctrl_sap_scan_bin = sapscan_scan_bin;
    }
    // The detection name the dispatch gives content of a data type, "" for none.
    static std::string dispatch(const std::string &content, int type, int sub)
    {
        XQIOPlugIn *io = zenta_testio_mem_new(content.data(), content.size());
        ResultPtr r(tarn_event_new_scan_result());
        r->target = strdup("/g/sample");
        r->data_type = type;
        r->data_sub_type = sub;
        EXPECT_EQ(0, am_engine_scan_active_content(io, r.get()));
        zenta_testio_mem_free(io);
        if (!r->virus_head) {
            EXPECT_EQ(0, r->virus_found);
            return "";
        }
        EXPECT_EQ(TARN_SCAN_ACTIVE_CONTENT, r->virus_found);
        EXPECT_EQ(12, r->virus_head->type);
        EXPECT_EQ(8, r->virus_head->sub_type);
        return r->virus_head->name;
    }
    tarn_test::LogCapture log_;
};

TEST_F(Dispatch, RowsOfTheLandedScanners)
{
    struct {
        const char *what;
        std::string content;
        int type, sub;
        const char *name;
    } cases[] = {
        {"GIFAR", fixture("gifar.gif"), XQDT_GIF, 0, "KY_ACTIVE_CONTENT_GIFAR"},
        {"plain GIF", fixture("plain.gif"), XQDT_GIF, 0, ""},
        {"JAR behind a GIF header", "GIF89a" + std::string(200, 'j'), XQDT_JAR, 0, "KY_ACTIVE_CONTENT_GIFAR"},
        {"plain JAR", fixture("notgif.jar"), XQDT_JAR, 0, ""},
        {"PDF with script", fixture("script.pdf"), XQDT_PDF, 0, "KY_ACTIVE_CONTENT_SCRIPT_PDF"},
        {"clean PDF", fixture("clean.pdf"), XQDT_PDF, 0, ""},
        {"JavaScript file", "var a;", -1, 1, "KY_ACTIVE_CONTENT_JAVASCRIPT_FILE"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.name, dispatch(c.content, c.type, c.sub)) << c.what;
}

TEST_F(Dispatch, TextAndByteRowsThroughTheScannerEntries)
{
    sctrl_sap_scan_text = FakeScanner::scan;
    sctrl_sap_scan_bin = FakeScanner::scan;
    // UTF-16LE HTML without a byte-order mark: the first pass (mark: bytes)
    // finds nothing, the second with the sniffed encoding finds it.
    const std::string utf16 = fixture("utf16le.htm").substr(2); // drop the mark
    FakeScanner::answer[1] = 20;
    EXPECT_EQ("KY_ACTIVE_CONTENT_JAVASCRIPT_HTML", dispatch(utf16, XQDT_HTML, 1));
    ASSERT_EQ(2u, FakeScanner::calls.size());
    EXPECT_EQ(0, FakeScanner::calls[0].encoding);
    EXPECT_EQ(1, FakeScanner::calls[1].encoding);
    // Same encoding both ways: one pass only.
    FakeScanner::calls.clear();
    EXPECT_EQ("", dispatch("<p>plain</p>", -1, 15));
    EXPECT_EQ(1u, FakeScanner::calls.size());
    // Result 11 names an external style sheet.
    FakeScanner::answer[0] = 11;
    EXPECT_EQ("KY_ACTIVE_CONTENT_EXTERNAL_XSL", dispatch("<x/>", XQDT_TEXT, 0));
    FakeScanner::answer[0] = 3;
    EXPECT_EQ("KY_ACTIVE_CONTENT_JAVASCRIPT_HTML", dispatch("<x/>", -1, 13));
    // Byte rows: JPEG whole file, other types the first 1024 bytes, GIF
    // after the GIFAR check.
    FakeScanner::calls.clear();
    EXPECT_EQ("KY_ACTIVE_CONTENT_SCRIPT_JPEG", dispatch("jpeg", XQDT_JPEG, 0));
    EXPECT_EQ(0u, FakeScanner::calls.back().limit);
    EXPECT_EQ("KY_ACTIVE_CONTENT_SCRIPT", dispatch("exe", XQDT_EXE, 0));
    EXPECT_EQ(1024u, FakeScanner::calls.back().limit);
    EXPECT_EQ("KY_ACTIVE_CONTENT_SCRIPT_GIF", dispatch(fixture("plain.gif"), XQDT_GIF, 0));
}

TEST_F(Dispatch, MarkupFoundByTheRealScanner)
{
    EXPECT_NE("", dispatch("<html><body><script>alert(1)</script></body></html>", XQDT_HTML, 1));
    EXPECT_EQ("", dispatch("<html><body><p>plain text</p></body></html>", XQDT_HTML, 1));
    // UTF-16LE HTML without a byte-order mark is still read in its encoding.
    std::string utf16;
    for (char c : std::string("<html><body><script>alert(1)</script></body></html>"))
        utf16 += std::string{c, '\0'};
    EXPECT_NE("", dispatch(utf16, XQDT_HTML, 1));
    // Other types are only examined in their first 1024 bytes.
    EXPECT_EQ("", dispatch(std::string(2000, 'A') + "<script>x</script>", XQDT_EXE, 0));
}

TEST(PostExtract, MemberTypesAndExtensions)
{
    ResetDataTypeTable();
    ResultPtr r(tarn_event_new_scan_result());
    r->option = TARN_SCAN_OPT_DTYPE_MEMBERS;
    sctrl_scan_user user {r.get(), nullptr};
    XQRESHANDLE h {5, 0, 0, nullptr};
    RESOURCE res {sizeof(RESOURCE), XQRT_MEMBER, "dir.v1/prog.exe", 0, &h, nullptr};
    // No handle record: type -1/-1 and a log line; nothing breaks.
    RESOURCE bare {sizeof(RESOURCE), XQRT_MEMBER, "noext", 0, nullptr, nullptr};
    EXPECT_EQ(0, sctrl_post_exact_arch(0, &bare, &user));
    EXPECT_EQ(0, sctrl_post_exact_arch(0, nullptr, &user));
    EXPECT_EQ(0, sctrl_post_exact_arch(0, &res, nullptr));
    // Typed from the handle when the engine cannot re-type it (no context).
    EXPECT_EQ(0, sctrl_post_exact_arch(0, &res, &user));
    ASSERT_EQ(2u, r->nr_object_info);
    const tarn_scan_object_info *o = r->object_info_head;
    EXPECT_STREQ("(noext)", o->name);
    EXPECT_STREQ("", o->extension);
    o = o->next;
    EXPECT_STREQ("(dir.v1/prog.exe)", o->name);
    EXPECT_STREQ("exe", o->extension);
    EXPECT_EQ(-1, o->type) << "type 5 without the com extension";
    EXPECT_EQ(11, o->sub_type);
    // Without option bit 0 nothing is recorded.
    r->option = 0;
    EXPECT_EQ(0, sctrl_post_exact_arch(0, &res, &user));
    EXPECT_EQ(2u, r->nr_object_info);
}

// With the inventory asked for member types, the query carries a plug-in over
// the member's own bytes: the inventory's helper would otherwise open the
// member's name as a path of this host (a hostile archive names one it likes).
struct TypingInventory {
    static inline std::vector<std::string> asked;   // "path|io" per query
    static int Route(tarn_event_t *ev, void **, uint64_t *)
    {
        if (ev->dst_module_id != TARN_MODULE_METAINV || ev->event_id != TARN_EVENT_METAINV_QUERY)
            return -1;
        auto *q = static_cast<metainv_query_payload *>(ev->payload);
        XQIOPlugIn *io = q->user_data->io;
        asked.push_back(std::string(q->input->path) + (io ? "|io" : "|path"));
        XQDTYPE dt {-2, -2};
        if (!io || XQResourceDataType(0, io, XQRT_IOPLUGIN, 0, 0, &dt) < 0) {
            q->rc = 3;   // the real helper: a path it cannot open here
            return 0;
        }
        q->output->data_type = dt.dt_Type;
        q->output->data_sub_type = dt.dt_SubType;
        q->output->result_flags |= METAINV_FLAG_FILE_TYPE;
        q->rc = 0;
        return 0;
    }
};

TEST(PostExtract, MemberTypedFromItsOwnBytesThroughTheInventory)
{
    ResetDataTypeTable();
    const std::string pdf = "%PDF-1.4\n1 0 obj << >> endobj\n";
    for (uint32_t max_read : {0u, 1u, 7u}) {
        SCOPED_TRACE(max_read);
        XQIOPlugIn *io = zenta_testio_mem_new(pdf.data(), pdf.size());
        zenta_testio_mem_set_max_read(io, max_read);
        RESOURCE *opened = nullptr;
        ASSERT_EQ(0, XQOpenResource(io, XQRT_IOPLUGIN, XQ_OPEN_READ, 0, 0, &opened));
        RESOURCE member = *opened;
        member.r_Type = XQRT_MEMBER;
        member.r_Name = "etc/passwd";
        member.r_Private = nullptr;
        ResultPtr r(tarn_event_new_scan_result());
        r->option = TARN_SCAN_OPT_DTYPE_MEMBERS;
        sctrl_scan_user user {r.get(), nullptr};
        am_engine_options()->filetype_cache_enable = 1;
        TypingInventory::asked.clear();
        tarn_event_router_fn old = tarn_event_set_router(&TypingInventory::Route);
        EXPECT_EQ(0, sctrl_post_exact_arch(0, &member, &user));
        tarn_event_set_router(old);
        am_engine_options_reset();
        ASSERT_EQ(std::vector<std::string>{"etc/passwd|io"}, TypingInventory::asked);
        ASSERT_EQ(1u, r->nr_object_info);
        EXPECT_EQ(XQDT_PDF, r->object_info_head->type);
        XQCloseResource(opened);
        zenta_testio_mem_free(io);
    }
}

// Most binary files have no data type the engine knows: that is no warning,
// only a debug line; other failures stay warnings.
TEST(MimeType, UnknownDataTypeIsADebugLine)
{
    tarn_test::LogCapture log;
    const std::string content("\x01\x02\x03\x04 binary \xfe\xff");
    XQIOPlugIn *io = zenta_testio_mem_new(content.data(), content.size());
    ResultPtr r(tarn_event_new_scan_result());
    r->target = strdup("/g/blob.bin");
    EXPECT_EQ(0, am_engine_check_mime_type(0, io, r.get()));
    EXPECT_EQ(-2, r->data_type);
    EXPECT_EQ(1u, log.Count("[qo_am/7] | XQResourceDataType() failed: -2")) << log.All();
    log.Clear();
    EXPECT_EQ(0, am_engine_check_mime_type(0x7777, io, r.get())); // no such engine context
    EXPECT_EQ(1u, log.Count("[qo_am/4] | XQResourceDataType() failed:")) << log.All();
    zenta_testio_mem_free(io);
}

TEST(Inventory, FileTypeThroughTheInventoryModule)
{
    FakeInv inv(TARN_BUILD_LIB_DIR, "type=6015,subtype=2");
    ASSERT_TRUE(inv.Ok());
    am_engine_options()->filetype_cache_enable = 1;
    const std::string content = "%PDF-1.4";
    XQIOPlugIn *io = zenta_testio_mem_new(content.data(), content.size());
    ResultPtr r(tarn_event_new_scan_result());
    r->target = strdup("/g/doc.pdf");
    r->size = content.size();
    EXPECT_EQ(0, am_engine_check_mime_type(0, io, r.get()));
    EXPECT_EQ(6015, r->data_type);
    EXPECT_EQ(2, r->data_sub_type);
    // No type in the answer: -2/-2 stay.
    inv.Configure("");
    EXPECT_EQ(0, am_engine_check_mime_type(0, io, r.get()));
    EXPECT_EQ(-2, r->data_type);
    am_engine_options_reset();
    zenta_testio_mem_free(io);
}

} // namespace
