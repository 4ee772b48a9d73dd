// The event patterns the command handlers share: building an event, sending
// it synchronously or to the daemon core, and taking its result as an int, a
// record or a text into the reply.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <glib.h>

#include "cmd_handler_rq.h"
#include "tarn_log.h"

namespace cmd_rq {

tarn_event_t *NewEvent(uint32_t dst, uint32_t id, uint32_t src)
{
    tarn_event_t *ev = tarn_event_alloc(0);
    if (!ev)
        return nullptr;
    ev->dst_module_id = dst;
    ev->event_id = id;
    ev->src_module_id = src;
    return ev;
}

/* The first int of the result; a result shorter than an int is none. */
int ResultInt(const tarn_event_t *ev, int none)
{
    if (!ev->result || ev->result_size < sizeof(int32_t))
        return none;
    int32_t v;
    memcpy(&v, ev->result, sizeof(v));
    return v;
}

/* A private copy of the body, exactly len bytes; null when there is none. */
void *CopyBody(const char *body, uint32_t len)
{
    if (!body || len == 0)
        return nullptr;
    void *p = malloc(len);
    if (p)
        memcpy(p, body, len);
    return p;
}

/* The body as a NUL-terminated text copy. */
char *CopyBodyText(const char *body, uint32_t len)
{
    char *p = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (!p)
        return nullptr;
    if (body && len)
        memcpy(p, body, len);
    p[len] = '\0';
    return p;
}

char *VmCopy(const QoAm_VmId &vm)
{
    return strndup(vm, sizeof(QoAm_VmId) - 1);
}

size_t VmLen(const QoAm_VmId &vm)
{
    return strnlen(vm, sizeof(QoAm_VmId) - 1);
}

/* A vm_id or file id that names a path step of its own would lead a built
 * path out of its folder. */
bool SafePathName(const char *name, bool allow_empty)
{
    if (!name || (!allow_empty && !*name))
        return false;
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/');
}

/* Sends one synchronous event; the payload belongs to the event (freed with
 * free) unless borrowed. Returns the int result, `none` without one, -1 when
 * no event could be made. */
int SendInt(uint32_t dst, uint32_t id, uint32_t src, void *payload, uint64_t size, int none, bool borrowed)
{
    tarn_event_t *ev = NewEvent(dst, id, src);
    if (!ev) {
        if (!borrowed)
            free(payload);
        return -1;
    }
    ev->payload = payload;
    ev->payload_size = size;
    send_tarn_event_sync(ev);
    int rc = ResultInt(ev, none);
    if (borrowed) {
        ev->payload = nullptr;
        ev->payload_size = 0;
    }
    tarn_event_release(ev);
    return rc;
}

/* Sends one synchronous event whose result is not used; 0, or -1 when no
 * event could be made. */
int SendNoResult(uint32_t dst, uint32_t id, uint32_t src, void *payload, uint64_t size)
{
    tarn_event_t *ev = NewEvent(dst, id, src);
    if (!ev) {
        free(payload);
        return -1;
    }
    ev->payload = payload;
    ev->payload_size = size;
    send_tarn_event_sync(ev);
    tarn_event_release(ev);
    return 0;
}

/* Detaches the event's result of `size` bytes as the binary reply (copies it
 * when the event frees its result with a destructor of its own). */
void HandOverResult(tarn_event_t *ev, uint32_t size, Rq &rq)
{
    if (!rq.bin || !rq.bin_len || size == 0)
        return;
    if (!ev->result_destructor) {
        *rq.bin = ev->result;
        *rq.bin_len = size;
        ev->result = nullptr;
        ev->result_size = 0;
        return;
    }
    void *copy = malloc(size);
    if (!copy)
        return;
    memcpy(copy, ev->result, size);
    *rq.bin = copy;
    *rq.bin_len = size;
}

void CopyResultOut(const void *data, size_t size, bool add_nul, Rq &rq)
{
    if (!rq.bin || !rq.bin_len || size + (add_nul ? 1 : 0) == 0 || size >= UINT32_MAX)
        return;
    char *copy = static_cast<char *>(malloc(size + (add_nul ? 1 : 0)));
    if (!copy)
        return;
    memcpy(copy, data, size);
    if (add_nul)
        copy[size] = '\0';
    *rq.bin = copy;
    *rq.bin_len = static_cast<uint32_t>(size + (add_nul ? 1 : 0));
}

/* UTF-8 text of at most `size` bytes (up to a NUL); invalid text is empty. */
std::string ResultText(const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    size_t n = strnlen(p, size);
    if (!g_utf8_validate(p, static_cast<gssize>(n), nullptr))
        return std::string();
    return std::string(p, n);
}

/* ---- event pattern with a record reply (codes 28, 30, 45) ---- */
int RecordCommand(uint32_t dst, uint32_t id, size_t length_offset, Rq &rq)
{
    tarn_event_t *ev = NewEvent(dst, id, kSelf);
    if (!ev)
        return -1;
    ev->payload = rq.len ? rq.body : nullptr;
    ev->payload_size = rq.len;
    send_tarn_event_sync(ev);
    ev->payload = nullptr;
    ev->payload_size = 0;
    if (ev->result && ev->result_size >= length_offset + sizeof(uint32_t)) {
        uint32_t length;
        memcpy(&length, static_cast<const char *>(ev->result) + length_offset, sizeof(length));
        /* The module's own length field must not reach past its result. */
        uint64_t size = std::min<uint64_t>(length, ev->result_size);
        HandOverResult(ev, static_cast<uint32_t>(size), rq);
    }
    tarn_event_release(ev);
    return 0;
}


/* An asynchronous event to the daemon core, with an optional u32 payload. */
int SendToDaemonAsync(uint32_t id, uint32_t src, const uint32_t *word)
{
    tarn_event_t *ev = tarn_event_alloc(word ? sizeof(uint32_t) : 0);
    if (!ev)
        return -1;
    ev->dst_module_id = kDaemon;
    ev->src_module_id = src;
    ev->event_id = id;
    if (word)
        memcpy(ev->payload, word, sizeof(*word));
    send_tarn_event_async(ev);
    tarn_event_release(ev);
    return 0;
}

/* A command whose payload is a copy of the vm_id text and whose result is 0. */
int VmEvent(Rq &rq, uint32_t dst, uint32_t id)
{
    tarn_log_set_uuid(rq.vm);
    char *vm = VmCopy(rq.vm);
    if (!vm)
        return -1;
    return SendNoResult(dst, id, kDaemon, vm, strlen(vm) + 1);
}

/* Payload a copy of the body and its length (none when empty). */
int CopyCommand(Rq &rq, uint32_t dst, uint32_t id, int none)
{
    void *copy = CopyBody(rq.body, rq.len);
    if (rq.len && rq.body && !copy)
        return -1;
    return SendInt(dst, id, kSelf, copy, rq.len, none);
}

/* Codes 25 and 47: a NUL-terminated text handed back with its NUL. The body
 * goes out as a private copy or lent (detached again after the send); the
 * text is copied into the reply or the module's result detached as it. */
int TextRecordCommand(Rq &rq, uint32_t dst, uint32_t id, Body body, TextReply reply)
{
    const bool lent = body == Body::Lend;
    void *payload = lent ? static_cast<void *>(rq.body) : CopyBody(rq.body, rq.len);
    if (!lent && rq.len && rq.body && !payload)
        return -1;
    tarn_event_t *ev = NewEvent(dst, id, kSelf);
    if (!ev) {
        if (!lent)
            free(payload);
        return -1;
    }
    ev->payload = payload;
    ev->payload_size = rq.len;
    send_tarn_event_sync(ev);
    if (lent) {
        ev->payload = nullptr;
        ev->payload_size = 0;
    }
    if (ev->result && ev->result_size) {
        size_t size = static_cast<size_t>(std::min<uint64_t>(ev->result_size, kMaxResultText));
        size_t n = strnlen(static_cast<const char *>(ev->result), size);
        /* Only a text that ends inside the result can be detached as it is. */
        if (reply == TextReply::Detach && n < size && n + 1 <= UINT32_MAX)
            HandOverResult(ev, static_cast<uint32_t>(n + 1), rq);
        else
            CopyResultOut(ev->result, n, true, rq);
    }
    tarn_event_release(ev);
    return 0;
}

} // namespace cmd_rq
