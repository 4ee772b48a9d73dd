// Data-type re-classification of text-like files: head signatures, a text
// probe (tags, delimited lines, control characters), script keywords, SWIFT
// messages and the file's extension turn the engine's (type, sub-type) pair
// into one of the scanner's pseudo types.
#include "sapscan_scan.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "tarn_log.h"

namespace {

// Bytes the text probe reads from the file start, also passed as the limit for each scan_file
// probe.
constexpr uint32_t kProbeLimit = 4096;
// Most bytes of the first tag's name kept for the closing-tag rule.
constexpr size_t kNameMax = 64;

// Text-probe result bits (tag ids of the file-tag sets, plus these two).
enum { TEXT = 1, TAG_HTML = 2, TAG_XML = 8, TAG_SVG = 16, TAG_XSL = 32, TAG_XHTML = 64, DELIMITED = 128,
       TAG_HTA = 256 };
// Every tag id bit, including 4; TEXT and DELIMITED are not part of it.
constexpr int kTagBits = 2 | 4 | 8 | 16 | 32 | 64 | 256;

// Bits the scan_file callbacks report for a script or a SWIFT message.
constexpr int kProbeJs = 0x40, kProbeVbs = 0x80, kProbeSwift = 0x200;

inline size_t unit_of(int enc) { return enc != 0 ? 2 : 1; }

// Reads one unit in the encoding's byte order; any encoding other than bytes or UTF-16LE is read
// as UTF-16BE.
inline uint32_t unit_at(const uint8_t *p, int enc)
{
    switch (enc) {
    case BT_ENC_BYTES: return p[0];
    case BT_ENC_UTF16LE: return uint32_t(p[0]) | (uint32_t(p[1]) << 8);
    default: return (uint32_t(p[0]) << 8) | uint32_t(p[1]);
    }
}

inline bool is_space(uint32_t u) { return u == ' ' || u == '\t' || u == '\f' || u == '\v'; }
inline bool is_eol(uint32_t u) { return u == '\n' || u == '\r'; }
// Letters are tested after setting bit 0x20, so 'A' to 'Z' and 'a' to 'z' both pass.
inline bool is_alnum(uint32_t u) { return (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z'); }

// A null extension never matches; the compare ignores case.
bool ext_is(const char *ext, const char *what) { return ext && strcasecmp(ext, what) == 0; }
bool ext_js_es(const char *ext) { return ext_is(ext, "js") || ext_is(ext, "es"); }

// The closing-tag rule: the file's last tag closes the first element.
int closing_tag_rule(const XQIOPlugIn *io, uint32_t size, uint32_t head, int enc, const uint8_t *name,
                     size_t name_len)
{
    const size_t unit = unit_of(enc);
    // Looks at no more than the last 128 bytes past the head, moved forward to a unit boundary
    // counted from the head: size 1000 and head 3 give start 872, then 873 in UTF-16 because 869
    // is odd.
    uint32_t start = size > head + 128 ? size - 128 : head;
    start += (start - head) % unit;
    if (start >= size) return 0;
    size_t n = size - start;
    uint32_t pos = 0;
    // Seeks back n bytes from the end (whence 2); landing anywhere but start abandons the rule.
    int rc = io->cf_Seek(io->handle, -int64_t(n), &pos, 2);
    if (rc != 0 || pos != start) {
        TARN_LOG(3, "ioplugin->cf_Seek() = %d failed: %d\n", int(pos), rc);
        return 0;
    }
    uint8_t tail[128];
    bool at_end = false;
    n = scan_read_some(io, tail, n, &at_end);
    n -= n % unit;
    size_t end = n;
    // Trailing spaces and line ends are dropped; the last unit left must then be '>'.
    while (end >= unit && (is_space(unit_at(tail + end - unit, enc)) || is_eol(unit_at(tail + end - unit, enc))))
        end -= unit;
    if (end < unit || unit_at(tail + end - unit, enc) != '>') return 0;
    const size_t gt = end - unit;
    size_t lt = gt;
    while (lt >= unit && unit_at(tail + lt - unit, enc) != '<') lt -= unit;
    if (lt < unit) return 0;
    lt -= unit;   // at the '<'
    const size_t from = lt + 2 * unit;
    // The last tag must be a closing one, "</" followed by at least one unit before the '>'.
    if (from > gt || unit_at(tail + lt + unit, enc) != '/') return 0;
    // Only the shorter of the two names is compared, as raw bytes in the file's encoding: a file
    // opening with "<note" and ending with "</note>" gives TAG_XML.
    const size_t len = std::min(gt - from, name_len);
    if (len == 0 || std::memcmp(tail + from, name, len) != 0) return 0;
    return TAG_XML;
}

// ---- SWIFT block probe ---------------------------------------------------------

enum { SW_HEADING = 0, SW_OPEN = 1, SW_CLOSE_TEXT = 2, SW_CLOSE = 3, SW_END = 4, SW_FAILED = 5 };
// One bit per SWIFT block seen so far; BLOCKS covers all five.
constexpr uint64_t B1 = 1, B2 = 2, B3 = 4, B4 = 8, B5 = 16, BLOCKS = 31;

// Marks the probe failed and consumes all input; every later call then lands in the default case,
// which consumes everything.
int swift_fail(scan_ctx *ctx, uint8_t *cur, size_t n, uint8_t **io)
{
    ctx->state = SW_FAILED;
    *io = cur + n;
    return 0;
}

// Returns -1 after moving *io and the state so the caller goes on, 0 after failing, or 0 with *io
// untouched when the tag still needs more data.
int swift_open(scan_ctx *ctx, uint8_t *cur, size_t n, uint8_t **io, int enc)
{
    const bt_str *m = nullptr;
    int r = bt_gstrs_match(&bt_gstrs_swift_tags[enc], cur, n, 1, &m);
    if (r == 0 && !m) return 0;
    if (r != 0) return swift_fail(ctx, cur, n, io);
    const uint64_t b = ctx->mask & BLOCKS;
    uint64_t set = 0;
    uint32_t next = SW_CLOSE;
    switch (m->id) {
    // Tag ids 50 to 52 are accepted only in order, each after exactly the blocks before it;
    // anything else fails the probe.
    case 50: set = b == 0 ? B1 : 0; break;
    case 51: set = b == B1 ? B2 : 0; break;
    case 52: set = b == (B1 | B2) ? B3 : 0; break;
    case 53: {
        if ((b & (B1 | B2)) != (B1 | B2) || (b & (B4 | B5))) break;
        const size_t unit = unit_of(enc);
        uint8_t *after = cur + m->len;
        size_t left = n - m->len;
        // After tag 53 a line end must follow (CR LF or LF); with too few units to see it, 0 asks
        // for more data.
        if (left < unit) return 0;
        uint32_t c = unit_at(after, enc);
        if (c == '\r') {
            if (left < 2 * unit) return 0;
            c = unit_at(after + unit, enc);
        }
        if (c == '\n') set = B4, next = SW_CLOSE_TEXT;
        break;
    }
    // Any other tag id is accepted only after blocks 1, 2 and 4 and before block 5.
    default: set = (b & (B1 | B2 | B4)) == (B1 | B2 | B4) && !(b & B5) ? B5 : 0; break;
    }
    if (!set) return swift_fail(ctx, cur, n, io);
    ctx->mask |= set;
    ctx->state = next;
    // value counts nested braces for swift_close and starts at zero for each block.
    ctx->value = 0;
    *io = cur + m->len;
    return -1;
}

// Scans for the '}' that closes the current block, counting nested braces in value. In SW_CLOSE a
// line end before it fails the probe; only SW_CLOSE_TEXT lets a block span lines.
int swift_close(scan_ctx *ctx, uint8_t *cur, size_t n, uint8_t **io, int enc)
{
    const size_t unit = unit_of(enc);
    for (size_t i = 0; i < n; i += unit) {
        const uint32_t c = unit_at(cur + i, enc);
        if (c == '{') {
            ctx->value++;
        } else if (c == '\n' && ctx->state == SW_CLOSE) {
            return swift_fail(ctx, cur, n, io);
        } else if (c == '}') {
            if (ctx->value > 0) {
                ctx->value--;
                continue;
            }
            // What follows the block decides whether the message ends here.
            if (i + 2 * unit > n) {
                *io = cur + i;
                return 0;
            }
            // After block 4 or 5, a '}' not followed by '{' ends the message, and SW_END then
            // expects 0x03.
            const bool last = (ctx->mask & (B4 | B5)) && unit_at(cur + i + unit, enc) != '{';
            ctx->state = last ? SW_END : SW_OPEN;
            *io = cur + i + unit;
            return -1;
        }
    }
    *io = cur + n;
    return 0;
}

// ---- MT940 probe -----------------------------------------------------------------

enum { MT_LINE = 0, MT_SKIP = 1, MT_FAILED = 2 };
// MT_ALL covers the five tag bits that must all be seen; MT_CONTINUATION is kept apart from them.
enum : uint64_t { MT_CONTINUATION = 0x20, MT_ALL = 31 };


// ---- text probe ------------------------------------------------------------------

// Units that need a look of their own: control characters, line ends, the
// quote, the three delimiters, '<' and (in UTF-16) surrogates. Every other
// unit only marks its line as having content and, unless it is a space,
// that text was seen; runs of them are passed over 16 bytes at a time.
template <int E> inline uint32_t unit_of_enc(const uint8_t *p)
{
    if constexpr (E == BT_ENC_BYTES) return p[0];
    else if constexpr (E == BT_ENC_UTF16LE) return uint32_t(p[0]) | (uint32_t(p[1]) << 8);
    else return (uint32_t(p[0]) << 8) | uint32_t(p[1]);
}

inline bool plain_unit(uint32_t u)
{
    // A surrogate is any unit from 0xD800 to 0xDFFF: 0xDC00 & 0xF800 gives 0xD800. Tab falls under
    // 0x20, so it is never plain.
    return u >= 0x20 && u != '"' && u != ',' && u != ';' && u != '<' && (u & 0xF800) != 0xD800;
}

// Index of the first unit at or after i in [i, n) that is not plain, or n;
// *nonblank is set when a passed unit is not a space.
template <int E> size_t skip_plain(const uint8_t *buf, size_t i, size_t n, bool *nonblank)
{
    typedef uint8_t v16u8 __attribute__((vector_size(16)));
    typedef uint16_t v8u16 __attribute__((vector_size(16)));
    constexpr size_t unit = E == BT_ENC_BYTES ? 1 : 2;
    if constexpr (E == BT_ENC_BYTES) {
        // Long runs (most text) 64 bytes a step. Every unit that stops a run
        // is at most '<' (0x3C): a block whose smallest byte is above that
        // holds no stop and no space; any other goes to the exact loop below.
        bool passed = false;
        for (; i + 64 <= n; i += 64) {
            v16u8 b[4];
            std::memcpy(b, buf + i, 64);
            const v16u8 m01 = b[0] < b[1] ? b[0] : b[1], m23 = b[2] < b[3] ? b[2] : b[3];
            const v16u8 low = (m01 < m23 ? m01 : m23) <= '<';
            uint64_t w[2];
            std::memcpy(w, &low, 16);
            if (w[0] | w[1]) break;
            passed = true;
        }
        if (passed) *nonblank = true;
    }
    // Sixteen bytes a step, each lane marked as a stop or as not a space; any stop hands over to
    // the exact loop, which finds its position.
    while (i + 16 <= n) {
        uint64_t stop[2], blank[2];
        if constexpr (E == BT_ENC_BYTES) {
            v16u8 b;
            std::memcpy(&b, buf + i, 16);
            const v16u8 s = (b < 0x20) | (b == '"') | (b == ',') | (b == ';') | (b == '<');
            const v16u8 nb = b != ' ';
            std::memcpy(stop, &s, 16);
            std::memcpy(blank, &nb, 16);
        } else {
            v8u16 u;
            std::memcpy(&u, buf + i, 16);
            // Units in the encoding's byte order, whatever the host's.
            if constexpr ((E == BT_ENC_UTF16BE) == (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__))
                u = (u << 8) | (u >> 8);
            const v8u16 s = (u < 0x20) | (u == '"') | (u == ',') | (u == ';') | (u == '<') | ((u & 0xF800) == 0xD800);
            const v8u16 nb = u != ' ';
            std::memcpy(stop, &s, 16);
            std::memcpy(blank, &nb, 16);
        }
        if (stop[0] | stop[1]) break;
        if (blank[0] | blank[1]) *nonblank = true;
        i += 16;
    }
    for (; i + unit <= n; i += unit) {
        const uint32_t u = unit_of_enc<E>(buf + i);
        if (!plain_unit(u)) return i;
        if (u != ' ') *nonblank = true;
    }
    return n;
}

// result collects tag ids; quoted tracks double quotes; seen is set once non-space text appears;
// expected keeps the tab, ';' and ',' counts that every line so far agreed on; name holds the
// first tag's name.
struct TextProbe {
    int result = 0, lines = 0;
    bool text = true, quoted = false, seen = false, delimited = true, line_has = false;
    uint32_t counts[3] = {0, 0, 0}, expected[3] = {0, 0, 0};
    uint8_t name[kNameMax];
    size_t name_len = 0;
    bool have_name = false;

    // Example: first line "a,b;c" counts {0,1,1}, which becomes expected; a line "x,y" counts
    // {0,0,1} and leaves {0,0,1}; a line "z" zeroes all three and clears delimited.
    void close_line()
    {
        if (lines == 0) {
            std::copy(counts, counts + 3, expected);
        } else {
            for (int k = 0; k < 3; ++k)
                if (expected[k] != counts[k]) expected[k] = 0;
        }
        if (!expected[0] && !expected[1] && !expected[2]) delimited = false;
        ++lines;
        std::fill(counts, counts + 3, 0u);
        line_has = false;
    }

    // Walks the whole units of got bytes; text false when something in them
    // is no text (logged).
    template <int E> void walk(const uint8_t *buf, size_t got, int sniffed, uint32_t size)
    {
        constexpr int enc = E;
        constexpr size_t unit = E == BT_ENC_BYTES ? 1 : 2;
        const size_t n = got - got % unit;
        size_t i = 0;
        while (i < n) {
            bool nonblank = false;
            const size_t j = skip_plain<E>(buf, i, n, &nonblank);
            if (j > i) {
                line_has = true;
                seen = seen || nonblank;
                i = j;
                if (i >= n) break;
            }
            const uint32_t u = unit_of_enc<E>(buf + i);
            // In UTF-16, a surrogate followed by a non-surrogate means the data is not text. A
            // pair is passed as two units; a surrogate in the last unit is accepted as it is.
            if (enc != 0 && u >= 0xD800 && u <= 0xDFFF) {
                if (i + unit < n) {
                    const uint32_t v = unit_of_enc<E>(buf + i + unit);
                    if (v < 0xD800 || v > 0xDFFF) {
                        SAP_TRACE("check_text_file(%d,%d) found: 0x%02X@%ld/%d\n", enc, sniffed, v,
                                  long(i + unit), int(size));
                        text = false;
                        return;
                    }
                    i += unit;
                }
                seen = line_has = true;
                i += unit;
                continue;
            }
            // Control units 0x01 to 0x08 and 0x0E to 0x1F end the probe as not text; NUL, tab, LF,
            // VT, FF and CR do not.
            if ((u >= 0x01 && u <= 0x08) || (u >= 0x0E && u <= 0x1F)) {
                SAP_TRACE("check_text_file(%d,%d) found: 0x%02x@%ld/%d\n", enc, sniffed, u, long(i), int(size));
                text = false;
                return;
            }
            if (u == '\n' || u == '\r') {
                // CR LF counts as one line end; delimiter counts are checked only while the lines
                // still agree.
                if (u == '\r' && i + unit < n && unit_of_enc<E>(buf + i + unit) == '\n') i += unit;
                if (delimited) close_line();
                else ++lines;
                line_has = false;
                i += unit;
                continue;
            }
            line_has = true;
            // Quotes toggle; delimiters inside quotes are not counted.
            if (u == '"') {
                quoted = !quoted;
            } else if (!quoted && (u == '\t' || u == ';' || u == ',')) {
                counts[u == '\t' ? 0 : u == ';' ? 1 : 2]++;
            }
            if (u == '<') {
                tag(buf, i, n, got, enc, sniffed);
            } else if (!is_space(u)) {
                seen = true;
            }
            i += unit;
        }
    }

    void tag(const uint8_t *buf, size_t i, size_t n, size_t got, int enc, int sniffed)
    {
        const size_t unit = unit_of(enc);
        // Before any other text, only the leading-tag set is used; afterwards the full file-tag
        // set.
        int id = match_tags(seen, buf, i, n, enc);
        // A byte walk of a file sniffed as UTF-16 retries the same '<' as a UTF-16 unit: at an
        // even offset for LE, at the byte before it for BE, over the whole units of got.
        if (id == 0 && enc != sniffed) {
            // The same '<' read as a unit of the sniffed encoding.
            if (enc == BT_ENC_BYTES && sniffed == BT_ENC_UTF16LE && i % 2 == 0)
                id = match_tags(seen, buf, i, got & ~size_t(1), sniffed);
            else if (enc == BT_ENC_BYTES && sniffed == BT_ENC_UTF16BE && i % 2 == 1)
                id = match_tags(seen, buf, i - 1, got & ~size_t(1), sniffed);
        }
        result |= id;
        // The first '<' followed by a letter or digit gives the name, copied as raw units up to
        // '>', '/', a space, a line end or kNameMax bytes.
        if (!have_name && i + 2 * unit <= n) {
            const uint8_t *p = buf + i + unit;
            if (is_alnum(unit_at(p, enc))) {
                have_name = true;
                for (size_t j = i + unit; j + unit <= n && name_len + unit <= kNameMax; j += unit) {
                    const uint32_t c = unit_at(buf + j, enc);
                    if (c == '>' || c == '/' || is_space(c) || is_eol(c)) break;
                    std::memcpy(name + name_len, buf + j, unit);
                    name_len += unit;
                }
            }
        }
    }
};

} // namespace

extern "C" {

// Returns the id of the tag at pos, or 0. A tag followed by a letter or digit does not count
// ("<htmlx"), nor an HTML tag followed by ':'; a tag at the very end of the buffer is accepted.
int match_tags(int text_seen, const uint8_t *buf, size_t pos, size_t end, int enc)
{
    if (pos >= end) return 0;
    const bt_gstrs *set = text_seen ? &bt_gstrs_html_file_tags[enc] : &bt_gstrs_html_file_leading_tags[enc];
    const bt_str *m = nullptr;
    if (bt_gstrs_match(set, buf + pos, end - pos, 1, &m) != 0 || !m) return 0;
    const size_t after = pos + m->len, unit = unit_of(enc);
    if (after + unit <= end) {
        const uint8_t *p = buf + after;
        if (is_alnum(unit_at(p, enc))) return 0;
        if (m->id == TAG_HTML && scan_unit_is(p, ':', enc)) return 0;
    }
    return m->id;
}

// Returns the probe bits with TEXT, or 0 when the size, seek or read fails, the file is empty or
// the data is not text; *lines gets the lines counted.
int check_text_file(const XQIOPlugIn *io, uint32_t head, int enc, int sniffed, int *lines)
{
    *lines = 0;
    uint32_t size = 0;
    int rc = io->cf_GetSize(io->handle, &size);
    if (rc != 0) {
        TARN_LOG(3, "ioplugin->cf_GetSize() failed: %d\n", rc);
        return 0;
    }
    if (size == 0) return 0;
    uint32_t pos = 0;
    rc = io->cf_Seek(io->handle, head, &pos, 0);
    if (rc != 0 || pos != head) {
        TARN_LOG(3, "ioplugin->cf_Seek() = %d failed: %d\n", int(pos), rc);
        return 0;
    }
    SAP_TRACE("check_text_file(%d,%d) doing: ...\n", enc, sniffed);
    uint8_t buf[kProbeLimit];
    // Reads up to kProbeLimit bytes counted from the file start: head 3 leaves 4093 bytes, and a
    // head of kProbeLimit or more reads nothing and returns 0.
    const size_t want = head < kProbeLimit ? kProbeLimit - head : 0;
    bool at_end = false;
    const size_t got = scan_read_some(io, buf, want, &at_end);
    if (got == 0) return 0;
    // whole_file is set when the probe reached the end of the file.
    const bool whole_file = at_end || uint64_t(head) + got >= size;
    TextProbe p;
    switch (enc) {
    case BT_ENC_BYTES: p.walk<BT_ENC_BYTES>(buf, got, sniffed, size); break;
    case BT_ENC_UTF16LE: p.walk<BT_ENC_UTF16LE>(buf, got, sniffed, size); break;
    default: p.walk<BT_ENC_UTF16BE>(buf, got, sniffed, size); break;
    }
    if (!p.text) {
        *lines = p.lines;
        return 0;
    }
    int result = p.result;
    // The closing-tag rule is tried only when no tag matched but the first tag's name was kept.
    if (!(result & kTagBits) && p.have_name) result |= closing_tag_rule(io, size, head, enc, p.name, p.name_len);
    if (!(result & kTagBits) && p.delimited && p.lines > 0) {
        // When the whole file was read and its last line has no line end, that line is closed too
        // so its counts are checked, and lines is set back to its earlier value.
        if (whole_file && p.line_has) p.close_line(), --p.lines;
        // DELIMITED needs one delimiter with the same nonzero count on every line checked.
        if (p.delimited && (p.expected[0] || p.expected[1] || p.expected[2])) result |= DELIMITED;
    }
    *lines = p.lines;
    result |= TEXT;
    SAP_TRACE("check_text_file(%d,%d) done: %d\n", enc, sniffed, result);
    return result;
}

// A scan_file callback: skips the heading to the 0x01 unit, then walks blocks through SW_OPEN and
// the close states until SW_END, where a 0x03 unit reports kProbeSwift.
int scan_swift_buf(scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail, uint8_t **io_cursor, int user)
{
    (void)keep;
    const int enc = user;
    const size_t unit = unit_of(enc);
    const size_t n = scan_whole_units(avail, enc);
    switch (ctx->state) {
    case SW_HEADING: {
        // Skips units of class 0x1 in bt_chars_swift_chars; without a unit of another class, all
        // input is consumed.
        size_t k = bt_chars_skip(bt_chars_swift_chars, 0x1, cursor, n, enc);
        if (k >= n) {
            *io_cursor = cursor + n;
            return 0;
        }
        *io_cursor = cursor + k + unit;
        // The unit that stopped the skip is consumed; unless it is 0x01, the state stays at the
        // heading.
        if (unit_at(cursor + k, enc) != 0x01) return 0;
        ctx->state = SW_OPEN;
        return -1;
    }
    case SW_OPEN: return swift_open(ctx, cursor, n, io_cursor, enc);
    case SW_CLOSE_TEXT:
    case SW_CLOSE: return swift_close(ctx, cursor, n, io_cursor, enc);
    case SW_END:
        if (n < unit) return 0;
        if (unit_at(cursor, enc) == 0x03) return kProbeSwift;
        return swift_fail(ctx, cursor, n, io_cursor);
    default: *io_cursor = cursor + n; return 0;
    }
}

// A scan_file callback: each line must start with a tag from the MT940 set, a ':' tag of its own,
// or follow a line tagged 63; once all five tag bits are seen it reports kProbeSwift.
int scan_text_buf_for_swift_mt940(scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                                  uint8_t **io_cursor, int user)
{
    (void)keep;
    const int enc = user;
    const size_t unit = unit_of(enc);
    const size_t n = scan_whole_units(avail, enc);
    switch (ctx->state) {
    case MT_LINE: {
        const bt_str *m = nullptr;
        int r = bt_gstrs_match(&bt_gstrs_swift_mt940_tags[enc], cursor, n, 1, &m);
        // A tag that may still be longer than the data waits for more input.
        if (r == 0 && !m) return 0;
        if (r == 0) {
            static const uint64_t kBit[] = {1, 2, 2, 4, 8, 8, 16, 16, 0};   // ids 55 to 63
            ctx->mask |= kBit[m->id - 55];
            if (m->id == 63)
                ctx->mask |= MT_CONTINUATION;
            else
                ctx->mask &= ~MT_CONTINUATION;
            // The probe succeeds as soon as all five bits are set, before the cursor moves.
            if ((ctx->mask & MT_ALL) == MT_ALL) return kProbeSwift;
            *io_cursor = cursor + m->len;
        } else if (scan_unit_is(cursor, ':', enc)) {
            ctx->mask &= ~MT_CONTINUATION;   // a tag of its own (":61:" and the like)
        } else if (!(ctx->mask & MT_CONTINUATION)) {
            ctx->state = MT_FAILED;
            *io_cursor = cursor + n;
            return 0;
        }
        ctx->state = MT_SKIP;
        return -1;
    }
    case MT_SKIP: {
        // Skips to just past the next '\n'; without one, all input is consumed and the skip goes
        // on in the next call.
        size_t off = bt_char_find(cursor, n, '\n', enc);
        if (off >= n) {
            *io_cursor = cursor + n;
            return 0;
        }
        *io_cursor = cursor + off + unit;
        ctx->state = MT_LINE;
        return -1;
    }
    default: *io_cursor = cursor + n; return 0;
    }
}

// Always returns 0, leaving the result in *type and *subtype. It reads the first 128 bytes, runs
// the text probe, then a script or SWIFT probe, and finally lets the extension decide; each pass
// reads the pair left by the one before.
int sapscan_check_dtype(const XQIOPlugIn *io, const char *ext, int *type, int *subtype)
{
    SapscanTraceScope trace(ext);
    int t = *type, st = *subtype;
    bool probed = false;
    uint8_t headbuf[128] = {};
    uint32_t pos = 0;
    size_t got = 0;
    bool at_end = false;
    int rc = io->cf_Seek(io->handle, 0, &pos, 0);
    if (rc != 0 || pos != 0) {
        TARN_LOG(3, "ioplugin->cf_Seek() = %d failed: %d\n", int(pos), rc);
    } else if ((got = scan_read_some(io, headbuf, sizeof(headbuf), &at_end)) == 0 && !at_end) {
        // Read failure, logged: the pair stays as it is.
    } else {
        const bt_str *m = nullptr;
        int id = bt_gstrs_match(&bt_gstrs_file_type_tags, headbuf, got, 1, &m) == 0 && m ? m->id : 0;
        // Head ids 1 to 3 fix the pseudo type directly (sub-types 4, 7, 8) and skip both probes.
        if (id >= 1 && id <= 3) {
            static const int kSub[] = {4, 7, 8};
            t = -1, st = kSub[id - 1];
        } else {
            uint32_t head = 0;
            int enc = 0, sniffed = 0;
            // Ids 4 and up give the text encoding (id minus 4) and the head length to skip;
            // otherwise the encoding is sniffed and enc stays 0, so the byte walk relies on the
            // retry in tag().
            if (id >= 4) {
                static const uint32_t kHead[] = {3, 2, 2};
                head = kHead[id - 4];
                enc = sniffed = id - 4;
            } else {
                sniffed = sniff_encoding(headbuf, got, 1);
            }
            SAP_TRACE("[SCAN] re-classify(%d,%d) doing: xqd_type(%d.%d)\n", enc, sniffed, t, st);

            // First pass: the text probe.
            int matched = 0;
            const bool text_type = t == 18 || t == 28;
            // A text type named .js or .es is left to the extension pass.
            if (text_type && ext_js_es(ext)) {
                // Named a script: nothing to probe.
            } else if (text_type || t == 5 || t == 117 || t == -2 || t == -1) {
                int lines = 0;
                matched = check_text_file(io, head, enc, sniffed, &lines);
                // Tag bits are checked from most to least specific, so XHTML wins over XML and XML
                // over HTML.
                if (matched & TAG_XHTML) t = -1, st = 15;
                else if (matched & TAG_XSL) t = -1, st = 13;
                else if (matched & TAG_SVG) t = -1, st = 12;
                else if (matched & TAG_XML) t = -1, st = 10;
                else if (matched & TAG_HTA) t = -1, st = 17;
                else if (matched & TAG_HTML) t = 28, st = 1;
                else if (matched != 0) {
                    // Plain text keeps an HTML pair; delimited text with more than one line, or
                    // any .csv file, becomes sub-type 16, and other text becomes (28, -1).
                    if (!(t == 28 && st == 1)) {
                        if ((matched & DELIMITED) && (lines > 1 || ext_is(ext, "csv")))
                            t = -1, st = 16;
                        else
                            t = 28, st = -1;
                    }
                } else if ((text_type || (t == -1 && st == 16)) && !ext_js_es(ext)) {
                    // A text type that failed the probe (binary data or a read error) becomes
                    // sub-type 11, unless it is named .js or .es.
                    t = -1, st = 11;
                }
            }
            // Type 5 stays only with a .com extension.
            if (t == 5 && !ext_is(ext, "com")) t = -1, st = 11;
            SAP_TRACE("[SCAN] re-classify(%d) done: xqd_type(%d.%d) matched =%d\n", sniffed, t, st, matched);

            // Second pass: the script and SWIFT probes.
            if (t == 28 && st == 1) {
                // HTML: done.
            } else if ((t == 28 || t == 18 || (t == -1 && st == 16)) && !ext_js_es(ext)) {
                probed = true;
                SAP_TRACE("[SCAN] re-classify text file (encoding=%d) doing: xqd_type(%d.%d)\n", sniffed, t, st);
                int r = scan_file(io, nullptr, kProbeLimit, sniffed, scan_js_buf_for_active_content);
                // The script probe reads kProbeLimit bytes in the sniffed encoding; JavaScript
                // wins over VBScript when both bits are set.
                if (r > 0 && (r & kProbeJs)) t = -1, st = 1;
                else if (r > 0 && (r & kProbeVbs)) t = -1, st = 14;
                SAP_TRACE("[SCAN] re-classify text file done: xqd_type(%d.%d)\n", t, st);
            } else if ((t == 5 || t == 117 || t == -2 || t == -1) && ext_is(ext, "txt")) {
                probed = true;
                SAP_TRACE("[SCAN] re-classify file (encoding=%d) doing: xqd_type(%d.%d)\n", sniffed, t, st);
                int r = scan_file(io, nullptr, kProbeLimit, sniffed, scan_swift_buf);
                if (r > 0 && (r & kProbeSwift)) {
                    t = 28, st = -1;
                } else {
                    SAP_TRACE("[SCAN] re-classify file for SWIFT MT940 (encoding=%d) doing: xqd_type(%d.%d)\n",
                              sniffed, t, st);
                    r = scan_file(io, nullptr, kProbeLimit, sniffed, scan_text_buf_for_swift_mt940);
                    if (r > 0 && (r & kProbeSwift)) t = 28, st = -1;
                    SAP_TRACE("[SCAN] re-classify file for SWIFT MT940 (encoding=%d) done: xqd_type(%d.%d)\n",
                              sniffed, t, st);
                }
                SAP_TRACE("[SCAN] re-classify file done: xqd_type(%d.%d)\n", t, st);
            }
        }
        if (!probed) SAP_TRACE("check_dtype() done: dt_type(%d,%d)\n", t, st);
    }

    // Extension pass.
    if (ext) {
        // The extension pass also runs when the head could not be read, and a .js or .es name
        // overrides an HTML result.
        if (t == 18 || t == 28 || (t == -1 && st == 16)) {
            bool named = false;
            if (ext_is(ext, "js")) t = -1, st = 1, named = true;
            else if (ext_is(ext, "es")) t = -1, st = 2, named = true;
            // .alf, .otf, .sap and .sapc change the pair only when the name is not a script and
            // the pair is not already HTML.
            if (!named && !(t == 28 && st == 1)) {
                if (ext_is(ext, "alf")) t = -1, st = 5;
                else if (ext_is(ext, "otf")) t = -1, st = 6;
                else if (ext_is(ext, "sap") || ext_is(ext, "sapc")) t = -1, st = 9;
            }
        } else if (t == 4003 && ext_is(ext, "xap")) {
            st = 3;
        }
    }
    *type = t;
    *subtype = st;
    return 0;
}

} // extern "C"
