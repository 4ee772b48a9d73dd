// Pre-scan decoders of markup sub-streams: NUL units removed, character
// references decoded (numeric ones of any length across chunks), and CSS
// comments removed; plus the companion feed shared by the markup machines.
#include <algorithm>
#include <cstring>

#include "sapscan_markup.h"
#include "tarn_log.h"

using namespace sapscan_markup;

namespace {

// State bits kept in ctx->mask between calls: a numeric reference still open (hex or decimal) and,
// for CSS, a held-back "/", a "*" that may close a comment, being inside a comment, and being
// inside a double- or single-quoted string.
constexpr uint64_t kHexOpen = B(32), kDecOpen = B(33);
constexpr uint64_t kCssSlash = B(48), kCssStar = B(49), kCssComment = B(50), kCssDq = B(51), kCssSq = B(52);

// Free output bytes, rounded down to whole units when the encoding is UTF-16.
size_t space_of(const scan_ctx *ctx, int enc)
{
    size_t n = size_t(ctx->limit - ctx->wpos);
    return enc != 0 ? n & ~size_t(1) : n;
}

// Reads the digits of an open numeric reference, continuing ctx->value.
// Digits up to the end of a non-final input keep the reference open.
size_t strip_invalid_encoding(scan_ctx *ctx, const uint8_t *in, size_t len, int enc, bool hex, bool drop,
                              bool final)
{
    const size_t u = unit_of(enc);
    // Only whole UTF-16 units are read; an odd last byte is never consumed here and waits for the
    // next call.
    if (enc) len &= ~size_t(1);
    uint32_t v = ctx->value;
    // The digits continue the value held in ctx->value, so a reference split across chunks adds up
    // as if it had been read in one piece.
    size_t k = bt_decode_number(in, len, &v, enc, hex ? 1 : 0);
    SAP_TRACE("[%d:%d]:bt_decode_number(%ld,%d,%d) = 0x%x,%d\n", ctx->kind, ctx->depth, long(len), enc,
              hex ? 1 : 0, v, int(k));
    ctx->value = v;
    // All input was digits and more may follow: everything is consumed and the reference stays
    // open.
    if (k >= len && !final) return len;
    size_t used = k;
    // A closing ';' belongs to the reference and is consumed with it; any other unit is left to
    // the caller.
    if (k + u <= len && chr(in + k, enc) == ';') used += u;
    // With drop, a reference that decodes to tab, CR or LF writes nothing but is still consumed.
    if (!(drop && (v == '\t' || v == '\r' || v == '\n'))) {
        size_t w = bt_put_value(ctx->wpos, space_of(ctx, enc), v, enc);
        if (w == 0) return 0;   // no room: the reference waits for the next call
        ctx->wpos += w;
    }
    // Written or dropped, the reference is now closed and its value cleared.
    ctx->value = 0;
    ctx->mask &= ~(kHexOpen | kDecOpen);
    return used;
}

// Decodes into the buffer; returns the input consumed.
size_t html_decode_into(scan_ctx *ctx, const uint8_t *in, size_t len, int enc, int flags)
{
    const bool drop = flags & BT_HTML_DROP_CRLF, final = flags & BT_DEC_FINAL;
    if (enc) len &= ~size_t(1);
    size_t used = 0;
    // A reference left open by the previous call is finished before ordinary decoding starts.
    if (ctx->mask & (kHexOpen | kDecOpen)) {
        used = strip_invalid_encoding(ctx, in, len, enc, ctx->mask & kHexOpen, drop, final);
        // Still only digits: the whole input is consumed and the reference stays open.
        if (used >= len) {
            SAP_TRACE("[%d:%d]:continue stripping invalid encoding ...\n", ctx->kind, ctx->depth);
            return used;
        }
        if (ctx->mask & (kHexOpen | kDecOpen)) return used;   // no room
    }
    for (;;) {
        uint8_t *w = ctx->wpos;
        size_t out = space_of(ctx, enc);
        // bt_html_decode reports the input it used as its result and the bytes it wrote in out;
        // the write position and the consumed count both advance by these.
        size_t n = bt_html_decode(in + used, len - used, w, &out, enc, flags);
        SAP_TRACE("[%d:%d]:bt_html_decode(%d,%x) done: in[%d/%d],out[%d]{%.*s}\n", ctx->kind, ctx->depth, enc,
                  flags, int(n), int(len - used), int(out), int(out), reinterpret_cast<const char *>(w));
        ctx->wpos += out;
        used += n;
        const size_t rest = len - used;
        // A remainder of 13 bytes or fewer is returned unconsumed for the next call.
        if (rest <= 13) return used;
        int type = bt_html_decode_get_type(in + used, rest, enc);
        // Only types 20 and 21 are taken over here; for any other type the rest goes back to the
        // caller.
        if (type != 20 && type != 21) return used;
        // A numeric reference too long to hold: read its digits as they come.
        ctx->mask |= type == 20 ? kHexOpen : kDecOpen;
        ctx->value = 0;
        // Skips the opening units of the reference (three for type 20, two for type 21) before
        // reading its digits.
        used += (type == 20 ? 3 : 2) * unit_of(enc);
        size_t k = strip_invalid_encoding(ctx, in + used, len - used, enc, type == 20, drop, final);
        used += k;
        // The loop continues only when the reference closed and input remains, so decoding resumes
        // right after it.
        if (used >= len || (ctx->mask & (kHexOpen | kDecOpen))) return used;
    }
}

} // namespace

