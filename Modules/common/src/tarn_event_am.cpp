/*
 * Allocates, frees and deep-copies the records passed around for scan events: scan requests, scan
 * results with their virus, object and error lists, sync requests and responses, and notification
 * lists. Every constructor returns a zeroed block from the records allocator, and the exported
 * free functions accept null and release each owned text before the record that holds it.
 * Member-pointer tables list the owned texts and digests of requests and results, so freeing and
 * duplicating walk the same set. Duplication clears every owned pointer of a shallow copy before
 * filling it, so freeing a half-built duplicate never touches the source. Size estimates for sync
 * records add the heap blocks they own to the length of their JSON report text.
 */
#include "tarn_event_am.h"

#include <glib.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "tarn_log.h"
#include "tarn_records_alloc.h"

namespace {

// One zeroed T from the records allocator; callers treat a null return as an allocation failure.
template <typename T> T *new_zeroed()
{
    return static_cast<T *>(tarn_records_calloc(1, sizeof(T)));
}

// Frees a single node without following next, so the caller must have unlinked it already; the
// node must not be null.
void free_virus_node(tarn_scan_virus_info *v)
{
    free(v->layer_path);
    free(v->sha1);
    free(v);
}

// Walks from o to the end of the chain, reading next before each free; a null start is an empty
// list. It also frees a lone node when that node's next is null.
void free_object_infos(tarn_scan_object_info *o)
{
    while (o) {
        tarn_scan_object_info *next = o->next;
        free(o->name);
        free(o->mime_type);
        free(o->extension);
        free(o);
        o = next;
    }
}

void free_error_infos(tarn_scan_error_info *e)
{
    while (e) {
        tarn_scan_error_info *next = e->next;
        free(e->layer_path);
        free(e);
        e = next;
    }
}

// The record sits inside the result's array and is not freed itself, so its pointers are reset to
// keep a second free harmless.
void free_file_record(tarn_scan_file_record *r)
{
    free(r->path);
    free(r->owner);
    free(r->group);
    free(r->sha1);
    r->path = r->owner = r->group = nullptr;
    r->sha1 = nullptr;
}

// Copies exactly TARN_SHA1_LEN bytes, so every digest field is held to that fixed length, unlike
// the NUL-ended texts.
uint8_t *dup_digest(const uint8_t *d)
{
    return static_cast<uint8_t *>(tarn_records_memdup(d, TARN_SHA1_LEN));
}

// Owned texts of the scan result, outside the lists and the nested records.
char *tarn_scan_result::*const kResultTexts[] = {
    &tarn_scan_result::target,       &tarn_scan_result::local_path,    &tarn_scan_result::path_prefix,
    &tarn_scan_result::quarantine_info, &tarn_scan_result::user_name, &tarn_scan_result::group_name,
    &tarn_scan_result::process_image_path, &tarn_scan_result::mime_type, &tarn_scan_result::md5,
    &tarn_scan_result::sha1,         &tarn_scan_result::sha256,        &tarn_scan_result::path_sha1,
    &tarn_scan_result::container_id, &tarn_scan_result::request_text,  &tarn_scan_result::process_chain,
};

// Raw digest bytes, copied with dup_digest rather than as strings.
uint8_t *tarn_scan_result::*const kResultDigests[] = {
    &tarn_scan_result::process_sha1,
    &tarn_scan_result::file_sha1,
    &tarn_scan_result::file_path_sha1,
};

// Owned texts of a request, freed by tarn_event_free_scan_request.
char *tarn_scan_request::*const kRequestTexts[] = {
    &tarn_scan_request::path,         &tarn_scan_request::local_path, &tarn_scan_request::path_prefix,
    &tarn_scan_request::process_image_path, &tarn_scan_request::container_id,
    &tarn_scan_request::user_name,    &tarn_scan_request::group_name,
};

// Frees nr_outer_layer entries and then the array; resetting the count and pointer leaves the
// result consistent if it is freed again.
void free_outer_layers(tarn_scan_result *r)
{
    if (r->outer_layers) {
        for (int32_t i = 0; i < r->nr_outer_layer; ++i)
            free(r->outer_layers[i]);
        free(r->outer_layers);
    }
    r->outer_layers = nullptr;
    r->nr_outer_layer = 0;
}

} // namespace

