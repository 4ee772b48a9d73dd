/*
 * Allocation, release and level-7 log dumping for the record object types, plus a
 * reference-counted data buffer and two settings blocks. Each Alloc returns an object from
 * tarn_records_calloc with its version set; each Free accepts null and releases owned strings and
 * nested objects before the object itself. Dumps print null strings as "(null)". Tags form singly
 * linked chains that are freed, dumped and cloned as a whole. The Typed functions take a void
 * pointer and a type code and hand the pointer to the matching routine.
 */
#include "tarn_object.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tarn_log.h"
#include "tarn_records_alloc.h"

namespace {

// The version is written only when the allocation succeeded, so null is passed back unchanged;
// tags use version 2, every other object type here uses 1.
template <typename T> T *alloc_versioned(uint32_t version)
{
    auto *p = static_cast<T *>(tarn_records_calloc(1, sizeof(T)));
    if (p)
        p->version = version;
    return p;
}

// Keeps a null pointer from reaching a %s conversion in the log format.
const char *nz(const char *s) { return s ? s : "(null)"; }

// Writes two lowercase hex digits per byte, high nibble first, so byte 0x3c becomes "3c"; the
// caller supplies the length, and a null buffer prints as "(null)".
std::string hex_lower(const uint8_t *d, size_t len)
{
    if (!d)
        return "(null)";
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        s.push_back(digits[d[i] >> 4]);
        s.push_back(digits[d[i] & 0xf]);
    }
    return s;
}

// Frees only the seven text fields, not the tag or its next link, so both the chain free and the
// failed-clone path can share it.
void free_tag_fields(tarn_object_tag *t)
{
    free(t->evtName);
    free(t->provider);
    free(t->cves);
    free(t->mitreTactics);
    free(t->mitreTechniques);
    free(t->extraData);
    free(t->behaviorType);
}

// Copy of one tag without its chain; null when a text cannot be copied.
tarn_object_tag *clone_one_tag(const tarn_object_tag *s)
{
    auto *t = static_cast<tarn_object_tag *>(tarn_records_calloc(1, sizeof(tarn_object_tag)));
    if (!t)
        return nullptr;
    t->version = s->version;
    t->evtID = s->evtID;
    t->action = s->action;
    t->rating = s->rating;
    t->evtName = tarn_records_strdup(s->evtName);
    t->provider = tarn_records_strdup(s->provider);
    t->cves = tarn_records_strdup(s->cves);
    t->mitreTactics = tarn_records_strdup(s->mitreTactics);
    t->mitreTechniques = tarn_records_strdup(s->mitreTechniques);
    t->extraData = tarn_records_strdup(s->extraData);
    t->behaviorType = tarn_records_strdup(s->behaviorType);
    // A copy counts as failed only where the source text was non-null and its copy came back null;
    // a null source field just stays null in the copy.
    if ((s->evtName && !t->evtName) || (s->provider && !t->provider) || (s->cves && !t->cves) ||
        (s->mitreTactics && !t->mitreTactics) || (s->mitreTechniques && !t->mitreTechniques) ||
        (s->extraData && !t->extraData) || (s->behaviorType && !t->behaviorType)) {
        // Every field is freed here, the ones that did copy as well, so a half-built tag is never
        // returned.
        free_tag_fields(t);
        free(t);
        return nullptr;
    }
    return t;
}

} // namespace

