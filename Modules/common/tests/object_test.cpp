/*
 * Exercises the allocation, clone, dump and free functions of the event records with small
 * hand-built objects. The helpers tag and process_with_image build parts whose strings and
 * sub-objects are heap memory handed over to the record, so the record's own free call must
 * release all of them. tarn_records_fail_alloc_after is set around clone and alloc calls to check
 * that a half-built result comes back as null. Dumps run under a LogCapture so their printed lines
 * can be matched against expected text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tarn_file_event.h"
#include "tarn_network_event.h"
#include "tarn_object.h"
#include "tarn_process_event.h"
#include "tarn_records_alloc.h"
#include "tarn_test/log_capture.h"

namespace {

// Builds a tag whose name and tactic strings are heap copies, so the tag's free call owns them.
tarn_object_tag *tag(uint32_t id, const char *name)
{
    tarn_object_tag *t = TARNObjectTagAlloc();
    t->evtID = id;
    t->evtName = strdup(name);
    t->mitreTactics = strdup("TA0002");
    return t;
}

// Builds a process with a file image whose sha256 buffer is TARN_SHA256_LEN zeroed bytes; every
// pointer is heap memory given to the process, so one process free has to release the image and
// its strings as well.
tarn_object_process_t *process_with_image()
{
    tarn_object_process_t *p = TARNObjectProcessAlloc();
    p->pid = 42;
    p->cmdline = strdup("/bin/sh -c x");
    p->euid = 0;
    p->eusername = strdup("root");
    p->image = TARNObjectFileAlloc();
    p->image->path = strdup("/bin/sh");
    p->image->sha256 = static_cast<uint8_t *>(calloc(1, TARN_SHA256_LEN));
    return p;
}

// Each allocator stamps its record version: 1 for a file, 2 for a tag, and 1 in the common header
// of the pre-exec event.
TEST(Objects, AllocationSetsTheVersion)
{
    tarn_object_file_t *f = TARNObjectFileAlloc();
    tarn_object_tag *t = TARNObjectTagAlloc();
    tarn_process_exec_pre *e = TARNProcessExecPreAlloc();
    EXPECT_EQ(f->version, 1u);
    EXPECT_EQ(t->version, 2u);
    EXPECT_EQ(e->common.version, 1u);
    TARNObjectFileFree(f);
    TARNObjectTagFree(t);
    TARNProcessExecPreFree(e);
}

// The clone must be deep: each copy is a new node with a new name string, linked through next in
// input-array order. A single free on the head releases the whole chain, while the three originals
// are freed one by one.
TEST(Tags, ArrayCloneLinksTheClonesInArrayOrder)
{
    tarn_object_tag *tags[3] = {tag(1, "one"), tag(2, "two"), tag(3, "three")};
    tarn_object_tag *chain = TARNObjectTagArrayClone(tags, 3);
    ASSERT_NE(chain, nullptr);
    const char *names[] = {"one", "two", "three"};
    int i = 0;
    for (tarn_object_tag *t = chain; t; t = t->next, ++i) {
        ASSERT_LT(i, 3);
        EXPECT_EQ(t->evtID, static_cast<uint32_t>(i + 1));
        EXPECT_STREQ(t->evtName, names[i]);
        EXPECT_NE(t, tags[i]);
        EXPECT_NE(t->evtName, tags[i]->evtName);
    }
    EXPECT_EQ(i, 3);
    for (auto *t : tags)
        TARNObjectTagFree(t);
    TARNObjectTagFree(chain);

    // Cloning a chain copies the whole chain.
    tarn_object_tag *a = tag(1, "a");
    a->next = tag(2, "b");
    // A tag that already has a next is cloned together with its successor, so freeing a and c each
    // releases two nodes.
    tarn_object_tag *c = TARNObjectTagClone(a);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->next, nullptr);
    EXPECT_STREQ(c->next->evtName, "b");
    TARNObjectTagFree(a);
    TARNObjectTagFree(c);
}

TEST(Tags, FailedArrayCloneFreesThePartialChain)
{
    tarn_object_tag *tags[3] = {tag(1, "one"), tag(2, "two"), tag(3, "three")};
    // For each setting of tarn_records_fail_alloc_after from 0 to 8, the three-tag clone must
    // return null rather than a partial chain. The originals stay untouched so they can still be
    // freed at the end.
    for (int n = 0; n < 9; ++n) {
        tarn_records_fail_alloc_after(n);
        tarn_object_tag *chain = TARNObjectTagArrayClone(tags, 3);
        tarn_records_fail_alloc_after(-1);
        EXPECT_EQ(chain, nullptr) << n;
    }
    for (auto *t : tags)
        TARNObjectTagFree(t);
}

TEST(Buffer, FreedByTheReleaseOfTheLastHolder)
{
    // The buffer takes the strdup'd string as its data and starts at a count of 0. Each addref
    // returns the same buffer, so after two of them the count is 2. The first release leaves 1
    // with the data still readable, and the release that brings it to 0 frees it.
    tarn_buffer *b = tarn_buffer_alloc(strdup("payload"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->refcount, 0u);
    EXPECT_EQ(tarn_buffer_addref(b), b);
    tarn_buffer_addref(b);
    EXPECT_EQ(b->refcount, 2u);
    tarn_buffer_release(b);
    EXPECT_EQ(b->refcount, 1u); // still alive after the first release
    EXPECT_STREQ(static_cast<char *>(b->data), "payload");
    tarn_buffer_release(b); // freed here (the leak checker sees it)
    // Releasing null must be harmless.
    tarn_buffer_release(nullptr);
}

// Each case puts the same object type in both the source and the target slot, calling make twice
// so the slots never share a pointer. The suspicious-event free must pick the matching free
// function from srcType and targetType, and only the type 77 case may log the unknown-type line.
TEST(SuspiciousEvent, SourceAndTargetAreFreedByTheirType)
{
    struct {
        uint32_t type;
        void *(*make)();
    } cases[] = {
        {TARN_OBJECT_TYPE_TEXT, []() -> void * { return strdup("text"); }},
        {TARN_OBJECT_TYPE_TEXT_9, []() -> void * { return strdup("text9"); }},
        {TARN_OBJECT_TYPE_FILE, []() -> void * {
             tarn_object_file_t *f = TARNObjectFileAlloc();
             f->path = strdup("/f");
             return f;
         }},
        {TARN_OBJECT_TYPE_PROCESS, []() -> void * { return process_with_image(); }},
        {TARN_OBJECT_TYPE_NETCONN, []() -> void * {
             tarn_object_netconn_t *n = TARNObjectNetConnAlloc();
             n->remoteAddr = strdup("10.0.0.1");
             return n;
         }},
        {TARN_OBJECT_TYPE_DNSQUERY, []() -> void * {
             tarn_object_dnsquery_t *d = TARNObjectDNSQueryAlloc();
             d->queryPath = strdup("example.org");
             return d;
         }},
        {TARN_OBJECT_TYPE_MEMORY, []() -> void * {
             tarn_object_memory_t *m = TARNObjectMemoryAlloc();
             m->file = TARNObjectFileAlloc();
             m->file->username = strdup("u");
             return m;
         }},
        {TARN_OBJECT_TYPE_APICALL, []() -> void * {
             tarn_object_apicall_t *a = TARNObjectAPICallAlloc();
             a->args[5] = strdup("arg");
             return a;
         }},
        {TARN_OBJECT_TYPE_TAG, []() -> void * { return tag(9, "t"); }},
        {77, []() -> void * { return calloc(1, 32); }}, // undefined type: block freed, logged
    };
    for (const auto &c : cases) {
        tarn_process_suspicious *e = TARNProcessSuspiciousAlloc();
        ASSERT_NE(e, nullptr);
        e->owner = process_with_image();
        e->targetType = c.type;
        e->targetObject = c.make();
        e->srcType = c.type;
        e->sourceObject = c.make();
        e->tag = tag(1, "x");
        // The capture is opened anew for each case, so the unknown-type check sees only this
        // case's dump and free.
        tarn_test::LogCapture log(255);
        TARNProcessSuspiciousDump(e);
        TARNProcessSuspiciousFree(e);
        EXPECT_EQ(log.Contains("Unknown object type 77"), c.type == 77);
    }
    TARNProcessSuspiciousFree(nullptr);
}

TEST(FileEvent, TheHeaderOwnsTheAttachedObject)
{
    // destroyed is static because the destroy hook is a capture-less lambda converted to a
    // function pointer, which cannot refer to a local variable.
    static int destroyed = 0;
    // base is the first member, so the tarn_attached_object pointer passed to destroy is also the
    // address calloc returned, which free(p) needs.
    struct Obj {
        tarn_attached_object base;
    };
    tarn_file_common *e = TARNFileCommonAlloc();
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->scan_request, nullptr);
    auto *o = static_cast<Obj *>(calloc(1, sizeof(Obj)));
    o->base.destroy = [](tarn_attached_object *p) {
        destroyed++;
        free(p);
    };
    e->common.obj = &o->base;
    e->scan_request->obj = &o->base; // the same object, seen from the request
    e->scan_request->path = strdup("/scan/me");
    e->common.payload = strdup("payload");
    e->subject = process_with_image();
    // The same attached object hangs off both the header and the scan request, yet freeing the
    // event must call destroy exactly once.
    TARNFileCommonFree(e);
    EXPECT_EQ(destroyed, 1);

    // A failed request allocation frees the half-made event.
    tarn_records_fail_alloc_after(1);
    // With the failure set after one allocation, the event allocation must come back null.
    EXPECT_EQ(TARNFileCommonAlloc(), nullptr);
    tarn_records_fail_alloc_after(-1);
}

// Each record is filled with some sub-objects, then dumped and freed; the dump must cope with
// every field the allocator left unset.
TEST(Events, FreeEveryPartAndDumpWithoutCrashing)
{
    tarn_test::LogCapture log(255);
    tarn_process_exec_post *post = TARNProcessExecPostAlloc();
    post->subject = process_with_image();
    post->object = process_with_image();
    post->targetFile = TARNObjectFileAlloc();
    post->tag = tag(5, "exec");
    strcpy(post->common.uuid, "0000-0000-0000");
    post->common.opTime = UINT64_C(0x1122334455667788);
    TARNProcessExecPostDump(post);
    TARNProcessExecPostFree(post);
    // opType is never set and prints as zero, and opTime 0x1122334455667788 must print whole as
    // the unsigned decimal 1234605616436508552.
    EXPECT_TRUE(log.Contains("[ProcessPostExecEvt] version=1, uuid=0000-0000-0000, opType=0x00000000, opTime=1234605616436508552"));
    // Tags in the dump carry their index in the chain, 0 for the first.
    EXPECT_TRUE(log.Contains("[TagObj-0] version=2, evtID=5, evtName=exec"));

    tarn_process_mmap *mm = TARNProcessMmapAlloc();
    mm->object = TARNObjectFileAlloc();
    TARNProcessMmapDump(mm);
    TARNProcessMmapFree(mm);

    tarn_object_memory_t *mem = TARNObjectMemoryAlloc();
    mem->start = UINT64_C(0x7f0000001000);
    TARNObjectMemoryDump(mem);
    TARNObjectMemoryFree(mem);
    EXPECT_TRUE(log.Contains("start=0x7f0000001000")); // 64-bit value printed whole

    tarn_network_event *net = TARNNetworkEventAlloc();
    net->object = TARNObjectNetConnAlloc();
    net->object->localAddr = strdup("127.0.0.1");
    TARNNetworkEventDump(net);
    TARNNetworkEventFree(net);

    tarn_dnsquery_event *dns = TARNDNSQueryEventAlloc();
    dns->object = TARNObjectDNSQueryAlloc();
    TARNDNSQueryEventFree(dns);

    tarn_process_clone *cl = TARNProcessCloneAlloc();
    TARNProcessCloneFree(cl);
    tarn_process_terminate *te = TARNProcessTerminateAlloc();
    TARNProcessTerminateFree(te);
    tarn_process_common *pc = TARNProcessCommonAlloc();
    // The common header owns the malloc'd payload, so the process free releases it.
    pc->common.payload = malloc(4);
    TARNProcessCommonFree(pc);
    tarn_process_exec_pre *pre = TARNProcessExecPreAlloc();
    pre->object = TARNObjectFileAlloc();
    TARNProcessExecPreFree(pre);
}

TEST(BmSettings, InitAndCopy)
{
    tarn_quenk_config q;
    // Init returns 1 and sets switch_3 to 1 and both levels to 2.
    ASSERT_EQ(tarn_quenk_config_init(&q), 1);
    EXPECT_EQ(q.switch_3, 1);
    EXPECT_EQ(q.level_1, 2u);
    EXPECT_EQ(q.level_2, 2u);
    q.texts.insert("b");
    q.texts.insert("a");
    tarn_quenk_config q2;
    tarn_quenk_config_init(&q2);
    ASSERT_EQ(tarn_quenk_config_copy(&q, &q2), 1);
    // texts keeps its entries sorted, so the copy's first element is "a" even though "b" was
    // inserted first.
    EXPECT_EQ(*q2.texts.begin(), "a");
    EXPECT_EQ(tarn_quenk_config_copy(nullptr, &q2), 0);

    tarn_bmengine_config b;
    b.texts.insert("x");
    // The bm init empties a texts set that was already filled, and a null argument to init or copy
    // makes it return 0.
    ASSERT_EQ(tarn_bm_config_init(&b), 1);
    EXPECT_TRUE(b.texts.empty());
    EXPECT_EQ(tarn_bm_config_init(nullptr), 0);
    EXPECT_EQ(tarn_bm_config_copy(&b, nullptr), 0);
}

} // namespace