namespace sapscan_markup {

int feed_companion(scan_ctx *ctx, scan_decoder dec, scan_state_cb cb, const uint8_t *p, size_t len, int enc,
                   int flags, bool complete, size_t *used)
{
    // Feeds the child context, using one encoding for both the data and the state machine.
    return feed_ctx(ctx->child, dec, cb, p, len, enc, enc, flags, complete, used);
}

int feed_ctx(scan_ctx *c, scan_decoder dec, scan_state_cb cb, const uint8_t *p, size_t len, int enc, int state_enc,
             int flags, bool complete, size_t *used)
{
    // Without a context the input counts as consumed and nothing is found.
    if (!c) {
        *used = len;
        return 0;
    }
    // End of input is marked on the context before scanning, so the machine can treat this piece
    // as the last.
    if (complete) c->mask |= SCAN_MASK_EOF;
    const uint64_t before = c->total;
    int found = 0;
    *used = scan_next_buf(c, dec, cb, p, len, enc, state_enc, flags, &found);
    // The last piece of a value may hold no new byte, yet the machine has to
    // see the end of its input.
    if (found <= 0 && complete && c->total == before && c->wpos > c->data && (state_enc >= 0 || c->encoding == 0))
        found = scan_buf(c, cb, state_enc >= 0 ? state_enc : 0);
    return found;
}

} // namespace sapscan_markup

