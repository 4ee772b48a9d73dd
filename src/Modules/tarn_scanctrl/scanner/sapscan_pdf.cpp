// State machines of the PDF and GIF entries: a /JS dictionary key followed by
// a script value, and a ZIP signature inside a GIF.
#include "sapscan_scan.h"

#include "tarn_log.h"

namespace {

// The PDF machine's states in ctx->state: looking for a /JS key, skipping the units after it, then
// judging the first unit of the value. State 0 is where scan_new_ctx leaves a new context, so
// every scan starts in PDF_DATA.
enum { PDF_DATA = 0, PDF_JS_SPACE = 1, PDF_JS_DATA = 2 };

// Bytes per unit: 1 in encoding 0, 2 in the UTF-16 encodings 1 and 2.
inline size_t unit_of(int enc) { return enc != 0 ? 2 : 1; }

inline bool is_hex(uint32_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Skips the units of class 0x1 of the PDF table after the key. When all buffered units are of that
// class it consumes them and waits in the same state. Otherwise it stops at the first other unit
// and returns -1, so the framework calls again there in PDF_JS_DATA.
int pdf_js_space(scan_ctx *ctx, uint8_t *cur, size_t n, uint8_t **io, int enc)
{
    size_t skip = bt_chars_skip(bt_chars_pdf_chars, 0x1, cur, n, enc);
    if (skip >= n) {
        SAP_TRACE("[%d:%d]:bt_chars_skip(0x%x,%d) = not found @%jd/%jd\n", ctx->kind, ctx->depth, 0x1, enc,
                  scan_pos(ctx, cur + n), intmax_t(ctx->total));
        *io = cur + n;
        return 0;
    }
    *io = cur + skip;
    ctx->state = PDF_JS_DATA;
    return -1;
}

// A script value: a literal or hexadecimal string, an indirect reference or
// /SCRIPT. Anything else returns -1 without moving, which ends the scan.
int pdf_js_data(scan_ctx *ctx, uint8_t *cur, size_t n, int enc)
{
    const size_t unit = unit_of(enc);
    uint32_t c = 0;
    // Returns 0 without moving when the first unit is not complete yet, so the same unit is judged
    // again once more input is buffered.
    if (n < unit || bt_get_value(cur, n, &c, enc) == 0) return 0;
    SAP_TRACE("[%d:%d]:bt_get_char(%d) = %x @%jd/%jd\n", ctx->kind, ctx->depth, enc, c, scan_pos(ctx, cur),
              intmax_t(ctx->total));
    if ((c >= '0' && c <= '9') || c == '(') return 1;
    // '<' counts only when a hex digit follows it; '<<' or any other follower gives -1. With only
    // one unit buffered it waits for the next.
    if (c == '<') {
        uint32_t next = 0;
        if (n < 2 * unit || bt_get_value(cur + unit, n - unit, &next, enc) == 0) return 0;
        return is_hex(next) ? 1 : -1;
    }
    // A slash counts only when bt_str_pdf_script matches there. A nonzero result without a match
    // ends the scan; a zero one waits for more bytes.
    if (c == '/') {
        int matched = 0;
        int r = bt_str_match(&bt_str_pdf_script, cur, n, &matched);
        if (matched) return 1;
        return r == 0 ? 0 : -1;
    }
    return -1;
}

} // namespace

extern "C" {

int scan_pdf_data(scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail, uint8_t **io_cursor, int user)
{
    (void)keep;
    const size_t n = scan_whole_units(avail, user);
    switch (ctx->state) {
    // Only PDF_DATA falls through to the key search; an unknown state consumes every unit and asks
    // for more.
    case PDF_DATA: break;
    case PDF_JS_SPACE: return pdf_js_space(ctx, cursor, n, io_cursor, user);
    case PDF_JS_DATA: return pdf_js_data(ctx, cursor, n, user);
    default: *io_cursor = cursor + n; return 0;
    }
    const size_t unit = unit_of(user);
    uint8_t *p = scan_find_char_logged(ctx, cursor, n, '/', user, io_cursor);
    // No slash: scan_find_char_logged has already moved the cursor to the end, so the units are
    // dropped and 0 asks for more input.
    if (!p) return 0;
    const size_t rem = n - size_t(p - cursor);
    const bt_str *m = nullptr;
    int r = bt_gstrs_match(&bt_gstrs_pdf_js, p, rem, 1, &m);
    SAP_TRACE("[%d:%d]:bt_str_match(bt_gstrs_pdf_js[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, user, r,
              m ? int(m->len) : 0, scan_pos(ctx, p), intmax_t(ctx->total));
    // A whole key matched. One unit after it must be buffered to tell it from a longer name; when
    // it is not, the slash is kept for the next call. Example in encoding 0 with a 3-byte key and
    // rem 3: 3 + 1 > 3, so it waits.
    if (r == 0 && m) {
        uint8_t *after = p + m->len;
        if (size_t(m->len) + unit > rem) {
            *io_cursor = p;
            return 0;
        }
        uint32_t c = 0;
        bt_get_value(after, rem - m->len, &c, user);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '(' || c == '<') {
            *io_cursor = after;
            ctx->state = PDF_JS_SPACE;
            return -1;
        }
        *io_cursor = p + unit;   // a longer name such as /JSX
        return -1;
    }
    // No key can start at this slash, so the scan steps one unit past it. A zero result with no
    // pattern means the match needs more bytes, so the slash stays for the next call.
    if (r != 0) {
        *io_cursor = p + unit;
        return -1;
    }
    *io_cursor = p;
    return 0;
}

int scan_gifar(scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail, uint8_t **io_cursor, int user)
{
    (void)keep;
    const size_t n = scan_whole_units(avail, user);
    uint8_t *p = scan_find_char_logged(ctx, cursor, n, 'P', user, io_cursor);
    if (!p) return 0;
    int matched = 0;
    // The signature is matched from the found 'P' to the end of the whole units. A match returns
    // 1. A zero result without a match keeps the 'P' for the next call. Any other result steps one
    // unit past it and searches again.
    int r = bt_str_match(&bt_str_pkzip, p, n - size_t(p - cursor), &matched);
    SAP_TRACE("[%d:%d]:bt_str_match(bt_str_pkzip[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, user, r, matched,
              scan_pos(ctx, p), intmax_t(ctx->total));
    if (matched) return 1;
    if (r == 0) {
        *io_cursor = p;
        return 0;
    }
    *io_cursor = p + unit_of(user);
    return -1;
}

} // extern "C"
