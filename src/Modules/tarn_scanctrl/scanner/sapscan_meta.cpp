// Meta content machine: a content value read as a browser reads a refresh or
// content-type value (items split by ";" or ","): javascript: URIs, data:
// URIs handed to the URI machine, and a UTF-7 charset told to the HTML
// context.
#include "sapscan_markup.h"
#include "tarn_log.h"

using namespace sapscan_markup;

namespace {

// Class bits of bt_chars_meta_content_chars: the spaces skipped before a keyword or value, and the
// ";" or "," delimiters that end an item.
enum : uint16_t { M_SPACE = 1, M_DELIM = 2 };
// Mask bits of this context: the open quote of the value, which chooses the closing quote that
// state 4 looks for, and the keyword seen in the current item (url or charset), which decides what
// state 3 accepts. The keyword bits are cleared at each delimiter.
enum : uint64_t { IN_SQ = 1, IN_DQ = 2, KW_URL = 4, KW_CHARSET = 8 };

using S = Cur;

// At a d or j: data: opens the URI state with a fresh companion,
// javascript: is a detection.
int scheme(S &s, uint8_t *p)
{
    const bt_str *row = nullptr;
    // With too little input to decide, it waits at p so the next call matches from the same
    // letter; with no match, it passes this letter and seeks the item's end in state 1.
    switch (match_set(&bt_gstrs_uri_scheme_tags[s.enc], p, size_t(s.end() - p), s.final, &row)) {
    case M_MORE: return s.wait(p);
    case M_NONE: return s.go(p + s.u, 1);
    case M_MATCH: break;
    }
    // A row with id 21 is returned as the scan result itself; any row other than 19 is passed over
    // as if nothing matched.
    if (row->id == 21) return 21;
    if (row->id != 19) return s.go(p + s.u, 1);
    // The URI machine reads the scheme again.
    fresh_companion(s.ctx);
    return s.go(p, 4);
}

// A keyword (url, charset, utf-7) at p: its end, null for none, or p itself
// when more input is needed.
uint8_t *keyword(S &s, uint8_t *p, const bt_str *pat)
{
    switch (match_str(pat, p, size_t(s.end() - p), s.final)) {
    case M_MORE: return p;
    case M_NONE: return nullptr;
    case M_MATCH: break;
    }
    return p + pat->len;
}

int meta_keyword(S &s)
{
    scan_ctx *ctx = s.ctx;
    size_t off = bt_chars_skip(bt_chars_meta_content_chars, M_SPACE, s.cur, s.n, s.enc);
    // Only spaces are left, so all are consumed and the call waits for more.
    if (off >= s.n) return s.wait(s.end());
    uint8_t *p = s.cur + off;
    const int c = chr(p, s.enc) | 0x20;
    if (c == 'd' || c == 'j') return scheme(s, p);
    if (c == 'u' || c == 'c') {
        uint8_t *e = keyword(s, p, c == 'u' ? &bt_str_meta_content_url[s.enc] : &bt_str_meta_content_charset[s.enc]);
        // keyword returns p itself when it needs more input, so this letter is read again on the
        // next call; null passes over it.
        if (e == p) return s.wait(p);
        if (!e) return s.go(p + s.u, 1);
        ctx->mask |= c == 'u' ? KW_URL : KW_CHARSET;
        // State 2 looks for "=" after the keyword.
        return s.go(e, 2);
    }
    return s.go(p + s.u, 1);
}

int meta_equal_space(S &s)
{
    scan_ctx *ctx = s.ctx;
    size_t off = bt_chars_skip(bt_chars_meta_content_chars, M_SPACE, s.cur, s.n, s.enc);
    if (off >= s.n) return s.wait(s.end());
    uint8_t *p = s.cur + off;
    const int raw = chr(p, s.enc);
    const int c = raw | 0x20;
    // A quote opens the value: its kind is remembered and state 3 runs again after it, so a scheme
    // or utf-7 may follow the quote.
    if (raw == '"' || raw == '\'') {
        ctx->mask |= raw == '"' ? IN_DQ : IN_SQ;
        return s.go(p + s.u, 3);
    }
    if ((c == 'd' || c == 'j') && (ctx->mask & KW_URL)) return scheme(s, p);
    if (c == 'u' && (ctx->mask & KW_CHARSET)) {
        uint8_t *e = keyword(s, p, &bt_str_meta_content_utf7[s.enc]);
        if (e == p) return s.wait(p);
        if (e) {
            // The UTF-7 charset is told to the parent context through its bit 19; without a parent
            // the match is only passed.
            if (ctx->parent) ctx->parent->mask |= B(19);
            return s.go(e, 1);
        }
        return s.go(p + s.u, 1);
    }
    if (!(c == 'd' || c == 'j' || c == 'u')) ctx->mask &= ~(KW_URL | KW_CHARSET);
    return s.go(p + s.u, 1);
}

int meta_uri(S &s)
{
    scan_ctx *ctx = s.ctx;
    const uint64_t m = ctx->mask;
    size_t off = s.n;
    // Only a quoted value has a known end. Unquoted, the whole buffer goes to the URI companion
    // and state 4 stays for the rest of the input.
    if (m & (IN_SQ | IN_DQ)) {
        const int q = (m & IN_SQ) ? '\'' : '"';
        off = bt_char_find(s.cur, s.n, q, s.enc);
        SAP_TRACE("[%d:%d]:bt_char_find('%c',%d) = %s @%jd/%jd\n", ctx->kind, ctx->depth, q, s.enc,
                  off < s.n ? "found" : "not found", scan_pos(ctx, s.cur + off), intmax_t(ctx->total));
    }
    const bool closed = off < s.n;
    size_t used = 0;
    // complete is set at the closing quote or at the end of input, so the companion runs its last
    // step there.
    int found = feed_companion(ctx, pre_scan_copy, scan_uri_buf_for_active_content, s.cur, off, s.enc,
                               closed ? 1 : 0, closed || s.final, &used);
    *s.io = s.cur + used;
    if (found > 0) return found;
    // After the closing quote, the item goes on to its next delimiter in state 1.
    if (closed) {
        ctx->state = 1;
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

int scan_meta_content_buf_for_active_content(scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                                             uint8_t **io_cursor, int user)
{
    (void)keep;
    S s(ctx, cursor, avail, io_cursor, user);
    const int enc = s.enc;
    // Not even one whole unit (for example, a single byte of a UTF-16 unit): nothing is consumed.
    if (s.n == 0) return s.wait(cursor);
    switch (ctx->state) {
    case 0: return meta_keyword(s);
    case 1: {
        size_t off = bt_chars_find(bt_chars_meta_content_chars, M_DELIM, s.cur, s.n, s.enc);
        if (off >= s.n) {
            SAP_TRACE("[%d:%d]:bt_chars_find(meta_content_delimiter,%d) = not found @%jd/%jd\n", ctx->kind,
                      ctx->depth, enc, scan_pos(ctx, s.end()), intmax_t(ctx->total));
            return s.wait(s.end());
        }
        ctx->mask &= ~(KW_URL | KW_CHARSET);
        return s.go(s.cur + off + s.u, 0);
    }
    case 2: {
        size_t off = bt_chars_skip(bt_chars_meta_content_chars, M_SPACE, s.cur, s.n, s.enc);
        if (off >= s.n) return s.wait(s.end());
        // The unit after the spaces is consumed either way; anything other than "=" sends the item
        // on to its delimiter.
        return s.go(s.cur + off + s.u, chr(s.cur + off, enc) == '=' ? 3 : 1);
    }
    case 3: return meta_equal_space(s);
    case 4: return meta_uri(s);
    default: return s.wait(s.end());
    }
}

} // extern "C"
