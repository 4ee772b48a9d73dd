// Shared pieces of the inventory module's tests: query records, events and
// a scratch file.
#pragma once

#include <string.h>

#include <string>

#include "fakeinv_loader.h" /* DigestHex */
#include "metainv_records.h"
#include "tarn_common.h"
#include "tarn_event.h"

namespace mitest {

// Upper-case hex digest of data (OpenSSL names "MD5", "SHA1", "SHA256").
inline std::string Digest(const char *name, const std::string &data)
{
    return DigestHex(name, data);
}

inline std::string Hex(const uint8_t *p, size_t n)
{
    char text[2 * 64 + 1];
    hash_binary_to_string(p, text, n, 0);
    return text;
}

// One query's records, as a client fills them.
struct Query {
    metadata_input_s in{};
    metadata_output_s out{};
    MetaUtilUserData_t ud{};
    uint32_t option = 0;

    Query(const char *path, uint64_t size, uint32_t wanted)
    {
        in.version = METAINV_INPUT_VERSION;
        in.body_len = METAINV_INPUT_BODY_LEN;
        in.path = path;
        in.file_size = size;
        in.fixed_seven = METAINV_INPUT_WORD64;
        in.query_kind = METAINV_QUERY_KIND_HASH;
        in.query_flags = wanted;
        out.version = METAINV_OUTPUT_VERSION;
        out.body_len = METAINV_OUTPUT_BODY_LEN;
    }
    ~Query() { delete[] out.signers; }
};

// An event of the given id with a payload of `size` bytes (0: none).
inline tarn_event_t *Event(uint32_t id, uint64_t size = 0)
{
    tarn_event_t *ev = tarn_event_alloc(size);
    ev->dst_module_id = TARN_MODULE_METAINV;
    ev->event_id = id;
    return ev;
}

} // namespace mitest
