// Incremental decoders and encoders of the text toolkit: HTML character
// references, base64, percent escapes and UTF-7. Each consumes what it could
// handle completely, so a caller can present the rest again with more data.
#include "sapscan_bt.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Bytes per unit, indexed by encoding. Every caller checks that enc is 0..2 before indexing.
constexpr size_t kUnit[3] = {1, 2, 2};

struct RefRow {
    const char *text;
    uint16_t id;
};

// Character references the decoder knows; ids 0..19 name one character each.
const RefRow kRefRows[] = {
    {"&amp", 0},  {"&AMP", 0},   {"&lt", 1},     {"&LT", 1},      {"&gt", 2},       {"&GT", 2},
    {"&quot", 3}, {"&QUOT", 3},  {"&apos", 4},   {"&equals", 5},  {"&lpar", 6},     {"&rpar", 7},
    {"&excl", 8}, {"&quest", 9}, {"&percnt", 10}, {"&Tab", 11},   {"&NewLine", 12}, {"&colon", 13},
    {"&sol", 14}, {"&semi", 15}, {"&comma", 16}, {"&plus", 17},   {"&ast", 18},     {"&midast", 18},
    {"&num", 19}, {"&#x", 20},   {"&#", 21},
};
// The sets are built without BT_STR_NOCASE, so upper-case spellings such as "&AMP" need their own
// rows.
constexpr size_t kRefCount = sizeof(kRefRows) / sizeof(kRefRows[0]);
static_assert(kRefCount == 27, "reference set has 27 rows");

// Indexed by id 0..19, so entry i must be the character that rows with id i name, and the same
// index in kRefNames. For example, id 13 is ':'.
const char kRefChars[20] = {'&', '<', '>', '"', '\'', '=', '(', ')', '!', '?',
                            '%', '\t', '\n', ':', '/', ';', ',', '+', '*', '#'};
// Used by bt_html_encode: the index of a character in kRefChars selects its name here.
const char *const kRefNames[20] = {"&amp;",  "&lt;",    "&gt;",     "&quot;",  "&apos;",
                                   "&equals;", "&lpar;", "&rpar;",  "&excl;",  "&quest;",
                                   "&percnt;", "&Tab;",  "&NewLine;", "&colon;", "&sol;",
                                   "&semi;", "&comma;",  "&plus;",   "&ast;",   "&num;"};

// The mutex covers only init and fini. Decoding reads g_refs without it, so bt_decode_init must
// finish before any decode call.
std::mutex g_decode_mutex;
bool g_decode_ready = false;
// One reference set per encoding, indexed like kUnit.
bt_gstrs g_refs[3];

