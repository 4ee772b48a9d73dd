/*
 * Exercises the creation, duplication and free functions for scan results, scan requests,
 * on-demand sync records, notification lists and several small records. The helpers build records
 * by hand with calloc and strdup, so every member they set belongs to the record and must be
 * released by its free function. The callbacks count what happens to shared parts: a fake profile
 * counts references taken and given back, an attached object counts its destructions, and a
 * time-info free counts its calls. The scan-result tests check that the virus list keeps head,
 * tail and count in agreement. They also check that a duplicate is a deep copy that takes its own
 * profile reference and carries no attached object or time info. A hook makes allocations fail,
 * and each duplicate made under it must come back null or consistent.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tarn_event_am.h"
#include "tarn_records_alloc.h"

namespace {

// calloc zeroes the record, so the strncpy bounded to size - 1 always leaves a terminator and next
// starts null; a null layer stays null, so copying an absent layer path is tested too.
tarn_scan_virus_info *virus(const char *name, const char *layer)
{
    auto *v = static_cast<tarn_scan_virus_info *>(calloc(1, sizeof(tarn_scan_virus_info)));
    strncpy(v->name, name, sizeof v->name - 1);
    v->layer_path = layer ? strdup(layer) : nullptr;
    // The first digest byte is set to 0xab so the duplicate test can tell a copied digest from a
    // zeroed one.
    v->sha1 = static_cast<uint8_t *>(calloc(1, TARN_SHA1_LEN));
    v->sha1[0] = 0xab;
    return v;
}

// Appends at the tail and keeps head, tail and nr_virus in the agreement the tests check after
// each removal and duplication.
void append(tarn_scan_result *r, tarn_scan_virus_info *v)
{
    if (r->virus_tail)
        r->virus_tail->next = v;
    else
        r->virus_head = v;
    r->virus_tail = v;
    r->nr_virus++;
}

// A profile reference counting its takers and releases.
struct FakeConfigInfo {
    // refs starts at 1 for the source result's own hold; the tests read it to see that every
    // reference taken is given back.
    int refs = 1;
    int releases = 0;
};
// Release callback: drops one reference.
void release_info(void *p) { static_cast<FakeConfigInfo *>(p)->refs--; }
// Reference callback: counts a new holder and returns the same object, so a duplicate shares the
// profile instead of copying it.
void *take_info(void *p)
{
    static_cast<FakeConfigInfo *>(p)->refs++;
    return p;
}

// An attached object counting how often it is destroyed.
struct CountedObject {
    // base comes first, so the tarn_attached_object pointer passed to destroy can be cast back to
    // the whole CountedObject.
    tarn_attached_object base;
    int *destroyed;
};
// Counts the call and frees the whole allocation, so a second destroy would show as a count of 2.
void destroy_counted(tarn_attached_object *o)
{
    auto *c = reinterpret_cast<CountedObject *>(o);
    (*c->destroyed)++;
    free(c);
}

// Counts calls of the time-info free callback; the duplicate test resets it on each run.
int g_time_info_frees = 0;
void free_time_info(void *p)
{
    g_time_info_frees++;
    free(p);
}

// Fills every owned member (strings, digests, outer layers, the three lists, the profile, the time
// info and the attached object) so that duplicate and free must handle each one; of the file
// records only index 1 is filled.
tarn_scan_result *full_result(int nodes, FakeConfigInfo *info, int *obj_destroyed)
{
    tarn_scan_result *r = tarn_event_new_scan_result();
    strcpy(r->vm_id, "guest-1");
    r->target = strdup("/data/eicar.com");
    r->quarantine_info = strdup("qid");
    r->process_chain = strdup("{\"a\":1}");
    r->md5 = strdup("D41D8CD98F00B204E9800998ECF8427E");
    r->file_sha1 = static_cast<uint8_t *>(calloc(1, TARN_SHA1_LEN));
    r->file_records[1].path = strdup("/bin/sh");
    r->file_records[1].sha1 = static_cast<uint8_t *>(calloc(1, TARN_SHA1_LEN));
    r->nr_outer_layer = 2;
    r->outer_layers = static_cast<char **>(calloc(2, sizeof(char *)));
    r->outer_layers[0] = strdup("a.zip");
    r->outer_layers[1] = strdup("b.tar");
    for (int i = 0; i < nodes; ++i) {
        char name[16];
        snprintf(name, sizeof name, "V%d", i);
        // Node V1 gets no layer path, so a null member inside the list is copied as well.
        append(r, virus(name, i == 1 ? nullptr : "(inner)"));
    }
    auto *oi = static_cast<tarn_scan_object_info *>(calloc(1, sizeof(tarn_scan_object_info)));
    oi->mime_type = strdup("text/html");
    r->object_info_head = r->object_info_tail = oi;
    r->nr_object_info = 1;
    auto *ei = static_cast<tarn_scan_error_info *>(calloc(1, sizeof(tarn_scan_error_info)));
    ei->layer_path = strdup("(x)");
    r->error_info_head = r->error_info_tail = ei;
    r->nr_error_info = 1;
    r->config_info = info;
    r->config_info_release = release_info;
    r->config_info_ref = take_info;
    r->time_info = malloc(8);
    r->time_info_free = free_time_info;
    auto *obj = static_cast<CountedObject *>(calloc(1, sizeof(CountedObject)));
    obj->base.destroy = destroy_counted;
    obj->destroyed = obj_destroyed;
    r->obj = &obj->base;
    return r;
}

TEST(ScanResult, VirusListRemovalTable)
{
    for (int nodes : {1, 3}) {
        tarn_scan_result *r = tarn_event_new_scan_result();
        for (int i = 0; i < nodes; ++i)
            append(r, virus("X", "(l)"));
        tarn_scan_virus_info *second = r->virus_head->next;
        // With one node the list becomes empty and the tail must be cleared; with three, the head
        // moves to the second node and the count drops by one.
        tarn_event_free_top_virus_info(r);
        EXPECT_EQ(r->nr_virus, static_cast<uint32_t>(nodes - 1));
        EXPECT_EQ(r->virus_head, second);
        EXPECT_EQ(r->virus_tail == nullptr, nodes == 1);
        // Frees the rest of the list and zeroes head, tail and count.
        tarn_event_free_virus_info(r);
        EXPECT_EQ(r->virus_head, nullptr);
        EXPECT_EQ(r->virus_tail, nullptr);
        EXPECT_EQ(r->nr_virus, 0u);
        tarn_event_free_top_virus_info(r); // empty list: nothing happens
        tarn_event_free_scan_result(r);
    }
    // Both free functions accept null.
    tarn_event_free_top_virus_info(nullptr);
    tarn_event_free_scan_result(nullptr);
}

TEST(ScanResult, DuplicateOwnsEverythingAndEachObjectIsDestroyedOnce)
{
    for (int nodes : {1, 3}) {
        FakeConfigInfo info;
        int obj_destroyed = 0;
        g_time_info_frees = 0;
        tarn_scan_result *src = full_result(nodes, &info, &obj_destroyed);
        tarn_scan_result *dup = tarn_event_duplicate_scan_result(src);
        ASSERT_NE(dup, nullptr);
        // One reference is the source's and the other was taken through config_info_ref.
        EXPECT_EQ(info.refs, 2) << "the duplicate takes a reference of its own";
        // The attached object and the time info are not carried over, so each is destroyed only
        // when the source is freed.
        EXPECT_EQ(dup->obj, nullptr);
        EXPECT_EQ(dup->time_info, nullptr);
        EXPECT_EQ(dup->nr_virus, static_cast<uint32_t>(nodes));
        // Differing pointers show that the lists, strings, arrays and digests are copied, not
        // shared.
        EXPECT_NE(dup->virus_head, src->virus_head);
        EXPECT_NE(dup->process_chain, src->process_chain);
        EXPECT_NE(dup->outer_layers, src->outer_layers);
        EXPECT_NE(dup->file_records[1].sha1, src->file_records[1].sha1);

        // Freeing the source destroys its object and its time info once each and gives back its
        // profile reference.
        tarn_event_free_scan_result(src);
        EXPECT_EQ(obj_destroyed, 1);
        EXPECT_EQ(g_time_info_frees, 1);
        EXPECT_EQ(info.refs, 1);

        // The duplicate outlives its source intact.
        EXPECT_STREQ(dup->vm_id, "guest-1");
        EXPECT_STREQ(dup->target, "/data/eicar.com");
        EXPECT_STREQ(dup->process_chain, "{\"a\":1}");
        EXPECT_STREQ(dup->outer_layers[1], "b.tar");
        EXPECT_STREQ(dup->file_records[1].path, "/bin/sh");
        int count = 0;
        // Walks the copied list, which must hold V0, V1 and so on in order and end at the
        // duplicate's own tail.
        for (tarn_scan_virus_info *v = dup->virus_head; v; v = v->next) {
            char name[16];
            snprintf(name, sizeof name, "V%d", count);
            EXPECT_STREQ(v->name, name);
            EXPECT_EQ(v->sha1[0], 0xab);
            if (!v->next) {
                EXPECT_EQ(dup->virus_tail, v);
            }
            ++count;
        }
        EXPECT_EQ(count, nodes);
        EXPECT_STREQ(dup->object_info_head->mime_type, "text/html");
        EXPECT_EQ(dup->object_info_tail, dup->object_info_head);
        EXPECT_STREQ(dup->error_info_head->layer_path, "(x)");
        tarn_event_free_scan_result(dup);
        // The duplicate's free gives back its reference, bringing the count to 0, and touches
        // neither the object nor the time info.
        EXPECT_EQ(info.refs, 0);
        EXPECT_EQ(obj_destroyed, 1);
        EXPECT_EQ(g_time_info_frees, 1);
    }
}

TEST(ScanResult, DuplicateWithoutReferenceFunctionHoldsNoProfile)
{
    FakeConfigInfo info;
    int obj_destroyed = 0;
    tarn_scan_result *src = full_result(0, &info, &obj_destroyed);
    // Without a reference function the duplicate takes no profile at all.
    src->config_info_ref = nullptr;
    tarn_scan_result *dup = tarn_event_duplicate_scan_result(src);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->config_info, nullptr);
    tarn_event_free_scan_result(dup);
    // Freeing the duplicate releases nothing; the source keeps its one reference until it is
    // freed.
    EXPECT_EQ(info.refs, 1);
    tarn_event_free_scan_result(src);
    EXPECT_EQ(info.refs, 0);
}

TEST(ScanResult, DuplicateUnderAllocationFailures)
{
    // Whatever allocation fails, the duplicate is either null or consistent,
    // and nothing leaks (checked by the leak sanitizer).
    FakeConfigInfo info;
    int obj_destroyed = 0;
    tarn_scan_result *src = full_result(3, &info, &obj_destroyed);
    // Each run sets a different failure point in the allocation hook before duplicating the same
    // three-node source.
    for (int n = 0; n < 40; ++n) {
        tarn_records_fail_alloc_after(n);
        tarn_scan_result *dup = tarn_event_duplicate_scan_result(src);
        // -1 turns the hook off at once, so the checks and the free below allocate normally.
        tarn_records_fail_alloc_after(-1);
        if (dup != nullptr) {
            uint32_t count = 0;
            tarn_scan_virus_info *last = nullptr;
            for (tarn_scan_virus_info *v = dup->virus_head; v; v = v->next, ++count)
                last = v;
            // A duplicate that comes back must have a count and a tail that match its list.
            EXPECT_EQ(count, dup->nr_virus);
            EXPECT_EQ(dup->virus_tail, last);
        }
        tarn_event_free_scan_result(dup);
        // Whether the copy succeeded or not, the count returns to the source's single reference,
        // so a failed copy gives back any reference it took.
        EXPECT_EQ(info.refs, 1);
    }
    tarn_event_free_scan_result(src);
}

TEST(ScanRequest, FreesTheAttachedObjectThroughItsDestructor)
{
    int destroyed = 0;
    tarn_scan_request *req = tarn_event_new_scan_request();
    auto *obj = static_cast<CountedObject *>(calloc(1, sizeof(CountedObject)));
    obj->base.destroy = destroy_counted;
    obj->destroyed = &destroyed;
    // The request holds obj, path and group_name, and its free must release all three.
    req->obj = &obj->base;
    req->path = strdup("/x");
    req->group_name = strdup("g");
    tarn_event_free_scan_request(req);
    EXPECT_EQ(destroyed, 1);
    // Without a destructor the object is freed with free.
    req = tarn_event_new_scan_request();
    // calloc leaves destroy null.
    req->obj = static_cast<tarn_attached_object *>(calloc(1, 64));
    tarn_event_free_scan_request(req);
    tarn_event_free_scan_request(nullptr);
}

TEST(OdsSync, RequestResponseAndPair)
{
    tarn_ods_sync_request *req = tarn_event_new_ods_sync_request();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->count, 0u);
    EXPECT_EQ(req->paths, nullptr);
    req->batch_id = strdup("b");
    req->count = 2;
    req->paths = static_cast<char **>(calloc(2, sizeof(char *)));
    req->paths[0] = strdup("/a");
    req->paths[1] = strdup("/b");

    tarn_ods_sync_response *resp = tarn_event_new_ods_sync_response();
    // Each new node is pushed at the head, giving a three-node list for the response free to walk.
    for (int i = 0; i < 3; ++i) {
        tarn_ods_sync_infected_file *f = tarn_event_new_ods_sync_infected_file();
        f->path = strdup("/p");
        f->virus_name = strdup("v");
        f->next = resp->infected_files;
        resp->infected_files = f;
    }
    tarn_convert_ods_sync_result *pair = tarn_event_new_convert_ods_sync_result();
    pair->request = req;
    pair->response = resp;
    // Freeing the pair frees the request with its paths and the response with its infected-file
    // list.
    tarn_event_free_convert_ods_sync_result(pair);
    tarn_event_free_convert_ods_sync_result(nullptr);
    // The infected-file free returns null for a null list.
    EXPECT_EQ(tarn_event_free_ods_sync_infected_files(nullptr), nullptr);
}

/* A leak-checker test: it asserts nothing itself, and fails only under
 * LeakSanitizer (or a crash) when a free function misses a member of a partly
 * built record or does not accept null. */