extern "C" {

// An attached object with its own destroy callback is left to free itself; the block is freed here
// only when there is none.
void tarn_attached_object_destroy(tarn_attached_object *obj)
{
    if (!obj)
        return;
    if (obj->destroy)
        obj->destroy(obj);
    else
        free(obj);
}

tarn_scan_request *tarn_event_new_scan_request(void)
{
    return new_zeroed<tarn_scan_request>();
}

void tarn_event_free_scan_request(tarn_scan_request *req)
{
    if (!req)
        return;
    // The attached object is released before the texts, and the request block last.
    tarn_attached_object_destroy(req->obj);
    for (auto m : kRequestTexts)
        free(req->*m);
    free(req);
}

tarn_scan_result *tarn_event_new_scan_result(void)
{
    return new_zeroed<tarn_scan_result>();
}

// Unlinks and frees only the head node; when head and tail are the same node the list becomes
// empty. The count is never taken below zero even if it was already out of step with the list.
void tarn_event_free_top_virus_info(tarn_scan_result *res)
{
    if (!res || !res->virus_head)
        return;
    tarn_scan_virus_info *node = res->virus_head;
    if (node == res->virus_tail) {
        res->virus_head = nullptr;
        res->virus_tail = nullptr;
    } else {
        res->virus_head = node->next;
    }
    free_virus_node(node);
    if (res->nr_virus > 0)
        res->nr_virus--;
}

// Pops until the list is empty, then resets tail and count regardless of what they held.
void tarn_event_free_virus_info(tarn_scan_result *res)
{
    if (!res)
        return;
    while (res->virus_head)
        tarn_event_free_top_virus_info(res);
    res->virus_tail = nullptr;
    res->nr_virus = 0;
}

// Lists go first, then the texts and digests, the three embedded file records, the layer array,
// and the config and time data, each through its release callback when one is set, else through
// free.
void tarn_event_free_scan_result(tarn_scan_result *res)
{
    if (!res)
        return;
    tarn_event_free_virus_info(res);
    free_object_infos(res->object_info_head);
    free_error_infos(res->error_info_head);
    for (auto m : kResultTexts)
        free(res->*m);
    for (auto m : kResultDigests)
        free(res->*m);
    for (auto &fr : res->file_records)
        free_file_record(&fr);
    free_outer_layers(res);
    if (res->config_info) {
        if (res->config_info_release)
            res->config_info_release(res->config_info);
        else
            free(res->config_info);
    }
    if (res->time_info) {
        if (res->time_info_free)
            res->time_info_free(res->time_info);
        else
            free(res->time_info);
    }
    tarn_attached_object_destroy(res->obj);
    free(res);
}

tarn_scan_result *tarn_event_duplicate_scan_result(const tarn_scan_result *src)
{
    if (!src)
        return nullptr;
    // A zeroed block, then a shallow copy of every field; the callbacks config_info_release and
    // config_info_ref travel with that copy.
    tarn_scan_result *dup = new_zeroed<tarn_scan_result>();
    if (!dup) {
        TARN_LOG(3, "[AM_Event] Scan result failed to allocate.");
        return nullptr;
    }
    *dup = *src;
    // Nothing the destructor frees may be shared with the source: clear every
    // owned pointer before duplicating, so that a failure frees only ours.
    for (auto m : kResultTexts)
        dup->*m = nullptr;
    // Digests are filled only after the text copies have succeeded.
    for (auto m : kResultDigests)
        dup->*m = nullptr;
    for (auto &fr : dup->file_records)
        fr = tarn_scan_file_record{};
    dup->virus_head = dup->virus_tail = nullptr;
    dup->nr_virus = 0;
    dup->object_info_head = dup->object_info_tail = nullptr;
    dup->nr_object_info = 0;
    dup->error_info_head = dup->error_info_tail = nullptr;
    dup->nr_error_info = 0;
    dup->outer_layers = nullptr;
    dup->nr_outer_layer = 0;
    // The duplicate gets a config reference of its own further on, and only when config_info_ref
    // is set; until then it holds none.
    dup->config_info = nullptr;
    // The time info belongs to the scan in progress and the attached object to
    // the request handling: the duplicate carries neither.
    dup->time_info = nullptr;
    dup->time_info_free = nullptr;
    dup->obj = nullptr;

    // Collects any failed text copy; one failure discards the whole duplicate.
    bool ok = true;
    // Only non-null sources are copied, so a null text stays null and a null from strdup means the
    // allocation failed.
    for (auto m : kResultTexts)
        if (src->*m && !(dup->*m = tarn_records_strdup(src->*m)))
            ok = false;
    // Copies the first three file records and stops after the first one that fails. Its digest is
    // copied even then, and the free path releases it.
    for (int i = 0; i < 3 && ok; ++i) {
        const tarn_scan_file_record &s = src->file_records[i];
        tarn_scan_file_record &d = dup->file_records[i];
        if ((s.path && !(d.path = tarn_records_strdup(s.path))) ||
            (s.owner && !(d.owner = tarn_records_strdup(s.owner))) ||
            (s.group && !(d.group = tarn_records_strdup(s.group))))
            ok = false;
        // A failed digest copy leaves d.sha1 null without marking the duplicate as failed.
        d.sha1 = dup_digest(s.sha1);
    }
    // The zeroed array keeps uncopied entries null, and the count is set before copying so
    // free_outer_layers releases every entry after a partial failure.
    if (ok && src->outer_layers && src->nr_outer_layer > 0) {
        dup->outer_layers = static_cast<char **>(
            tarn_records_calloc(static_cast<size_t>(src->nr_outer_layer), sizeof(char *)));
        if (!dup->outer_layers) {
            ok = false;
        } else {
            dup->nr_outer_layer = src->nr_outer_layer;
            for (int32_t i = 0; i < src->nr_outer_layer; ++i)
                if (src->outer_layers[i] && !(dup->outer_layers[i] = tarn_records_strdup(src->outer_layers[i])))
                    ok = false;
        }
    }
    // Every owned pointer in dup is either null or a copy of its own, so the destructor frees only
    // what was copied here.
    if (!ok) {
        TARN_LOG(3, "[AM_Event] Scan result failed to duplicate texts.");
        tarn_event_free_scan_result(dup);
        return nullptr;
    }
    // A failed digest copy leaves that digest null.
    for (auto m : kResultDigests)
        dup->*m = dup_digest(src->*m);

    // The profile reference: a reference of the duplicate's own, or none.
    if (src->config_info && src->config_info_ref)
        dup->config_info = src->config_info_ref(src->config_info);

    // The list copies are best effort: an allocation failure stops at that node, and the duplicate
    // keeps the nodes copied so far. The counts match those nodes, not the source.
    for (const tarn_scan_virus_info *s = src->virus_head; s; s = s->next) {
        auto *n = new_zeroed<tarn_scan_virus_info>();
        if (!n) {
            TARN_LOG(3, "Failed to allocate memory");
            break;
        }
        *n = *s;
        // next and layer_path are cleared before anything can fail, so free_virus_node on this
        // node never frees the source's text.
        n->next = nullptr;
        n->layer_path = nullptr;
        n->sha1 = dup_digest(s->sha1);
        if (s->layer_path && !(n->layer_path = tarn_records_strdup(s->layer_path))) {
            free_virus_node(n);
            TARN_LOG(3, "Failed to allocate memory");
            break;
        }
        // Appending at the tail keeps the source's order.
        if (dup->virus_tail)
            dup->virus_tail->next = n;
        else
            dup->virus_head = n;
        dup->virus_tail = n;
        dup->nr_virus++;
    }
    for (const tarn_scan_object_info *s = src->object_info_head; s; s = s->next) {
        auto *n = new_zeroed<tarn_scan_object_info>();
        if (!n) {
            TARN_LOG(3, "Failed to allocate memory");
            break;
        }
        *n = *s;
        n->next = nullptr;
        n->name = tarn_records_strdup(s->name);
        n->mime_type = tarn_records_strdup(s->mime_type);
        n->extension = tarn_records_strdup(s->extension);
        // A null copy counts as a failure only where the source had a text. next is already null,
        // so free_object_infos frees just this node.
        if ((s->name && !n->name) || (s->mime_type && !n->mime_type) || (s->extension && !n->extension)) {
            free_object_infos(n);
            TARN_LOG(3, "Failed to allocate memory");
            break;
        }
        if (dup->object_info_tail)
            dup->object_info_tail->next = n;
        else
            dup->object_info_head = n;
        dup->object_info_tail = n;
        dup->nr_object_info++;
    }
    for (const tarn_scan_error_info *s = src->error_info_head; s; s = s->next) {
        auto *n = new_zeroed<tarn_scan_error_info>();
        if (!n) {
            TARN_LOG(3, "Failed to allocate memory");
            break;
        }
        *n = *s;
        n->next = nullptr;
        n->layer_path = nullptr;
        // Same failure rule as the other lists: this node alone is freed, and copying stops.
        if (s->layer_path && !(n->layer_path = tarn_records_strdup(s->layer_path))) {
            free_error_infos(n);
            TARN_LOG(3, "Failed to allocate memory");
            break;
        }
        if (dup->error_info_tail)
            dup->error_info_tail->next = n;
        else
            dup->error_info_head = n;
        dup->error_info_tail = n;
        dup->nr_error_info++;
    }
    // A duplicate with shortened lists is still returned.
    return dup;
}

/* ---- synchronisation records ---- */

tarn_ods_sync_request *tarn_event_new_ods_sync_request(void)
{
    return new_zeroed<tarn_ods_sync_request>();
}

void tarn_event_free_ods_sync_request(tarn_ods_sync_request *req)
{
    if (!req)
        return;
    free(req->batch_id);
    req->batch_id = nullptr;
    if (req->paths) {
        for (uint32_t i = 0; i < req->count; ++i) {
            // When path_texts is set, the path entries are not freed one by one, and only the
            // path_texts block is freed below.
            if (!req->path_texts)
                free(req->paths[i]);
            req->paths[i] = nullptr;
        }
        free(req->paths);
        req->paths = nullptr;
    }
    free(req->path_texts);
    req->path_texts = nullptr;
    free(req);
}

tarn_ods_sync_infected_file *tarn_event_new_ods_sync_infected_file(void)
{
    return new_zeroed<tarn_ods_sync_infected_file>();
}

// Frees the whole chain and returns null, so a caller can write head =
// tarn_event_free_ods_sync_infected_files(head).
tarn_ods_sync_infected_file *tarn_event_free_ods_sync_infected_files(tarn_ods_sync_infected_file *head)
{
    while (head) {
        tarn_ods_sync_infected_file *next = head->next;
        free(head->path);
        free(head->virus_name);
        free(head->quarantine_id);
        free(head);
        head = next;
    }
    return nullptr;
}

namespace {

/* A heap block with malloc's header: the one estimate of what a block of
 * the records takes. */
uint64_t HeapBlock(const void *p)
{
    // A null pointer costs nothing; any other block counts its usable size plus a fixed 16-byte
    // header.
    return p ? malloc_usable_size(const_cast<void *>(p)) + 16 : 0;
}

/* Length of valid UTF-8 bytes printed inside a JSON string (cJSON): quote,
 * backslash and the five named controls take two bytes, other controls six
 * (\u00XX), every other byte one. */
uint64_t JsonValidBytes(const unsigned char *c, const unsigned char *end)
{
    // Bytes of 128 and above count one each, since valid multibyte UTF-8 is printed raw. For
    // example "a\nb" gives 1 + 2 + 1 = 4, and a 0x01 byte adds 6.
    uint64_t n = 0;
    for (; c < end; ++c) {
        if (*c == '"' || *c == '\\' || *c == '\b' || *c == '\f' || *c == '\n' || *c == '\r' || *c == '\t')
            n += 2;
        else if (*c < 32)
            n += 6;
        else
            n += 1;
    }
    return n;
}

/* Length of a text printed as a JSON string without its quotes, once each
 * byte that is not UTF-8 is replaced by U+FFFD (3 bytes), as the command
 * channel's report makes it (g_utf8_make_valid in its event converter,
 * which asks g_utf8_validate the same way, byte by byte). */
uint64_t JsonTextBytes(const char *s)
{
    // Null counts as the empty text, which gives 0. For example "a\xffb" gives 1 for "a", 3 for
    // the replacement and 1 for "b", so 5.
    uint64_t n = 0;
    const char *at = s ? s : "";
    for (;;) {
        const char *bad = nullptr;
        const bool valid = g_utf8_validate(at, -1, &bad);
        n += JsonValidBytes(reinterpret_cast<const unsigned char *>(at), reinterpret_cast<const unsigned char *>(bad));
        if (valid)
            return n;
        n += 3;
        // Exactly one byte is skipped for each invalid byte, so each invalid byte costs one 3-byte
        // replacement.
        at = bad + 1;
    }
}

} // namespace

uint64_t tarn_ods_sync_infected_file_text_bytes(const tarn_ods_sync_infected_file *f)
{
    if (!f)
        return 0;
    /* The entry's object as the command channel prints it (SyncReportEntry
     * in its event converter: keep the two alike; a unit test there compares
     * them), with empty texts and no digits, and the comma before the next
     * one; four numbers of at most 11 characters. */
    static const char kSkeleton[] = "{\"eventType\":\"am\",\"event\":{\"path\":\"\",\"virusName\":\"\","
                                    "\"virusMajorType\":,\"action\":,\"quarantineID\":\".qtn\",\"errorCode\":}},";
    // sizeof counts the closing NUL, hence the minus one; 4 * 11 leaves room for the four numbers.
    // For example path "/a", virus "V" and quarantine ID "q" add 2 + 1 + 1 to that base.
    return sizeof(kSkeleton) - 1 + 4 * 11 + JsonTextBytes(f->path) + JsonTextBytes(f->virus_name) +
           JsonTextBytes(f->quarantine_id);
}

uint64_t tarn_ods_sync_infected_file_cost(const tarn_ods_sync_infected_file *f)
{
    if (!f)
        return 0;
    // The cost adds the heap held by the entry to the length of the text it becomes in a report.
    const uint64_t record = HeapBlock(f) + HeapBlock(f->path) + HeapBlock(f->virus_name) + HeapBlock(f->quarantine_id);
    return record + tarn_ods_sync_infected_file_text_bytes(f);
}

uint64_t tarn_ods_sync_request_heap_bytes(const tarn_ods_sync_request *req)
{
    if (!req)
        return 0;
    // Per-path blocks are counted only when path_texts is unset, matching what
    // tarn_event_free_ods_sync_request frees.
    uint64_t n = HeapBlock(req) + HeapBlock(req->batch_id) + HeapBlock(req->paths) + HeapBlock(req->path_texts);
    if (req->paths && !req->path_texts)
        for (uint32_t i = 0; i < req->count; ++i)
            n += HeapBlock(req->paths[i]);
    return n;
}

tarn_ods_sync_response *tarn_event_new_ods_sync_response(void)
{
    return new_zeroed<tarn_ods_sync_response>();
}

void tarn_event_free_ods_sync_response(tarn_ods_sync_response *resp)
{
    if (!resp)
        return;
    // Frees the batch id and then the whole infected-file chain.
    free(resp->batch_id);
    tarn_event_free_ods_sync_infected_files(resp->infected_files);
    free(resp);
}

tarn_convert_ods_sync_result *tarn_event_new_convert_ods_sync_result(void)
{
    return new_zeroed<tarn_convert_ods_sync_result>();
}

void tarn_event_free_convert_ods_sync_result(tarn_convert_ods_sync_result *r)
{
    if (!r)
        return;
    // Both sub-records go through their own free functions, which accept null.
    tarn_event_free_ods_sync_request(r->request);
    tarn_event_free_ods_sync_response(r->response);
    free(r);
}

void tarn_event_free_ods_cmd(tarn_event_ods_cmd *cmd)
{
    if (!cmd)
        return;
    // The filter is released through tarn_event_free_rtscan_filter before the command's own path.
    tarn_event_free_rtscan_filter(cmd->filter);
    free(cmd->path);
    free(cmd);
}

void tarn_event_free_ods_cmd_result(tarn_event_ods_cmd_result *res)
{
    if (!res)
        return;
    tarn_event_free_rtscan_filter(res->filter);
    free(res);
}

// Version nodes own no texts, so each node is freed on its own.
void tarn_event_free_patterns_version(tarn_patterns_version *head)
{
    while (head) {
        tarn_patterns_version *next = head->next;
        free(head);
        head = next;
    }
}

void tarn_event_free_hc_cat_common(hc_cat_common *hc)
{
    if (!hc)
        return;
    free(hc->text);
    free(hc);
}

void tarn_event_free_pelk_connection(pelk_connection *pc)
{
    if (!pc)
        return;
    free(pc->server);
    free(pc->error_message);
    free(pc);
}

tarn_notification_list *tarn_notification_list_new(void)
{
    return new_zeroed<tarn_notification_list>();
}

// Returns -1 on a null argument or an allocation failure, leaving the list unchanged, and 0 on
// success. The text is copied first, so a failed realloc frees only that copy and keeps the old
// array.
int tarn_notification_list_append(tarn_notification_list *list, const char *text)
{
    if (!list || !text)
        return -1;
    char *copy = tarn_records_strdup(text);
    if (!copy)
        return -1;
    // Grows by one slot per append; realloc of a null array acts as a first allocation. The count
    // rises only after the grow succeeds.
    auto **grown = static_cast<char **>(realloc(list->texts, (list->count + 1) * sizeof(char *)));
    if (!grown) {
        free(copy);
        return -1;
    }
    grown[list->count++] = copy;
    list->texts = grown;
    return 0;
}

void tarn_notification_list_free(tarn_notification_list *list)
{
    if (!list)
        return;
    // Frees each of count texts, then the array, then the list.
    if (list->texts) {
        for (uint32_t i = 0; i < list->count; ++i)
            free(list->texts[i]);
        free(list->texts);
    }
    free(list);
}

void tarn_event_free_get_notifications(get_notifications *gn)
{
    if (!gn)
        return;
    // Frees the vm id and the list it owns before the record itself.
    free(gn->vm_id);
    tarn_notification_list_free(gn->list);
    free(gn);
}

} // extern "C"