// The standard base64 alphabet; '=' and anything else give -1.
int b64_value(uint32_t c)
{
    if (c >= 'A' && c <= 'Z') return int(c - 'A');
    if (c >= 'a' && c <= 'z') return int(c - 'a' + 26);
    if (c >= '0' && c <= '9') return int(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The 64 base64 digits, indexed by a 6-bit value.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexval(uint32_t c)
{
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
    return -1;
}

inline bool is_space_b64(uint32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

inline size_t even(size_t len, int enc) { return enc == 0 ? len : (len & ~size_t(1)); }

// Output writer with a fixed capacity; a write either fits whole or fails.
struct Out {
    uint8_t *p;
    size_t cap;
    // Bytes written so far; it never exceeds cap.
    size_t n = 0;
    bool put_raw(const uint8_t *src, size_t k)
    {
        // Nothing is copied unless the whole piece fits.
        if (n + k > cap) return false;
        std::memcpy(p + n, src, k);
        n += k;
        return true;
    }
    bool put_cp(uint32_t cp, int enc)
    {
        // bt_put_value returns 0 when there is no room, so on failure n stays unchanged.
        size_t k = bt_put_value(p + n, cap - n, cp, enc);
        n += k;
        return k != 0;
    }
    // ASCII text widened to the encoding, all or nothing.
    bool put_ascii(const char *s, size_t k, int enc)
    {
        // The full widened size is checked first, so the per-character writes below cannot fail
        // partway.
        size_t need = k * kUnit[enc];
        if (n + need > cap) return false;
        for (size_t i = 0; i < k; ++i) n += bt_put_value(p + n, cap - n, uint8_t(s[i]), enc);
        return true;
    }
};

} // namespace

extern "C" {

uint16_t bt_utf7_class(uint8_t c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return BT_UTF7_DIRECT;
    // The c != 0 test is needed because strchr also finds the terminating NUL. Characters not
    // listed here or below, such as space, '+', '\\', '~' and controls, are OTHER.
    if (std::strchr("'(),-./:?", c) && c != 0) return BT_UTF7_DIRECT;
    if (std::strchr("!\"#$%&*;<=>@[]^_`{|}", c) && c != 0) return BT_UTF7_OPTIONAL;
    return BT_UTF7_OTHER;
}

int bt_decode_init(void)
{
    std::lock_guard<std::mutex> lock(g_decode_mutex);
    // A repeated call returns 0 without rebuilding.
    if (g_decode_ready) return 0;
    bt_gstrs_row rows[kRefCount];
    for (size_t i = 0; i < kRefCount; ++i)
        rows[i] = {kRefRows[i].text, uint8_t(std::strlen(kRefRows[i].text)), kRefRows[i].id};
    static const uint32_t flags[3] = {0, BT_STR_UTF16LE, BT_STR_UTF16BE};
    int rc = 0;
    for (int e = 0; e < 3; ++e) {
        // A failing set only records its code; the other encodings are still built.
        int r = bt_gstrs_init(&g_refs[e], rows, kRefCount, flags[e]);
        if (r != 0) rc = r;
    }
    // The flag is set even after a failure, so a later init returns 0 and fini releases all three
    // sets.
    g_decode_ready = true;
    return rc;
}

void bt_decode_fini(void)
{
    std::lock_guard<std::mutex> lock(g_decode_mutex);
    if (!g_decode_ready) return;
    for (auto &set : g_refs) bt_gstrs_fini(&set);
    g_decode_ready = false;
}

int bt_html_decode_get_type(const void *data, size_t len, int enc)
{
    if (enc < 0 || enc > 2) return -1;
    const bt_str *hit = nullptr;
    // Passing final 1 means only a complete reference counts; for example "&lt;" gives 1, and a
    // lone "&" gives -1.
    if (bt_gstrs_match(&g_refs[enc], data, even(len, enc), 1, &hit) != 0 || !hit) return -1;
    return hit->id;
}

size_t bt_html_decode(const void *in, size_t len, void *out, size_t *out_len, int enc, int flags)
{
    const uint8_t *p = static_cast<const uint8_t *>(in);
    // *out_len is read as the capacity before the encoding check.
    Out o{static_cast<uint8_t *>(out), *out_len};
    if (enc < 0 || enc > 2) {
        *out_len = 0;
        return 0;
    }
    const bool final = flags & BT_DEC_FINAL;
    const bool drop = flags & BT_HTML_DROP_CRLF;
    const size_t unit = kUnit[enc];
    len = even(len, enc);
    size_t i = 0;
    while (i < len) {
        uint32_t cp;
        size_t n = bt_get_value(p + i, len - i, &cp, enc);
        if (n == 0) break;
        if (cp != '&') {
            // Other characters are copied as their original bytes, so invalid UTF-8 survives. TAB,
            // CR and LF are dropped when asked.
            if (!(drop && (cp == '\t' || cp == '\r' || cp == '\n')) && !o.put_raw(p + i, n)) break;
            i += n;
            continue;
        }
        const bt_str *ref = nullptr;
        int r = bt_gstrs_match(&g_refs[enc], p + i, len - i, final, &ref);
        // When nothing can match, or the input is final with no complete match, the '&' is copied
        // literally and scanning resumes just after it.
        if (r == 1 || (!ref && final)) {
            if (!o.put_raw(p + i, n)) break;
            i += n;
            continue;
        }
        if (!ref) break;   // may still become a reference with more input
        size_t j = i + ref->len;
        uint32_t value;
        if (ref->id <= 19) {
            // A name reaching the end of non-final input waits, because a ';' may follow. Breaking
            // leaves i at the '&', so the whole reference is read again next call.
            if (j >= len && !final) break;
            value = uint8_t(kRefChars[ref->id]);
        } else {
            value = 0;
            // Id 20 ("&#x") reads hex digits and id 21 ("&#") reads decimal digits. For "&#x41;" j
            // moves from 3 to 5 and value becomes 0x41; the ';' below then brings j to 6, and 'A'
            // is written.
            j += bt_decode_number(p + j, len - j, &value, enc, ref->id == 20);
            if (j >= len && !final) break;
        }
        // A ';' after the reference is consumed only when a whole unit remains and it is there.
        if (j + unit <= len) {
            uint32_t semi;
            size_t k = bt_get_value(p + j, len - j, &semi, enc);
            if (semi == ';') j += k;
        }
        // The value is written as a code point in the input's encoding; values from 0x110000 up
        // come out as U+10FFFF. If there is no room, i stays at the '&'.
        if (!(drop && (value == '\t' || value == '\r' || value == '\n')) && !o.put_cp(value, enc)) break;
        i = j;
    }
    *out_len = o.n;
    return i;
}

size_t bt_html_encode(const void *in, size_t len, void *out, size_t *out_len, int enc, int flags)
{
    const uint8_t *p = static_cast<const uint8_t *>(in);
    Out o{static_cast<uint8_t *>(out), *out_len};
    if (enc < 0 || enc > 2) {
        *out_len = 0;
        return 0;
    }
    len = even(len, enc);
    size_t i = 0;
    while (i < len) {
        uint32_t cp;
        size_t n = bt_get_value(p + i, len - i, &cp, enc);
        if (n == 0) break;
        // Only the 20 referenced ASCII characters get names; for example '<' becomes "&lt;".
        const void *hit = cp < 0x80 && cp != 0 ? std::memchr(kRefChars, int(cp), sizeof(kRefChars)) : nullptr;
        bool ok;
        if (hit) {
            // The position found in kRefChars is also the index into kRefNames.
            const char *name = kRefNames[static_cast<const char *>(hit) - kRefChars];
            ok = o.put_ascii(name, std::strlen(name), enc);
        } else if (flags & (BT_HTML_ENC_HEX | BT_HTML_ENC_DEC)) {
            char buf[24];
            int k = std::snprintf(buf, sizeof(buf), (flags & BT_HTML_ENC_HEX) ? "&#x%x;" : "&#%u;", unsigned(cp));
            ok = o.put_ascii(buf, size_t(k), enc);
        } else {
            ok = o.put_raw(p + i, n);
        }
        // Stopping before i advances keeps the consumed count in step with the output.
        if (!ok) break;
        i += n;
    }
    *out_len = o.n;
    return i;
}

size_t bt_base64_decode(const void *in, size_t len, void *out, size_t *out_len, int enc, int flags)
{
    const uint8_t *p = static_cast<const uint8_t *>(in);
    Out o{static_cast<uint8_t *>(out), *out_len};
    if (enc < 0 || enc > 2) {
        *out_len = 0;
        return 0;
    }
    const bool final = flags & BT_DEC_FINAL;
    len = even(len, enc);
    size_t done = 0;   // input consumed by complete groups
    bool ended = false;
    while (!ended && done < len) {
        // i scans ahead through one group; done moves only when the group is complete.
        size_t i = done;
        uint32_t vals[4];
        int have = 0, pads = 0;
        bool cut = false;   // the group runs into the end of the input
        while (have < 4) {
            uint32_t c;
            size_t n = bt_get_value(p + i, len - i, &c, enc);
            if (n == 0) {
                cut = true;
                break;
            }
            size_t used = n;
            // Percent escapes are decoded in place, so "%2B" counts as '+'. With
            // BT_B64_PERCENT_ENDS any '%' ends the data instead.
            if (c == '%') {
                if (flags & BT_B64_PERCENT_ENDS) {
                    ended = true;
                    break;
                }
                uint32_t h1, h2;
                size_t n1 = bt_get_value(p + i + n, len - i - n, &h1, enc);
                size_t n2 = n1 ? bt_get_value(p + i + n + n1, len - i - n - n1, &h2, enc) : 0;
                // An escape cut off by the end of the input is handled like any other cut group.
                if (n1 == 0 || n2 == 0) {
                    cut = true;
                    break;
                }
                int a = hexval(h1), b = hexval(h2);
                // A '%' followed by non-hex characters ends the data.
                if (a < 0 || b < 0) {
                    ended = true;
                    break;
                }
                c = uint32_t(a * 16 + b);
                used = n + n1 + n2;
            }
            if (is_space_b64(c)) {
                if (flags & BT_B64_SPACE_ENDS) {
                    ended = true;
                    break;
                }
                i += used;
                if (have == 0) done = i;   // white space between groups is consumed with them
                continue;
            }
            if (c == '=') {
                // Padding may only start in the third or fourth position of a group.
                if (have < 2 || (pads == 0 && have < 2)) {
                    ended = true;
                    break;
                }
                ++pads;
                // Each '=' stands for zero bits and one byte fewer of output. "QQ==" gives bits
                // 0x410000, and one byte, 'A', is written.
                vals[have++] = 0;
                i += used;
                continue;
            }
            int v = b64_value(c);
            // A character outside the alphabet, or a data character after '=', ends the data.
            if (v < 0 || pads > 0) {
                ended = true;
                break;
            }
            vals[have++] = uint32_t(v);
            i += used;
        }
        // A group ended by a bad character is not consumed; done stays at its start.
        if (have < 4) {
            // A group cut short by the end of the input waits for more input,
            // or, when the input is final, is consumed without output.
            if (cut && final) done = len;
            break;
        }
        uint32_t bits = (vals[0] << 18) | (vals[1] << 12) | (vals[2] << 6) | vals[3];
        uint8_t bytes[3] = {uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits)};
        // If the group's bytes do not fit, done stays before the group so it can be decoded again.
        if (!o.put_raw(bytes, size_t(3 - pads))) break;
        done = i;
        if (pads) break;   // nothing follows a padded group
    }
    *out_len = o.n;
    return done;
}

size_t bt_base64_encode(const void *in, size_t len, void *out, size_t *out_len, int wide)
{
    const uint8_t *p = static_cast<const uint8_t *>(in);
    // An encoding outside 0..2 falls back to UTF-16LE. The input is raw bytes, not text.
    int enc = (wide >= 0 && wide <= 2) ? wide : BT_ENC_UTF16LE;
    Out o{static_cast<uint8_t *>(out), *out_len};
    size_t i = 0;
    while (i < len) {
        // Only the last group can be short; for example, the single byte 'A' becomes "QQ==".
        size_t k = len - i < 3 ? len - i : 3;
        uint32_t bits = uint32_t(p[i]) << 16;
        if (k > 1) bits |= uint32_t(p[i + 1]) << 8;
        if (k > 2) bits |= p[i + 2];
        char g[4] = {kB64[(bits >> 18) & 63], kB64[(bits >> 12) & 63], k > 1 ? kB64[(bits >> 6) & 63] : '=',
                     k > 2 ? kB64[bits & 63] : '='};
        // Groups are written whole; i advances only after a group fits.
        if (!o.put_ascii(g, 4, enc)) break;
        i += k;
    }
    *out_len = o.n;
    return i;
}

size_t bt_url_decode(const void *in, size_t len, void *out, size_t *out_len, int enc)
{
    const uint8_t *p = static_cast<const uint8_t *>(in);
    Out o{static_cast<uint8_t *>(out), *out_len};
    if (enc < 0 || enc > 2) {
        *out_len = 0;
        return 0;
    }
    len = even(len, enc);
    size_t i = 0;
    // The output is always bytes (encoding 0), whatever the input encoding.
    while (i < len) {
        uint32_t cp;
        size_t n = bt_get_value(p + i, len - i, &cp, enc);
        if (n == 0) break;
        if (cp == '%') {
            uint32_t h1 = 0, h2 = 0;
            size_t n1 = bt_get_value(p + i + n, len - i - n, &h1, enc);
            size_t n2 = n1 ? bt_get_value(p + i + n + n1, len - i - n - n1, &h2, enc) : 0;
            if (n1 == 0 || n2 == 0) break;   // wait for the rest of the escape
            int a = hexval(h1), b = hexval(h2);
            // A valid escape becomes one byte, so "%41" gives 'A'.
            if (a >= 0 && b >= 0) {
                uint8_t byte = uint8_t(a * 16 + b);
                if (!o.put_raw(&byte, 1)) break;
                i += n + n1 + n2;
                continue;
            }
            // A '%' without two hex digits after it is copied literally, and the next characters
            // are read normally.
            uint8_t pct = '%';
            if (!o.put_raw(&pct, 1)) break;
            i += n;
            continue;
        }
        // Bytes pass through as they are, so invalid UTF-8 survives unchanged.
        bool ok = enc == BT_ENC_BYTES ? o.put_raw(p + i, n) : o.put_cp(cp, BT_ENC_BYTES);
        if (!ok) break;
        i += n;
    }
    *out_len = o.n;
    return i;
}

size_t bt_utf7_decode(const void *in, size_t len, void *out, size_t *out_len, int enc, uint32_t *state)
{
    const uint8_t *p = static_cast<const uint8_t *>(in);
    Out o{static_cast<uint8_t *>(out), *out_len};
    if (enc < 0 || enc > 2) {
        *out_len = 0;
        return 0;
    }
    // The state word carries BT_DEC_FINAL in and the open-run flag in and out, so a run can span
    // calls.
    const bool final = *state & BT_DEC_FINAL;
    bool run = *state & BT_UTF7_RUN_OPEN;
    len = even(len, enc);
    size_t i = 0;
    while (i < len) {
        if (!run) {
            uint32_t cp;
            size_t n = bt_get_value(p + i, len - i, &cp, enc);
            if (n == 0) break;
            if (cp != '+') {
                // Characters outside a run are copied as their original bytes.
                if (!o.put_raw(p + i, n)) break;
                i += n;
                continue;
            }
            uint32_t next;
            size_t m = bt_get_value(p + i + n, len - i - n, &next, enc);
            if (m == 0) {
                // A '+' at the end of non-final input waits, since the next character decides its
                // meaning.
                if (!final) break;
                if (!o.put_cp('+', enc)) break;
                i += n;
                continue;
            }
            // "+-" stands for a literal '+'.
            if (next == '-') {
                if (!o.put_cp('+', enc)) break;
                i += n + m;
                continue;
            }
            run = true;
            i += n;
            continue;
        }
        // Inside a run: one group of up to 8 base64 characters.
        uint32_t vals[8];
        int k = 0;
        size_t j = i;
        uint32_t stop = 0;
        size_t stop_len = 0;
        // Eight base64 characters are 48 bits, exactly three 16-bit units.
        while (k < 8) {
            uint32_t c;
            size_t n = bt_get_value(p + j, len - j, &c, enc);
            if (n == 0) break;
            int v = b64_value(c);
            if (v < 0) {
                stop = c;
                stop_len = n;
                break;
            }
            vals[k++] = uint32_t(v);
            j += n;
        }
        // at_end means the input ran out before eight characters or a closing character.
        bool at_end = (k < 8 && stop_len == 0);
        if (at_end && !final) break;   // wait for the rest of the group
        // One to five characters yield one unit, six or seven yield two, eight yield three. For
        // example, "AGE" gives bits 000000 000110 000100, whose first 16 bits are 0x0061, 'a'.
        int nvals = k == 0 ? 0 : (k <= 5 ? 1 : (k <= 7 ? 2 : 3));
        uint64_t bits = 0;
        for (int t = 0; t < 8; ++t) bits = (bits << 6) | (t < k ? vals[t] : 0);
        size_t mark = o.n;
        bool ok = true;
        // Each unit is written as a code point of its own.
        for (int t = 0; t < nvals && ok; ++t) ok = o.put_cp(uint32_t(bits >> (32 - 16 * t)) & 0xFFFF, enc);
        if (!ok) {
            // The output is rolled back so the group is decoded again whole.
            o.n = mark;
            break;
        }
        i = j;
        if (stop_len) {
            run = false;   // a character outside the alphabet closes the run
            // A closing '-' is consumed. Any other stop character is left for the direct path,
            // which copies it.
            if (stop == '-') i += stop_len;
        } else if (at_end) {
            break;
        }
    }
    *state = (*state & ~uint32_t(BT_UTF7_RUN_OPEN)) | (run ? BT_UTF7_RUN_OPEN : 0);
    *out_len = o.n;
    return i;
}

size_t bt_utf7_encode(const void *in, size_t len, void *out, size_t *out_len, int enc, int flags)
{
    const uint8_t *p = static_cast<const uint8_t *>(in);
    Out o{static_cast<uint8_t *>(out), *out_len};
    if (enc < 0 || enc > 2) {
        *out_len = 0;
        return 0;
    }
    // OTHER is always encoded; the flags can add DIRECT or OPTIONAL characters to the set encoded
    // in runs.
    const uint16_t classes = uint16_t((flags | BT_UTF7_OTHER) & 0xFFFF);
    auto needs_run = [&](uint32_t cp) {
        // '+' never goes into a run. Anything above 0xFF always does, and 0x80..0xFF are class
        // OTHER.
        return cp != '+' && (cp > 0xFF || (bt_utf7_class(uint8_t(cp)) & classes));
    };
    len = even(len, enc);
    size_t i = 0;
    while (i < len) {
        uint32_t cp;
        size_t n = bt_get_value(p + i, len - i, &cp, enc);
        if (n == 0) break;
        if (!needs_run(cp)) {
            // A '+' is written as "+-", which the decoder reads back as '+'.
            bool ok = cp == '+' ? o.put_ascii("+-", 2, enc) : o.put_cp(cp, enc);
            if (!ok) break;
            i += n;
            continue;
        }
        // A whole run is written or nothing of it, so the consumed count always
        // matches the output.
        std::string run = "+";
        uint32_t units[3];
        int nu = 0;
        size_t j = i;
        auto flush = [&](bool last) {
            if (nu == 0) return;
            uint64_t bits = 0;
            for (int t = 0; t < 3; ++t) bits = (bits << 16) | (t < nu ? units[t] : 0);
            // Three units fill eight characters. Two units need 32 bits (6 characters) and one
            // needs 16 (3 characters). For example, 'a' (0x0061) becomes "AGE".
            int chars = nu == 3 ? 8 : (nu == 2 ? 6 : 3);
            for (int t = 0; t < chars; ++t) run += kB64[(bits >> (42 - 6 * t)) & 63];
            nu = 0;
            (void)last;
        };
        while (j < len) {
            uint32_t c;
            size_t m = bt_get_value(p + j, len - j, &c, enc);
            if (m == 0 || !needs_run(c)) break;
            // Code points above 0xFFFF are split into a surrogate pair. The group is flushed
            // between the two halves when the high one fills it.
            if (c > 0xFFFF) {
                uint32_t v = c - 0x10000;
                units[nu++] = 0xD800 + (v >> 10);
                if (nu == 3) flush(false);
                units[nu++] = 0xDC00 + (v & 0x3FF);
            } else {
                units[nu++] = c;
            }
            if (nu == 3) flush(false);
            j += m;
        }
        flush(true);
        // Every run is closed with '-', even when the input ends inside it.
        run += '-';
        // If the run does not fit, i stays at its first character, and nothing of it is written.
        if (!o.put_ascii(run.data(), run.size(), enc)) break;
        i = j;
    }
    *out_len = o.n;
    return i;
}

} // extern "C"