TEST(SmallRecords, FreeFunctionsAcceptNullAndPartlyBuiltRecords)
{
    auto *hc = static_cast<hc_cat_common *>(calloc(1, sizeof(hc_cat_common)));
    // An all-zero record with no member set.
    tarn_event_free_hc_cat_common(hc);
    hc = static_cast<hc_cat_common *>(calloc(1, sizeof(hc_cat_common)));
    hc->text = strdup("ok");
    tarn_event_free_hc_cat_common(hc);
    tarn_event_free_hc_cat_common(nullptr);

    auto *pc = static_cast<pelk_connection *>(calloc(1, sizeof(pelk_connection)));
    pc->server = strdup("s");
    tarn_event_free_pelk_connection(pc);
    tarn_event_free_pelk_connection(nullptr);

    auto *cmd = static_cast<tarn_event_ods_cmd *>(calloc(1, sizeof(tarn_event_ods_cmd)));
    // The filter and the path must both be freed with the command.
    cmd->filter = static_cast<tarn_rtscan_filter *>(calloc(1, sizeof(tarn_rtscan_filter)));
    cmd->path = strdup("/x");
    tarn_event_free_ods_cmd(cmd);
    tarn_event_free_ods_cmd_result(nullptr);

    tarn_patterns_version *head = nullptr;
    // Three versions are chained by pushing at the head, and one call frees the whole chain.
    for (int i = 0; i < 3; ++i) {
        auto *p = static_cast<tarn_patterns_version *>(calloc(1, sizeof(tarn_patterns_version)));
        p->next = head;
        head = p;
    }
    tarn_event_free_patterns_version(head);
}