extern "C" {

/* ---- file ---- */

tarn_object_file_t *TARNObjectFileAlloc(void) { return alloc_versioned<tarn_object_file_t>(1); }

void TARNObjectFileFree(tarn_object_file_t *o)
{
    if (!o)
        return;
    // Null is a no-op; the object owns its path, name and hash buffers, and each is freed before
    // the object itself.
    free(o->path);
    free(o->username);
    free(o->groupname);
    free(o->md5);
    free(o->sha1);
    free(o->sha256);
    free(o);
}

void TARNObjectFileDump(const tarn_object_file_t *o)
{
    if (!o)
        return;
    TARN_LOG(7,
             "[FILEOBJ] version=%d, size=%" PRIu64 ", flags=0x%.08x, uid=%d, gid=%d, username=%s, groupname=%s, "
             "ctime=%" PRIu64 ", mtime=%" PRIu64 ", path=%s",
             (int)o->version, o->size, o->flags, o->uid, o->gid, nz(o->username), nz(o->groupname), o->ctime,
             o->mtime, nz(o->path));
    TARN_LOG(7, "[FILEOBJ] md5=%s, sha1=%s, sha256=%s", hex_lower(o->md5, TARN_MD5_LEN).c_str(),
             hex_lower(o->sha1, 20).c_str(), hex_lower(o->sha256, TARN_SHA256_LEN).c_str());
}

/* ---- process ---- */

tarn_object_process_t *TARNObjectProcessAlloc(void) { return alloc_versioned<tarn_object_process_t>(1); }

void TARNObjectProcessFree(tarn_object_process_t *o)
{
    if (!o)
        return;
    free(o->cid);
    free(o->cmdline);
    // The image file object belongs to the process and is freed with it, so it must not be shared
    // with another owner.
    TARNObjectFileFree(o->image);
    free(o->rusername);
    free(o->rgroupname);
    free(o->eusername);
    free(o->egroupname);
    free(o);
}

void TARNObjectProcessDump(const tarn_object_process_t *o)
{
    if (!o)
        return;
    // The name array may fill every byte with no terminator, so it is copied into a buffer one
    // byte larger and terminated there before being passed to %s.
    char name[sizeof o->name + 1];
    memcpy(name, o->name, sizeof o->name);
    name[sizeof o->name] = '\0';
    TARN_LOG(7, "[PROCOBJ] version=%d, pid=%d, tid=%d, ppid=%d, sid=%d, name=%s, cmdline=\"%s\", cid=%s",
             (int)o->version, o->pid, o->tid, o->ppid, o->sid, name, nz(o->cmdline), nz(o->cid));
    TARN_LOG(7,
             "[PROCOBJ] ctime=%" PRIu64 ", mtime=%" PRIu64 ", ruid=%d, rgid=%d, rusername=%s, rgroupname=%s, "
             "euid=%d, egid=%d, eusername=%s, egroupname=%s",
             o->ctime, o->mtime, o->ruid, o->rgid, nz(o->rusername), nz(o->rgroupname), o->euid, o->egid,
             nz(o->eusername), nz(o->egroupname));
    TARN_LOG(7, "[PROCOBJ] Dump process image file start");
    TARNObjectFileDump(o->image);
    TARN_LOG(7, "[PROCOBJ] Dump process image file end");
}

/* ---- network connection ---- */

tarn_object_netconn_t *TARNObjectNetConnAlloc(void) { return alloc_versioned<tarn_object_netconn_t>(1); }

void TARNObjectNetConnFree(tarn_object_netconn_t *o)
{
    if (!o)
        return;
    free(o->localAddr);
    free(o->remoteAddr);
    free(o);
}

void TARNObjectNetConnDump(const tarn_object_netconn_t *o)
{
    if (!o)
        return;
    TARN_LOG(7,
             "[NetConnObj] version=%d, family=%d, protocol=%d, localPort=%d, remotePort=%d, localAddr=%s, "
             "remoteAddr=%s",
             (int)o->version, o->family, o->protocol, o->localPort, o->remotePort, nz(o->localAddr),
             nz(o->remoteAddr));
}

/* ---- DNS query ---- */

tarn_object_dnsquery_t *TARNObjectDNSQueryAlloc(void) { return alloc_versioned<tarn_object_dnsquery_t>(1); }

void TARNObjectDNSQueryFree(tarn_object_dnsquery_t *o)
{
    if (!o)
        return;
    free(o->queryPath);
    free(o);
}

void TARNObjectDNSQueryDump(const tarn_object_dnsquery_t *o)
{
    if (!o)
        return;
    TARN_LOG(7, "[DNSQueryObj] version=%d, queryPath=%s", (int)o->version, nz(o->queryPath));
}

/* ---- memory ---- */

tarn_object_memory_t *TARNObjectMemoryAlloc(void) { return alloc_versioned<tarn_object_memory_t>(1); }

void TARNObjectMemoryFree(tarn_object_memory_t *o)
{
    if (!o)
        return;
    // The mapped file object belongs to the memory object and is released with it.
    TARNObjectFileFree(o->file);
    free(o);
}

void TARNObjectMemoryDump(const tarn_object_memory_t *o)
{
    if (!o)
        return;
    // The addresses and flags are 64-bit: printed whole.
    TARN_LOG(7, "[MemObject] version=%d, start=0x%08" PRIx64 ", end=0x%08" PRIx64 ", flags=0x%08" PRIx64 ", type=%u, mode=%u",
             (int)o->version, o->start, o->end, o->flags, o->type, o->mode);
    TARNObjectFileDump(o->file);
}

/* ---- API call ---- */

tarn_object_apicall_t *TARNObjectAPICallAlloc(void) { return alloc_versioned<tarn_object_apicall_t>(1); }

void TARNObjectAPICallFree(tarn_object_apicall_t *o)
{
    if (!o)
        return;
    free(o->apiName);
    // Every argument slot is freed, including the empty ones, which are null.
    for (char *a : o->args)
        free(a);
    free(o->rv);
    free(o);
}

void TARNObjectAPICallDump(const tarn_object_apicall_t *o)
{
    if (!o)
        return;
    TARN_LOG(7, "[APICallObject] version=%d, apiType=%d, apiId=%d, hookNum=%d, apiName=%s, rv=%s", (int)o->version,
             o->apiType, o->apiId, o->hookNum, nz(o->apiName), nz(o->rv));
    // Only non-null slots are logged, each with its own index, so a gap in the arguments shows as
    // a skipped number.
    for (int i = 0; i < TARN_APICALL_NARGS; ++i)
        if (o->args[i])
            TARN_LOG(7, "[APICallObject] args[%d]=%s", i, o->args[i]);
}

/* ---- tags ---- */

tarn_object_tag *TARNObjectTagAlloc(void) { return alloc_versioned<tarn_object_tag>(2); }

void TARNObjectTagFree(tarn_object_tag *t)
{
    // The next link is read before the node is freed, because it cannot be read afterwards; null
    // ends the walk and also makes a null call a no-op.
    while (t) {
        tarn_object_tag *next = t->next;
        free_tag_fields(t);
        free(t);
        t = next;
    }
}

void TARNObjectTagDump(const tarn_object_tag *t)
{
    // Each tag in the chain is numbered from 0 in its log prefix.
    for (int i = 0; t; t = t->next, ++i)
        TARN_LOG(7,
                 "[TagObj-%d] version=%d, evtID=%u, evtName=%s, provider=%s, cves=%s, mitreTactics=%s, "
                 "mitreTechniques=%s, extraData=%s, behaviorType=%s, action=%u, rating=%u",
                 i, (int)t->version, t->evtID, nz(t->evtName), nz(t->provider), nz(t->cves), nz(t->mitreTactics),
                 nz(t->mitreTechniques), nz(t->extraData), nz(t->behaviorType), t->action, t->rating);
}

tarn_object_tag *TARNObjectTagClone(const tarn_object_tag *tag)
{
    tarn_object_tag *head = nullptr, *tail = nullptr;
    // Copies the chain in order, appending each copy at the tail; a null input returns null, and
    // if any copy fails, everything built so far is freed and the call returns null.
    for (const tarn_object_tag *s = tag; s; s = s->next) {
        tarn_object_tag *c = clone_one_tag(s);
        if (!c) {
            TARNObjectTagFree(head);
            return nullptr;
        }
        if (tail)
            tail->next = c;
        else
            head = c;
        tail = c;
    }
    return head;
}

tarn_object_tag *TARNObjectTagArrayClone(tarn_object_tag *const *tags, int count)
{
    // A null array or a count of zero or less returns null, and null entries inside the array are
    // skipped.
    if (!tags || count <= 0)
        return nullptr;
    tarn_object_tag *head = nullptr, *tail = nullptr;
    for (int i = 0; i < count; ++i) {
        if (!tags[i])
            continue;
        // Each entry may itself be a chain, so its whole clone is appended and the tail is then
        // walked to the clone's last node; for tags {A->B, null, C} the result is A'->B'->C'.
        tarn_object_tag *c = TARNObjectTagClone(tags[i]);
        if (!c) {
            // One failed clone discards the whole result, and the caller gets null instead of a
            // partial chain.
            TARNObjectTagFree(head);
            return nullptr;
        }
        if (tail)
            tail->next = c;
        else
            head = c;
        tail = c;
        while (tail->next)
            tail = tail->next;
    }
    return head;
}

/* ---- typed objects ---- */

void TARNObjectFreeTyped(void *obj, uint32_t type)
{
    if (!obj)
        return;
    // The three text codes mean a plain heap string, freed directly; each other known code calls
    // its type's Free, which also releases the nested parts.
    switch (type) {
    case TARN_OBJECT_TYPE_TEXT:
    case TARN_OBJECT_TYPE_TEXT_8:
    case TARN_OBJECT_TYPE_TEXT_9:
        free(obj);
        break;
    case TARN_OBJECT_TYPE_FILE:
        TARNObjectFileFree(static_cast<tarn_object_file_t *>(obj));
        break;
    case TARN_OBJECT_TYPE_PROCESS:
        TARNObjectProcessFree(static_cast<tarn_object_process_t *>(obj));
        break;
    case TARN_OBJECT_TYPE_NETCONN:
        TARNObjectNetConnFree(static_cast<tarn_object_netconn_t *>(obj));
        break;
    case TARN_OBJECT_TYPE_DNSQUERY:
        TARNObjectDNSQueryFree(static_cast<tarn_object_dnsquery_t *>(obj));
        break;
    case TARN_OBJECT_TYPE_MEMORY:
        TARNObjectMemoryFree(static_cast<tarn_object_memory_t *>(obj));
        break;
    case TARN_OBJECT_TYPE_APICALL:
        TARNObjectAPICallFree(static_cast<tarn_object_apicall_t *>(obj));
        break;
    case TARN_OBJECT_TYPE_TAG:
        TARNObjectTagFree(static_cast<tarn_object_tag *>(obj));
        break;
    default:
        // Nothing is known of what it owns: free the block itself.
        TARN_LOG(3, "Unknown object type %d, freeing the block only", (int)type);
        // The error is logged at level 3, then only the outer block is freed, so anything it
        // points to is not released.
        free(obj);
        break;
    }
}

void TARNObjectDumpTyped(const void *obj, uint32_t type, const char *heading)
{
    // The heading is logged even when obj is null, so a missing object still shows its heading.
    if (heading)
        TARN_LOG(7, "%s", heading);
    if (!obj)
        return;
    switch (type) {
    case TARN_OBJECT_TYPE_TEXT:
    case TARN_OBJECT_TYPE_TEXT_8:
    case TARN_OBJECT_TYPE_TEXT_9:
        TARN_LOG(7, "%s", static_cast<const char *>(obj));
        break;
    case TARN_OBJECT_TYPE_FILE:
        TARNObjectFileDump(static_cast<const tarn_object_file_t *>(obj));
        break;
    case TARN_OBJECT_TYPE_PROCESS:
        TARNObjectProcessDump(static_cast<const tarn_object_process_t *>(obj));
        break;
    case TARN_OBJECT_TYPE_NETCONN:
        TARNObjectNetConnDump(static_cast<const tarn_object_netconn_t *>(obj));
        break;
    case TARN_OBJECT_TYPE_DNSQUERY:
        TARNObjectDNSQueryDump(static_cast<const tarn_object_dnsquery_t *>(obj));
        break;
    case TARN_OBJECT_TYPE_MEMORY:
        TARNObjectMemoryDump(static_cast<const tarn_object_memory_t *>(obj));
        break;
    case TARN_OBJECT_TYPE_APICALL:
        TARNObjectAPICallDump(static_cast<const tarn_object_apicall_t *>(obj));
        break;
    case TARN_OBJECT_TYPE_TAG:
        TARNObjectTagDump(static_cast<const tarn_object_tag *>(obj));
        break;
    default:
        // Nothing is read from an unknown object, only its type code is logged.
        TARN_LOG(7, "Unknown object type %d", (int)type);
        break;
    }
}

/* ---- reference-counted buffer ---- */

tarn_buffer *tarn_buffer_alloc(void *data)
{
    // Stores the data pointer and nothing else; if the block cannot be allocated, null is returned
    // and the data stays with the caller.
    auto *b = static_cast<tarn_buffer *>(tarn_records_calloc(1, sizeof(tarn_buffer)));
    if (b)
        b->data = data;
    return b;
}

tarn_buffer *tarn_buffer_addref(tarn_buffer *buf)
{
    if (!buf)
        return nullptr;
    uint32_t old = __atomic_load_n(&buf->refcount, __ATOMIC_RELAXED);
    // A failed compare-exchange reloads old with the current count, and the weak form may also
    // fail spuriously, so the loop runs until one increment lands.
    while (!__atomic_compare_exchange_n(&buf->refcount, &old, old + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
    }
    return buf;
}

void tarn_buffer_release(tarn_buffer *buf)
{
    if (!buf)
        return;
    // fetch_sub returns the count before the decrement, so only the holder that takes it from 1
    // frees the data and the block; acquire-release ordering makes other holders' earlier writes
    // visible before the free.
    if (__atomic_fetch_sub(&buf->refcount, 1, __ATOMIC_ACQ_REL) == 1) {
        free(buf->data);
        free(buf);
    }
}

} // extern "C"

/* ---- behaviour-monitoring settings ---- */

int tarn_bm_config_init(tarn_bmengine_config *c)
{
    // Returns 0 for a null pointer and 1 after every switch and value is zeroed and the texts are
    // cleared.
    if (!c)
        return 0;
    c->switch_1 = c->switch_2 = c->switch_3 = 0;
    c->value_1 = c->value_2 = 0;
    c->texts.clear();
    return 1;
}

int tarn_quenk_config_init(tarn_quenk_config *c)
{
    if (!c)
        return 0;
    c->switch_1 = c->switch_2 = 0;
    // Unlike the others, switch_3 starts at 1 and both levels at 2.
    c->switch_3 = 1;
    c->value = 0;
    c->level_1 = c->level_2 = 2;
    c->texts.clear();
    return 1;
}

int tarn_bm_config_copy(const tarn_bmengine_config *from, tarn_bmengine_config *to)
{
    // Returns 0 if either pointer is null; otherwise the whole struct, texts included, is copied
    // by member assignment.
    if (!from || !to)
        return 0;
    *to = *from;
    return 1;
}

int tarn_quenk_config_copy(const tarn_quenk_config *from, tarn_quenk_config *to)
{
    if (!from || !to)
        return 0;
    *to = *from;
    return 1;
}
