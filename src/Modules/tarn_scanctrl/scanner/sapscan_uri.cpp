// URI, style-sheet and attribute-value machines, fed by the HTML machine
// through its companion: dangerous URI schemes, data: URIs scanned again as
// HTML, CSS url( and expression(, and XSL element and attribute names.
#include <algorithm>

#include "sapscan_markup.h"
#include "tarn_log.h"

using namespace sapscan_markup;

namespace {

// Adds class-table search over the cursor's remaining n bytes in its encoding. Both helpers can
// return n or more when the buffer ends first, and every caller checks for that before using the
// offset.
struct S : Cur {
    using Cur::Cur;
    size_t skip(const uint16_t *table, uint16_t bits) const { return bt_chars_skip(table, bits, cur, n, enc); }
    size_t find(const uint16_t *table, uint16_t bits) const { return bt_chars_find(table, bits, cur, n, enc); }
};

// These must equal the bits that build_class_tables gives bt_chars_uri_chars and
// bt_chars_css_chars.
enum : uint16_t { U_SPACE = 0x4, U_DELIM = 0x8, U_CTRL = 0x10 };
enum : uint16_t { CSS_FIRST = 0x1, CSS_WS = 0x2, CSS_SQ = 0x4, CSS_DQ = 0x8, CSS_PAREN = 0x10 };
// No case handles state 8, so it falls to the default, which consumes each later buffer whole.
constexpr uint32_t kUriIgnore = 8;   // the rest of the URI is of no interest

// Whether a data: parameter name or value ends at p: white space, ";", ","
// (or "=" when it may), or the end of the input. -1: not in the buffer yet.
int param_ends(const S &s, const uint8_t *p, bool eq)
{
    // Running past the buffer counts as an end only on final input. Otherwise the caller must
    // wait. For example, "base64" followed by "_" yields 0.
    if (p + s.u > s.end()) return s.final ? 1 : -1;
    const int c = chr(p, s.enc);
    return c == ';' || c == ',' || (eq && c == '=') || (cls(bt_chars_uri_chars, p, s.enc) & U_SPACE) != 0;
}

// ---- URI ------------------------------------------------------------------------------------------

int uri_keyword(S &s)
{
    // Control characters and spaces before the scheme are passed over.
    size_t off = s.skip(bt_chars_uri_chars, U_CTRL);
    if (off >= s.n) return s.wait(s.end());
    uint8_t *p = s.cur + off;
    const bt_str *row = nullptr;
    switch (match_set(&bt_gstrs_uri_scheme_tags[s.enc], p, s.n - off, s.final, &row)) {
    // Waiting at p makes the partly seen scheme be matched again from its start once more data
    // arrives.
    case M_MORE: return s.wait(p);
    case M_NONE: return s.go(s.end(), kUriIgnore);
    case M_MATCH: break;
    }
    switch (row->id) {
    case 19: return s.go(p + row->len, 1);
    case 20:
        if (s.ctx->mask & B(47)) return 20;
        return s.go(s.end(), kUriIgnore);
    default: return row->id;
    }
}

// State 3 reads one data: parameter. A ',' leads to the content states, and a ';' stays in 3 past
// it. Any other name goes to state 2, which hunts for the next delimiter. Only "base64" and
// "charset" have an effect: base64 sets mask bit 1, and charset moves to state 4 to read its "=".
int uri_data_attr(S &s)
{
    scan_ctx *ctx = s.ctx;
    size_t off = s.skip(bt_chars_uri_chars, U_SPACE);
    if (off >= s.n) return s.wait(s.end());
    uint8_t *p = s.cur + off;
    const int c = chr(p, s.enc);
    if (c == ',') return s.go(p + s.u, 6);
    if (c == ';') return s.go(p + s.u, 3);
    const bt_str *pat = (c == 'b' || c == 'B') ? &bt_str_uri_base64[s.enc]
                        : (c == 'c' || c == 'C') ? &bt_str_uri_charset[s.enc] : nullptr;
    if (!pat) return s.go(p + s.u, 2);
    switch (match_str(pat, p, s.n - off, s.final)) {
    case M_MORE: return s.wait(p);
    case M_NONE: return s.go(p + s.u, 2);
    case M_MATCH: break;
    }
    // "base64_" or "charsets" is another parameter.
    switch (param_ends(s, p + pat->len, c == 'c' || c == 'C')) {
    case -1: return s.wait(p);
    case 0: return s.go(p + s.u, 2);
    default: break;
    }
    if (c == 'b' || c == 'B') {
        ctx->mask |= 1;
        return s.go(p + pat->len, 2);
    }
    return s.go(p + pat->len, 4);
}

// On an unknown name, it returns to state 3 at the same position without consuming anything.
int uri_charset_value(S &s)
{
    scan_ctx *ctx = s.ctx;
    size_t off = s.skip(bt_chars_uri_chars, U_SPACE);
    if (off >= s.n) return s.wait(s.end());
    uint8_t *p = s.cur + off;
    const int c = chr(p, s.enc);
    if (c == ',') return s.go(p + s.u, 6);
    if (c == ';') return s.go(p + s.u, 3);
    const bt_str *row = nullptr;
    switch (match_set(&bt_gstrs_uri_charset_tags[s.enc], p, s.n - off, s.final, &row)) {
    case M_MORE: return s.wait(p);
    case M_NONE: return s.go(p, 3);
    case M_MATCH: break;
    }
    // A longer name ("utf-16x") is a charset the table does not know.
    switch (param_ends(s, p + row->len, false)) {
    case -1: return s.wait(p);
    case 0: return s.go(p, 3);
    default: break;
    }
    if (row->id == 24) ctx->mask |= 4;
    if (row->id == 25) ctx->mask |= 8;
    return s.go(p + row->len, 3);
}

int uri_data_content(S &s)
{
    scan_ctx *ctx = s.ctx;
    const uint64_t m = ctx->mask;
    // The content value is 1 for UTF-16LE (bit 4), 2 for UTF-16BE (bit 8), 0 when bit 2 is set and
    // -1 otherwise. UTF-16LE takes precedence.
    const int content = (m & 4) ? 1 : (m & 8) ? 2 : (m & 2) ? 0 : -1;
    size_t used = 0;
    // The child context scans the decoded bytes as HTML. Mask bit 1 selects base64 over URL
    // decoding. A positive finding is passed up, and otherwise the cursor waits after the bytes
    // the child used.
    int found = feed_ctx(ctx->child, (m & 1) ? pre_scan_base64_decode : pre_scan_url_decode,
                         scan_html_buf_for_active_content, s.cur, s.n, s.enc, content, 0, s.final, &used);
    if (found > 0) return found;
    return s.wait(s.cur + used);
}

// ---- CSS ------------------------------------------------------------------------------------------

int css_data(S &s)
{
    // When the letter found does not start url( or expression(, the scan steps one unit past it
    // and stays in state 0.
    size_t off = s.find(bt_chars_css_chars, CSS_FIRST);
    if (off >= s.n) return s.wait(s.end());
    uint8_t *p = s.cur + off;
    const bt_str *row = nullptr;
    switch (match_set(&bt_gstrs_css_tags[s.enc], p, s.n - off, s.final, &row)) {
    case M_MORE: return s.wait(p);
    case M_NONE: return s.go(p + s.u, 0);
    case M_MATCH: break;
    }
    if (row->id == 42) return 42;
    return s.go(p + row->len, 1);
}

int css_url(S &s)
{
    scan_ctx *ctx = s.ctx;
    size_t off = s.skip(bt_chars_css_chars, CSS_WS);
    if (off >= s.n) return s.wait(s.end());
    uint8_t *p = s.cur + off;
    const int c = chr(p, s.enc);
    // The quote kind is remembered in mask bit 1 for '"' and bit 2 for "'", so state 2 knows which
    // character ends the URL.
    if (c == '"' || c == '\'') {
        ctx->mask |= c == '"' ? 1 : 2;
        p += s.u;
    }
    // The child is reset here so that each url( gets a fresh URI scan.
    fresh_companion(ctx);
    return s.go(p, 2);
}

int css_url_content(S &s)
{
    scan_ctx *ctx = s.ctx;
    const uint64_t m = ctx->mask;
    // A quoted URL ends at its matching quote. An unquoted one ends at white space or ")".
    const uint16_t bits = (m & 1) ? uint16_t(CSS_DQ) : (m & 2) ? uint16_t(CSS_SQ) : uint16_t(CSS_WS | CSS_PAREN);
    const size_t off = s.find(bt_chars_css_chars, bits);
    const bool complete = off < s.n;
    size_t used = 0;
    // Percent decoding writes bytes whatever the style sheet's encoding.
    int found = feed_ctx(ctx->child, pre_scan_url_decode, scan_uri_buf_for_active_content, s.cur, off, s.enc, 0,
                         complete ? 1 : 0, complete, &used);
    if (found > 0) return found;
    if (!complete) return s.wait(s.cur + used);
    // Once the URL ends, the quote bits are cleared and the terminator is stepped over to return
    // to state 0.
    ctx->mask &= ~uint64_t(3);
    return s.go(s.cur + off + s.u, 0);
}

// ---- attribute values -------------------------------------------------------------------------------

int attr_xsl_elem(S &s)
{
    // The match is tried only at the start of the value. A mismatch moves to state 0, which ends
    // all checking of the value.
    const bt_str *row = nullptr;
    switch (match_set(&bt_gstrs_html_xsl_script_tags[s.enc], s.cur, s.n, s.final, &row)) {
    case M_MORE: return s.wait(s.cur);
    case M_NONE: return s.go(s.cur + s.u, 0);
    case M_MATCH: break;
    }
    return row->id;
}

int attr_xsl_attr(S &s)
{
    scan_ctx *ctx = s.ctx;
    const int c = chr(s.cur, s.enc);
    // A leading 'o' selects the event-handler set, and anything else the URL-attribute set.
    const bt_gstrs *set = (c == 'o' || c == 'O') ? &bt_gstrs_html_event_tags[s.enc] : &bt_gstrs_html_attr_tags[s.enc];
    const bt_str *row = nullptr;
    switch (match_set(set, s.cur, s.n, s.final, &row)) {
    case M_MORE: return s.wait(s.cur);
    case M_NONE: return s.go(s.cur + s.u, 0);
    case M_MATCH: break;
    }
    uint8_t *after = s.cur + row->len;
    // A name must not run on into a letter or digit. If the buffer ends right after it, the scan
    // waits unless the input is final.
    if (after + s.u <= s.end()) {
        if (is_alnum(after, s.enc)) return s.go(s.cur, 0);   // a longer name
    } else if (!s.final) {
        return s.wait(s.cur);
    }
    switch (row->id) {
    case 28: return s.go(after, 0);
    case 17: ctx->mask |= 0x200; return s.go(after, 0);
    case 18: ctx->mask |= 0x400; return s.go(after, 0);
    default: return row->id;
    }
}

// This is a prefix match with no end check, so "utf-7" followed by any characters also counts. The
// flag goes onto the parent context, when there is one.
int attr_meta_charset(S &s)
{
    scan_ctx *ctx = s.ctx;
    const bt_str *pat = &bt_str_meta_content_utf7[s.enc];
    switch (match_str(pat, s.cur, s.n, s.final)) {
    case M_MORE: return s.wait(s.cur);
    case M_NONE: return s.go(s.cur + s.u, 0);
    case M_MATCH: break;
    }
    if (ctx->parent) ctx->parent->mask |= B(19);
    return s.go(s.cur + pat->len, 0);
}

} // namespace

