// libFuzzer: the text toolkit's decoders and encoders in every encoding,
// with the output capacity and the final flag taken from the input.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "sapscan_bt.h"

// Byte 0 picks the encoding (0 to 2) and byte 1 the flags. Byte 2 times four is the output
// capacity, so 0 to 1020 bytes. Whatever follows is the input passed to every decoder, encoder and
// scanner below.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A function-local static, so the decoder tables are set up once per process, not once per
    // input.
    static int inited = bt_decode_init();
    (void)inited;
    if (size < 3)
        return 0;
    const int enc = data[0] % 3;
    const int flags = data[1];
    const size_t cap = data[2] * 4u;
    const uint8_t* in = data + 3;
    const size_t len = size - 3;
    // Exact-size heap buffers so any write or read past them is reported.
    std::vector<uint8_t> input(in, in + len);
    // An empty vector's data() is unspecified, so an empty input is passed explicitly as null with
    // length zero.
    const uint8_t* ip = input.empty() ? nullptr : input.data();
    auto run = [&](auto fn) {
        // With a capacity of 0 the buffer still holds one byte, so the function gets a real
        // pointer while out_len still tells it there is no room.
        std::vector<uint8_t> out(cap ? cap : 1);
        size_t out_len = cap;
        size_t used = fn(out.data(), &out_len);
        // The check reads the return value as input bytes consumed and out_len as output bytes
        // written. Consuming more than len, or claiming more output than cap, aborts so libFuzzer
        // records the input.
        if (used > len || out_len > cap)
            std::abort();
    };
    run([&](void* o, size_t* ol) { return bt_html_decode(ip, len, o, ol, enc, flags); });
    run([&](void* o, size_t* ol) { return bt_html_encode(ip, len, o, ol, enc, flags); });
    run([&](void* o, size_t* ol) { return bt_base64_decode(ip, len, o, ol, enc, flags); });
    run([&](void* o, size_t* ol) { return bt_base64_encode(ip, len, o, ol, flags & 1); });
    run([&](void* o, size_t* ol) { return bt_url_decode(ip, len, o, ol, enc); });
    run([&](void* o, size_t* ol) {
        // Only the low two bits of the flags seed the state the UTF-7 decoder carries, so it
        // starts in one of four states.
        uint32_t state = flags & 0x3;
        return bt_utf7_decode(ip, len, o, ol, enc, &state);
    });
    run([&](void* o, size_t* ol) { return bt_utf7_encode(ip, len, o, ol, enc, flags); });
    // Here the last argument is the flags reduced to 0..2, the same range as enc.
    run([&](void* o, size_t* ol) { return bt_convert(ip, len, enc, o, ol, flags % 3); });
    uint16_t table[256];
    bt_chars_init(table);
    // Registers these four characters in the table with value 1, the value the four lookups below
    // search for, forwards and backwards.
    bt_chars_add(table, "<&%+", 4, 1);
    bt_chars_find(table, 1, ip, len, enc);
    bt_chars_skip(table, 1, ip, len, enc);
    bt_chars_rfind(table, 1, ip, len, enc);
    bt_chars_rskip(table, 1, ip, len, enc);
    bt_str pat;
    // The pattern is the first one to eight input bytes. Flag bit 0 selects case folding and enc
    // selects the UTF-16 byte order. The search and bt_str_fini run only when init returned 0.
    if (len > 0 && bt_str_init(&pat, reinterpret_cast<const char*>(ip), std::min<size_t>(len, 8),
                               (flags & 1 ? BT_STR_NOCASE : 0) | (enc == 1 ? BT_STR_UTF16LE : enc == 2 ? BT_STR_UTF16BE : 0)) == 0) {
        int matched = 0;
        bt_str_search(&pat, ip, len, enc, &matched);
        bt_str_fini(&pat);
    }
    bt_html_decode_get_type(ip, len, enc);
    uint32_t v = 0;
    bt_decode_number(ip, len, &v, enc, flags & 1);
    uint32_t cp;
    // Steps through the input one decoded value at a time. A zero-length step ends the walk, so an
    // unreadable value cannot stall the loop.
    for (size_t off = 0; off < len;) {
        size_t n = bt_get_value(ip + off, len - off, &cp, enc);
        if (n == 0)
            break;
        off += n;
    }
    return 0;
}
