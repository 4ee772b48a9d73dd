// Recorder stand-in for a daemon module outside this system: keeps every
// event it receives (id, source, destination, payload bytes) and answers as
// a test told it (see recorder_control.h). Built once per module id.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "recorder_control.h"
#include "tarn_event_am.h"
#include "tarn_event_dispatch.h"
#include "tarn_log.h"
#include "tarn_module_mgr.h"

#ifndef RECORDER_MODULE_ID
#error RECORDER_MODULE_ID must be defined
#endif

namespace {

constexpr uint32_t kId = RECORDER_MODULE_ID;
// Each kept payload or recommendation text is cut to 1u << 20 = 1048576 bytes, while payload_size
// still records the full size sent.
constexpr size_t kMaxKept = 1u << 20;
/* The recommendation scan request carries a pointer to its text at byte 56. */
constexpr uint32_t kRecommendationScan = 0x0054B001u;
/* The scan-sync request's payload is a tarn_ods_sync_request. */
constexpr uint32_t kScanSyncRequest = 0x00500401u;

// How the recorder replies to one event id: kind picks the branch of the switch in RecReceive,
// delay_ms is slept first, and the meaning of bytes depends on kind.
struct Answer {
    uint32_t kind = RECORDER_ANSWER_NONE;
    uint32_t delay_ms = 0;
    std::string bytes;
};

// One instance per loaded module, passed to every callback as ctx. Records and answers are read
// and written only under mu; subscriptions is filled in RecInit and only read afterwards.
struct Recorder {
    std::mutex mu;
    std::vector<recorder::Record> records;
    std::map<uint32_t, Answer> answers;
    std::vector<TARNDispatchEventEntry> subscriptions;
    bool keep = true; /* "record=0": answer without keeping events (benchmarks) */
};

// Parses comma-separated args: "record=0" turns off keeping, and "subscribe=ID:ID:..." adds one
// subscription per id; other tokens are ignored. Ids go through strtoul with base 0, so "0x10"
// reads as 16. Example: "record=0,subscribe=0x10:7" gives keep false and subscriptions for 16 and
// 7. Returns null only when allocation fails.
void *RecInit(const char *args)
{
    auto *r = new (std::nothrow) Recorder;
    if (!r)
        return nullptr;
    std::string a = args ? args : "";
    size_t pos = 0;
    // Testing pos <= size lets an empty trailing token be visited. The loop always ends through
    // the break once no comma is left.
    while (pos <= a.size()) {
        size_t comma = a.find(',', pos);
        std::string tok = a.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (tok == "record=0")
            r->keep = false;
        if (tok.rfind("subscribe=", 0) == 0) {
            std::string ids = tok.substr(10);
            size_t p = 0;
            while (p < ids.size()) {
                size_t colon = ids.find(':', p);
                std::string id = ids.substr(p, colon == std::string::npos ? std::string::npos : colon - p);
                // Empty ids, as from "::" or a trailing colon, add nothing.
                if (!id.empty())
                    r->subscriptions.push_back({static_cast<uint32_t>(strtoul(id.c_str(), nullptr, 0)), 5, 1, 0});
                if (colon == std::string::npos)
                    break;
                p = colon + 1;
            }
        }
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return r;
}

void RecDestroy(void *ctx)
{
    delete static_cast<Recorder *>(ctx);
}

int RecStart(void *ctx)
{
    auto *r = static_cast<Recorder *>(ctx);
    // Registers with the dispatcher only when args named ids. RecStop undoes this with a count of
    // 0 and no list.
    if (!r->subscriptions.empty())
        TARNDispatchEventRegister(kId, static_cast<uint32_t>(r->subscriptions.size()), r->subscriptions.data());
    return 0;
}

int RecStop(void *ctx)
{
    auto *r = static_cast<Recorder *>(ctx);
    if (!r->subscriptions.empty())
        TARNDispatchEventUnregister(kId, 0, nullptr);
    return 0;
}

uint32_t RecId(void)
{
    return kId;
}

// Records are swapped out under the lock, so the copy below runs without holding mu and the next
// take returns only newer events. The output holds, for each record, a recorder_record_hdr, then
// its payload bytes, then its extra bytes, with both lengths in the header.
void *TakeRecords(Recorder *r, uint64_t *size)
{
    std::vector<recorder::Record> recs;
    {
        std::lock_guard<std::mutex> g(r->mu);
        recs.swap(r->records);
    }
    std::string out;
    for (const recorder::Record &rec : recs) {
        recorder_record_hdr h = {rec.event_id,
                                 rec.src,
                                 rec.dst,
                                 rec.sync,
                                 rec.payload_size,
                                 static_cast<uint32_t>(rec.payload.size()),
                                 static_cast<uint32_t>(rec.extra.size())};
        out.append(reinterpret_cast<const char *>(&h), sizeof(h));
        out += rec.payload;
        out += rec.extra;
    }
    // At least one byte is allocated, so an empty take still returns a non-null buffer, with *size
    // 0. The caller gets memory from malloc.
    void *buf = malloc(out.size() ? out.size() : 1);
    if (!buf)
        return nullptr;
    memcpy(buf, out.data(), out.size());
    *size = out.size();
    return buf;
}

/* The image goes into the block except its owned words, which keep the
 * texts they hold; then the listed texts are stored. */
void AnswerMetrics(tarn_event_t *ev, const std::string &bytes)
{
    auto *res = static_cast<EventDispatchResult *>(ev->result);
    // Does nothing unless the caller's result buffer is exactly one metrics block. The bytes are a
    // 4-byte image length, the image, then entries each made of a 4-byte word, a 4-byte length and
    // the text.
    if (!res || !res->data || res->data_size != sizeof(tarn_metrics_block_t) || bytes.size() < 4)
        return;
    auto *block = static_cast<tarn_metrics_block_t *>(res->data);
    uint32_t image_len;
    memcpy(&image_len, bytes.data(), 4);
    // Written as a subtraction so that a huge image_len cannot overflow 4 + image_len.
    if (bytes.size() - 4 < image_len)
        return;
    char **const owned[] = {&block->im_engine,          &block->sensor_metrics_report, &block->ac_engine,
                            &block->topn_scanned_files, &block->topn_busy_process,     &block->topn_dir_path,
                            &block->owned_text_2338,    &block->zenta_metrics,         &block->zenta_telemetry,
                            &block->owned_text_2343,    &block->owned_text_2344};
    // The pointer words are saved before the image is copied, so the pointer values inside the
    // image never replace them.
    char *kept[sizeof(owned) / sizeof(owned[0])];
    for (size_t i = 0; i < sizeof(owned) / sizeof(owned[0]); ++i)
        kept[i] = *owned[i];
    // An image shorter than the block changes only its leading bytes; a longer one is cut to the
    // block size.
    memcpy(block, bytes.data() + 4, image_len < sizeof(*block) ? image_len : sizeof(*block));
    for (size_t i = 0; i < sizeof(owned) / sizeof(owned[0]); ++i)
        *owned[i] = kept[i];
    size_t pos = 4 + static_cast<size_t>(image_len);
    while (bytes.size() - pos >= 8) {
        uint32_t word, len;
        memcpy(&word, bytes.data() + pos, 4);
        memcpy(&len, bytes.data() + pos + 4, 4);
        pos += 8;
        // This length value marks a null text: the word is set to null and no text bytes follow.
        if (len == RECORDER_METRICS_NULL_TEXT) {
            tarn_metrics_block_set_text(block, word, nullptr);
            continue;
        }
        // A truncated entry ends the parse; entries before it stay applied.
        if (bytes.size() - pos < len)
            break;
        std::string text = bytes.substr(pos, len);
        pos += len;
        if (tarn_metrics_block_set_text(block, word, text.c_str()) != 0)
            TARN_LOG(3, "[RECORDER] Word %u of the metrics block holds no text", word);
    }
}

/* Kept as text: batch id, trace id and each path, one a line. */
std::string ScanSyncRequestText(const tarn_ods_sync_request *req)
{
    std::string out = req->batch_id ? req->batch_id : "";
    out += '\n';
    // trace_id is a fixed array that may lack a terminator, so its length is bounded by the array
    // size.
    out.append(req->trace_id, strnlen(req->trace_id, sizeof(req->trace_id)));
    for (uint32_t i = 0; i < req->count; ++i) {
        out += '\n';
        out += req->paths && req->paths[i] ? req->paths[i] : "";
    }
    return out;
}

/* Answers as a scan-sync module must: a result record owns the request,
 * moved out of the payload so that it is freed once. */
void AnswerScanSync(tarn_event_t *ev, const std::string &bytes, void **result, uint64_t *result_size)
{
    recorder_scansync_answer a = {RECORDER_SCANSYNC_NO_RESULT, 0, 0};
    // Answer bytes shorter than the struct leave the remaining fields at these defaults; empty
    // bytes therefore mean no result, and extra bytes are ignored.
    memcpy(&a, bytes.data(), bytes.size() < sizeof(a) ? bytes.size() : sizeof(a));
    if (a.mode == RECORDER_SCANSYNC_NO_RESULT)
        return;
    if (a.mode == RECORDER_SCANSYNC_SHORT) {
        // A zeroed 16-byte buffer is returned in place of a result record.
        if (void *buf = calloc(1, 16)) {
            *result = buf;
            *result_size = 16;
        }
        return;
    }
    tarn_convert_ods_sync_result *res = tarn_event_new_convert_ods_sync_result();
    if (!res)
        return;
    res->result = a.result;
    auto *req = static_cast<tarn_ods_sync_request *>(ev->payload);
    res->request = req;
    ev->payload = nullptr;
    ev->payload_size = 0;
    // Without NO_RESPONSE a response is built and attached; with it, res->response keeps whatever
    // the constructor set.
    if (a.mode != RECORDER_SCANSYNC_NO_RESPONSE) {
        tarn_ods_sync_response *resp = tarn_event_new_ods_sync_response();
        // BAD_NAME always yields exactly one infected file, whatever a.files says.
        uint32_t files = a.mode == RECORDER_SCANSYNC_BAD_NAME ? 1 : a.files;
        if (resp) {
            resp->batch_id = req && req->batch_id ? strdup(req->batch_id) : nullptr;
            // Example: files 2 gives files_scanned 5, and files_infected reaches 2 if both
            // allocations succeed.
            resp->files_scanned = files + 3;
            resp->result = a.result;
            tarn_ods_sync_infected_file **tail = &resp->infected_files;
            for (uint32_t i = 0; i < files; ++i) {
                tarn_ods_sync_infected_file *f = tarn_event_new_ods_sync_infected_file();
                if (!f)
                    break;
                std::string n = std::to_string(i);
                // Uses the request's i-th path when present, otherwise "/scan/file" followed by i.
                f->path = strdup(req && i < req->count && req->paths[i] ? req->paths[i] : ("/scan/file" + n).c_str());
                f->virus_name = strdup(a.mode == RECORDER_SCANSYNC_BAD_NAME ? "Marker.\xff\xfe" : ("Marker.Test." + n).c_str());
                f->virus_major_type = static_cast<int32_t>(i + 1);
                // Even i get action 2, error 2 and quarantine id "q" plus i; odd i get action 25,
                // error 5 and no quarantine id.
                f->action = i % 2 ? 25 : 2;
                f->quarantine_id = i % 2 ? nullptr : strdup(("q" + n).c_str());
                f->error_code = i % 2 ? 5 : 2;
                *tail = f;
                tail = &f->next;
                // Counts only files actually linked in, so a failed allocation leaves a shorter
                // list with a count that matches it.
                ++resp->files_infected;
            }
        }
        res->response = resp;
    }
    *result = res;
    *result_size = sizeof(*res);
}

// The three control ids (kId combined with a flag) are handled first and never recorded. Any other
// event is recorded while keep is set, then answered with the answer stored for its id, else the
// one stored for id 0, else nothing.
int RecReceive(void *ctx, tarn_event_t *ev, void **result, uint64_t *result_size)
{
    auto *r = static_cast<Recorder *>(ctx);
    if (!r || !ev)
        return -1;
    if (ev->event_id == (kId | RECORDER_EVENT_SET_ANSWER)) {
        recorder_answer_hdr h;
        if (!ev->payload || ev->payload_size < sizeof(h))
            return -1;
        memcpy(&h, ev->payload, sizeof(h));
        // The declared answer length must fit inside the payload after the header.
        if (ev->payload_size < sizeof(h) + h.len)
            return -1;
        Answer a;
        a.kind = h.kind;
        a.delay_ms = h.delay_ms;
        a.bytes.assign(static_cast<const char *>(ev->payload) + sizeof(h), h.len);
        std::lock_guard<std::mutex> g(r->mu);
        // Replaces any earlier answer for the same id; event id 0 sets the fallback for every id
        // without its own.
        r->answers[h.event_id] = a;
        return 0;
    }
    if (ev->event_id == (kId | RECORDER_EVENT_TAKE_RECORDS)) {
        *result = TakeRecords(r, result_size);
        return 0;
    }
    // Clears answers and records only; keep and subscriptions stay as RecInit set them.
    if (ev->event_id == (kId | RECORDER_EVENT_RESET)) {
        std::lock_guard<std::mutex> g(r->mu);
        r->answers.clear();
        r->records.clear();
        return 0;
    }

    recorder::Record rec;
    rec.event_id = ev->event_id;
    rec.src = ev->src_module_id;
    rec.dst = ev->dst_module_id;
    rec.sync = ev->sync;
    rec.payload_size = ev->payload_size;
    if (ev->payload && ev->payload_size)
        rec.payload.assign(static_cast<const char *>(ev->payload),
                           ev->payload_size < kMaxKept ? ev->payload_size : kMaxKept);
    // At least 64 bytes are required to cover the pointer read at byte 56.
    if (ev->event_id == kRecommendationScan && ev->payload && ev->payload_size >= 64) {
        const char *text;
        memcpy(&text, static_cast<const char *>(ev->payload) + 56, sizeof(text));
        if (text)
            rec.extra.assign(text, strnlen(text, kMaxKept));
    }
    // Only a payload of exactly the request struct's size is read as one.
    if (ev->event_id == kScanSyncRequest && ev->payload && ev->payload_size == sizeof(tarn_ods_sync_request))
        rec.extra = ScanSyncRequestText(static_cast<const tarn_ods_sync_request *>(ev->payload));
    // The answer is copied out under the lock so the delay and the reply run without holding mu.
    Answer a;
    {
        std::lock_guard<std::mutex> g(r->mu);
        if (r->keep)
            r->records.push_back(std::move(rec));
        auto it = r->answers.find(ev->event_id);
        if (it == r->answers.end())
            it = r->answers.find(0);
        if (it != r->answers.end())
            a = it->second;
    }
    // Milliseconds become microseconds; the calling thread sleeps for that long.
    if (a.delay_ms)
        usleep(a.delay_ms * 1000u);
    switch (a.kind) {
    case RECORDER_ANSWER_BYTES:
    case RECORDER_ANSWER_UNSIZED: {
        // Allocates at least one byte. UNSIZED reports UINT64_MAX as the size in place of the real
        // length.
        void *buf = malloc(a.bytes.size() ? a.bytes.size() : 1);
        if (!buf)
            return -1;
        memcpy(buf, a.bytes.data(), a.bytes.size());
        *result = buf;
        *result_size = a.kind == RECORDER_ANSWER_UNSIZED ? UINT64_MAX : a.bytes.size();
        break;
    }
    case RECORDER_ANSWER_DISPATCH_DATA: {
        auto *res = static_cast<EventDispatchResult *>(ev->result);
        // Copies into the caller's buffer up to its size; a shorter answer leaves the rest as it
        // was.
        if (res && res->data)
            memcpy(res->data, a.bytes.data(), a.bytes.size() < res->data_size ? a.bytes.size() : res->data_size);
        break;
    }
    case RECORDER_ANSWER_METRICS:
        AnswerMetrics(ev, a.bytes);
        break;
    case RECORDER_ANSWER_SCAN_SYNC:
        // This kind applies only to scan-sync requests of exact size; any other event gets no
        // result.
        if (ev->event_id == kScanSyncRequest && ev->payload && ev->payload_size == sizeof(tarn_ods_sync_request))
            AnswerScanSync(ev, a.bytes, result, result_size);
        break;
    default:
        break;
    }
    return 0;
}

tarn_module_operations g_ops = {RecInit, RecDestroy, RecStart, RecStop, RecId, RecReceive, RecId, nullptr, nullptr};

} // namespace

extern "C" tarn_module_operations *get_tarn_operations(void)
{
    return &g_ops;
}