TEST(Notifications, ReaderFillsTheListAndTheEventFreesWhatIsLeft)
{
    auto *gn = static_cast<get_notifications *>(calloc(1, sizeof(get_notifications)));
    gn->vm_id = strdup("guest");
    gn->list = tarn_notification_list_new();
    // Append returns 0 on success and -1 for a null list.
    ASSERT_EQ(tarn_notification_list_append(gn->list, "first"), 0);
    ASSERT_EQ(tarn_notification_list_append(gn->list, "second"), 0);
    EXPECT_EQ(gn->list->count, 2u);
    EXPECT_STREQ(gn->list->texts[1], "second");
    EXPECT_EQ(tarn_notification_list_append(nullptr, "x"), -1);
    tarn_event_free_get_notifications(gn); // frees the texts left in the list

    // A requester that keeps its list clears the pointer first.
    gn = static_cast<get_notifications *>(calloc(1, sizeof(get_notifications)));
    // mine stays with the test, which frees it with tarn_notification_list_free after the event is
    // gone.
    tarn_notification_list *mine = tarn_notification_list_new();
    gn->list = mine;
    tarn_notification_list_append(mine, "kept");
    gn->list = nullptr;
    tarn_event_free_get_notifications(gn);
    EXPECT_STREQ(mine->texts[0], "kept");
    tarn_notification_list_free(mine);
    tarn_event_free_get_notifications(nullptr);
}

} // namespace