extern "C" {

// Copies the input without its NUL units (a zero byte, or in UTF-16 a unit with both bytes zero)
// and returns the input consumed: for "a\0b" it writes "ab", returns 3 and sets *produced to 2.
size_t pre_scan_strip_nul(scan_ctx *ctx, const uint8_t *in, size_t len, size_t *produced, int enc, int flags)
{
    (void)flags;
    const size_t u = unit_of(enc);
    if (enc) len &= ~size_t(1);
    uint8_t *w = ctx->wpos;
    size_t room = space_of(ctx, enc), i = 0;
    while (i < len) {
        // Copy the run up to the next NUL unit in one go.
        size_t j = i;
        if (u == 1) {
            const void *z = std::memchr(in + i, 0, len - i);
            j = z ? size_t(static_cast<const uint8_t *>(z) - in) : len;
        } else {
            while (j < len && (in[j] | in[j + 1]) != 0) j += 2;
        }
        // Copies as much of the run as fits in the remaining room.
        size_t n = std::min(j - i, room);
        std::memcpy(w, in + i, n);
        w += n;
        room -= n;
        i += n;
        if (i < j) break;   // out of room
        // The NUL unit is consumed without output; at the end of input j equals len and nothing is
        // skipped.
        if (j < len) i += u;
    }
    *produced = size_t(w - ctx->wpos);
    ctx->wpos = w;
    return i;
}

size_t pre_scan_html_decode(scan_ctx *ctx, const uint8_t *in, size_t len, size_t *produced, int enc, int flags)
{
    uint8_t *start = ctx->wpos;
    size_t used = html_decode_into(ctx, in, len, enc, flags);
    *produced = size_t(ctx->wpos - start);
    return used;
}

size_t pre_scan_css(scan_ctx *ctx, const uint8_t *in, size_t len, size_t *produced, int enc, int flags)
{
    const size_t u = unit_of(enc);
    // With a "/" held back, one unit beyond the decoded text may be needed to restore it, so the
    // buffer is grown by one unit; failure is only traced.
    if ((ctx->mask & kCssSlash) && space_of(ctx, enc) < len + u) {
        int rc = scan_increase_buf(ctx, uint32_t(u));
        if (rc != 0)
            SAP_TRACE("[%d:%d]:scan_increase_buf(%d) failed: %d\n", ctx->kind, ctx->depth, int(u), rc);
        else
            SAP_TRACE("[%d:%d]:scan_increase_buf(%d) done: %ld/%d\n", ctx->kind, ctx->depth, int(u),
                      long(ctx->limit - ctx->wpos), int(ctx->size));
    }
    uint8_t *start = ctx->wpos;
    // Leave room for a "/" that was held back and turns out not to open a
    // comment.
    const bool slash = ctx->mask & kCssSlash;
    // The unit is reserved only if it fits; otherwise text equals start, the test below fails and
    // the "/" stays held in the state.
    if (slash && ctx->wpos + u <= ctx->limit) ctx->wpos += u;
    uint8_t *text = ctx->wpos;
    // The decoded text is then filtered in place from text back to start. Each unit read writes at
    // most one unit, and a restored "/" fills exactly the reserved unit, so w never passes r and
    // memmove covers the overlap.
    size_t used = html_decode_into(ctx, in, len, enc, flags);
    const uint8_t *r = text, *end = ctx->wpos;
    uint8_t *w = start;
    const bool final = flags & BT_DEC_FINAL;
    uint64_t m = ctx->mask;
    auto put = [&](const uint8_t *p) {
        std::memmove(w, p, u);
        w += u;
    };
    if (slash && text > start && end > text) {
        m &= ~kCssSlash;
        // A held "/" followed by "*" opens a comment, and neither unit is written.
        if (r < end && chr(r, enc) == '*') {
            m |= kCssComment;
            r += u;
        } else {
            // The held-back "/" goes back before the text.
            if (enc == BT_ENC_BYTES) *w = '/';
            else if (enc == BT_ENC_UTF16LE) w[0] = '/', w[1] = 0;
            else w[0] = 0, w[1] = '/';
            w += u;
        }
    }
    // A "*" that ended the previous chunk inside a comment closes it when this chunk starts with
    // "/"; otherwise the comment goes on.
    if ((m & kCssStar) && r < end) {
        m &= ~kCssStar;
        if (chr(r, enc) == '/') {
            m &= ~kCssComment;
            r += u;
        }
    }
    while (r + u <= end) {
        const int c = chr(r, enc);
        if (m & kCssComment) {
            if (c == '*') {
                if (r + u >= end) {
                    m |= kCssStar;
                    r += u;
                    break;
                }
                if (chr(r + u, enc) == '/') {
                    m &= ~kCssComment;
                    r += 2 * u;
                    continue;
                }
            }
            r += u;
            continue;
        }
        // Inside a string every unit is copied and comment markers are plain text until the
        // matching quote.
        if (m & kCssDq) {
            if (c == '"') m &= ~kCssDq;
            put(r);
            r += u;
            continue;
        }
        if (m & kCssSq) {
            if (c == '\'') m &= ~kCssSq;
            put(r);
            r += u;
            continue;
        }
        if (c == '"' || c == '\'') {
            m ^= c == '"' ? kCssDq : kCssSq;
            put(r);
            r += u;
            continue;
        }
        if (c == '/') {
            // A "/" as the last unit of a non-final chunk is held back unwritten until the next
            // unit shows whether it opens a comment; in a final chunk it is written as is.
            if (r + u >= end) {
                if (!final) {
                    m |= kCssSlash;
                    r += u;
                    break;
                }
            } else if (chr(r + u, enc) == '*') {
                m |= kCssComment;
                r += 2 * u;
                continue;
            }
        }
        put(r);
        r += u;
    }
    // The new state goes back to ctx; wpos ends at the filtered end, so removed comment bytes
    // between w and the decoded end are dropped.
    ctx->mask = m;
    ctx->wpos = w;
    *produced = size_t(w - start);
    SAP_TRACE("[%d:%d][%d]:pre_scan_css(%d,%x) = in[%d/%d],out[%d]{%.*s}\n", ctx->kind, ctx->depth,
              int(ctx->state), enc, flags, int(used), int(len), int(*produced), int(*produced),
              reinterpret_cast<const char *>(start));
    return used;
}

} // extern "C"
