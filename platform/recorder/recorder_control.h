/* Control of the recorder stand-ins: every recorder module (one shared object
 * per outside module id) keeps each event it receives and answers as told.
 * Tests and benchmarks reach a recorder through two events of its own:
 *   id | 0xF01  set how it answers an event id (payload: recorder_answer_hdr
 *               followed by the answer bytes),
 *   id | 0xF02  hand back and forget the recorded events (result: a series of
 *               recorder_record_hdr, each followed by its payload bytes and
 *               its extra bytes),
 *   id | 0xF03  forget the answers and the records.
 * Module argument "subscribe=0x119009:0x11900F" subscribes the recorder to
 * those event ids through the event dispatcher at start; "record=0" makes it
 * answer without keeping anything (for benchmarks). */
#ifndef RECORDER_CONTROL_H
#define RECORDER_CONTROL_H

#include <stdint.h>

#define RECORDER_EVENT_SET_ANSWER 0xF01u
#define RECORDER_EVENT_TAKE_RECORDS 0xF02u
#define RECORDER_EVENT_RESET 0xF03u

/* How the recorder answers. */
enum recorder_answer_kind {
    RECORDER_ANSWER_NONE = 0,       /* no result */
    RECORDER_ANSWER_BYTES = 1,      /* a heap copy of the bytes, result size = their count */
    RECORDER_ANSWER_UNSIZED = 2,    /* the same with the result size all ones */
    RECORDER_ANSWER_DISPATCH_DATA = 3, /* bytes copied into the data of the dispatch result the event carries */
    /* A metrics block (0x119010): a u32 image length, the image, then owned
     * texts stored with tarn_metrics_block_set_text, each a u32 word, a u32
     * length (RECORDER_METRICS_NULL_TEXT: store none) and the bytes. The
     * image is copied around the block's owned words. */
    RECORDER_ANSWER_METRICS = 4,
    /* The scan-sync request (0x500401): the answer bytes are a
     * recorder_scansync_answer. Where the answer has a result record the
     * request moves from the payload into it (payload null, size 0). */
    RECORDER_ANSWER_SCAN_SYNC = 5
};

enum recorder_scansync_mode {
    RECORDER_SCANSYNC_FILES = 0,       /* a response of `files` infected files */
    RECORDER_SCANSYNC_NO_RESPONSE = 1, /* a result without response */
    RECORDER_SCANSYNC_NO_RESULT = 2,   /* no result; the request stays in the payload */
    RECORDER_SCANSYNC_SHORT = 3,       /* a 16-byte result */
    RECORDER_SCANSYNC_BAD_NAME = 4     /* one infected file whose virus name is not UTF-8 */
};

/* Infected file i (from 0) of a FILES answer: the request's path i (or
 * "/scan/file<i>" past its end), virus name "Marker.Test.<i>", major type
 * i + 1; even files: action 2, quarantine id "q<i>", error code 2; odd files:
 * action 25, no quarantine id, error code 5. Scanned count: files + 3; the
 * result code is `result`. */
typedef struct recorder_scansync_answer {
    uint32_t mode;
    uint32_t files;
    int32_t result;
} recorder_scansync_answer;

#define RECORDER_METRICS_NULL_TEXT 0xFFFFFFFFu

typedef struct recorder_answer_hdr {
    uint32_t event_id; /* 0: every event without an answer of its own */
    uint32_t kind;     /* recorder_answer_kind */
    uint32_t delay_ms; /* sleep before answering */
    uint32_t len;      /* answer bytes that follow */
} recorder_answer_hdr;

typedef struct recorder_record_hdr {
    uint32_t event_id;
    uint32_t src;
    uint32_t dst;
    uint32_t sync;
    uint64_t payload_size; /* as the event announced it */
    uint32_t payload_len;  /* payload bytes kept (at most 1 MiB) */
    uint32_t extra_len;    /* what the payload points to, where the recorder knows the record */
} recorder_record_hdr;

#ifdef __cplusplus
#include <cstring>
#include <string>
#include <vector>

#include "tarn_event.h"

namespace recorder {

struct Record {
    uint32_t event_id = 0, src = 0, dst = 0, sync = 0;
    uint64_t payload_size = 0;
    std::string payload;
    std::string extra;
};

inline void SetAnswer(uint32_t module_id, uint32_t event_id, recorder_answer_kind kind, const std::string &bytes = "",
                      uint32_t delay_ms = 0)
{
    tarn_event_t *ev = tarn_event_alloc(sizeof(recorder_answer_hdr) + bytes.size());
    recorder_answer_hdr h = {event_id, static_cast<uint32_t>(kind), delay_ms, static_cast<uint32_t>(bytes.size())};
    memcpy(ev->payload, &h, sizeof(h));
    if (!bytes.empty())
        memcpy(static_cast<char *>(ev->payload) + sizeof(h), bytes.data(), bytes.size());
    ev->dst_module_id = module_id;
    ev->event_id = module_id | RECORDER_EVENT_SET_ANSWER;
    send_tarn_event_sync(ev);
    tarn_event_release(ev);
}

/* The bytes of a RECORDER_ANSWER_METRICS answer; a null text stores none. */
struct MetricsText {
    uint32_t word;
    const char *text;
};
inline std::string MetricsAnswer(const std::string &image, const std::vector<MetricsText> &texts)
{
    std::string out;
    auto put32 = [&out](uint32_t v) { out.append(reinterpret_cast<const char *>(&v), sizeof(v)); };
    put32(static_cast<uint32_t>(image.size()));
    out += image;
    for (const MetricsText &t : texts) {
        put32(t.word);
        put32(t.text ? static_cast<uint32_t>(strlen(t.text)) : RECORDER_METRICS_NULL_TEXT);
        if (t.text)
            out += t.text;
    }
    return out;
}

inline void Reset(uint32_t module_id)
{
    tarn_event_t *ev = tarn_event_alloc(0);
    ev->dst_module_id = module_id;
    ev->event_id = module_id | RECORDER_EVENT_RESET;
    send_tarn_event_sync(ev);
    tarn_event_release(ev);
}

inline std::vector<Record> Take(uint32_t module_id)
{
    std::vector<Record> out;
    tarn_event_t *ev = tarn_event_alloc(0);
    ev->dst_module_id = module_id;
    ev->event_id = module_id | RECORDER_EVENT_TAKE_RECORDS;
    send_tarn_event_sync(ev);
    const char *p = static_cast<const char *>(ev->result);
    size_t left = ev->result ? ev->result_size : 0;
    while (left >= sizeof(recorder_record_hdr)) {
        recorder_record_hdr h;
        memcpy(&h, p, sizeof(h));
        p += sizeof(h);
        left -= sizeof(h);
        if (left < static_cast<size_t>(h.payload_len) + h.extra_len)
            break;
        Record r;
        r.event_id = h.event_id;
        r.src = h.src;
        r.dst = h.dst;
        r.sync = h.sync;
        r.payload_size = h.payload_size;
        r.payload.assign(p, h.payload_len);
        r.extra.assign(p + h.payload_len, h.extra_len);
        p += h.payload_len + h.extra_len;
        left -= h.payload_len + h.extra_len;
        out.push_back(std::move(r));
    }
    tarn_event_release(ev);
    return out;
}

} // namespace recorder
#endif

#endif