extern "C" {

// For example, "data:text/html;base64,..." goes through these states: 0 matches "data:", 1 skips
// spaces, 2 finds ";", 3 steps past it, 3 matches "base64" and sets bit 1, 2 finds ",", 3 sees
// ",", 6 resets the child, and 7 base64-decodes the rest into an HTML scan.
int scan_uri_buf_for_active_content(scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                                    uint8_t **io_cursor, int user)
{
    (void)keep;
    S s(ctx, cursor, avail, io_cursor, user);
    if (s.n == 0) return s.wait(cursor);
    switch (ctx->state) {
    case 0: return uri_keyword(s);
    case 1: {
        size_t off = s.skip(bt_chars_uri_chars, U_SPACE);
        // An all-space buffer still moves on to state 2, at its end.
        return s.go(s.cur + std::min(off, s.n), 2);
    }
    case 2: {
        size_t off = s.find(bt_chars_uri_chars, U_DELIM);
        if (off >= s.n) return s.wait(s.end());
        return s.go(s.cur + off, 3);
    }
    case 3: return uri_data_attr(s);
    case 4: {
        size_t off = s.skip(bt_chars_uri_chars, U_SPACE);
        if (off >= s.n) return s.wait(s.end());
        const int c = chr(s.cur + off, s.enc);
        // After "charset", "=" leads to the value and "," to the content. Any other character is
        // consumed and parameter parsing resumes.
        return s.go(s.cur + off + s.u, c == '=' ? 5 : c == ',' ? 6 : 3);
    }
    case 5: return uri_charset_value(s);
    case 6: {
        size_t off = s.skip(bt_chars_uri_chars, U_SPACE);
        if (off >= s.n) return s.wait(s.end());
        fresh_companion(ctx);
        return s.go(s.cur + off, 7);
    }
    case 7: return uri_data_content(s);
    // This also catches kUriIgnore, swallowing the rest of the URI.
    default: return s.wait(s.end());
    }
}

int scan_css_buf_for_active_content(scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                                    uint8_t **io_cursor, int user)
{
    (void)keep;
    S s(ctx, cursor, avail, io_cursor, user);
    if (s.n == 0) return s.wait(cursor);
    switch (ctx->state) {
    case 0: return css_data(s);
    case 1: return css_url(s);
    case 2: return css_url_content(s);
    default: return s.wait(s.end());
    }
}

int scan_attr_value_buf_for_active_content(scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                                           uint8_t **io_cursor, int user)
{
    (void)keep;
    S s(ctx, cursor, avail, io_cursor, user);
    if (s.n == 0) return s.wait(cursor);
    // The caller chooses states 1 to 3. Each state moves to state 0 when it is done, and state 0
    // lands in the default, which consumes the rest of the value.
    switch (ctx->state) {
    case 1: return attr_xsl_elem(s);
    case 2: return attr_xsl_attr(s);
    case 3: return attr_meta_charset(s);
    default: return s.wait(s.end());
    }
}

} // extern "C"
