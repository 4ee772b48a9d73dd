// Server-script machine: the side stream that reads markup as server-side
// script. 6 for a PHP opening tag (in data, script or a script string), 5 for
// a <% block closed by %> in script state; strings, comments and escapes are
// skipped, and a control or non-ASCII byte falls back to data.
#include "sapscan_markup.h"
#include "tarn_log.h"

using namespace sapscan_markup;

namespace {

// Character classes for bt_chars_find, one bit each; handlers OR several together so a single
// search stops at the first unit that falls in any of them.
enum : uint16_t {
    A_OTHER = 1, A_SPECIAL = 2, A_LF = 4, A_STAR = 8, A_DASH = 16, A_DQ = 32, A_LT = 64, A_PCT = 128, A_BSL = 256,
};
// Values kept in ctx->state between calls: the entry point dispatches on it, and each go() stores
// the state that the next call resumes in.
enum { DATA = 0, SCRIPT = 1, SL_COMMENT = 2, ML_COMMENT = 3, ASP_COMMENT = 4, DQ_STRING = 5 };

struct S : Cur {
    using Cur::Cur;
    // The first unit of `bits` as a pointer; null (all consumed) when none.
    uint8_t *find(uint16_t bits)
    {
        // off counts from cur; off >= n means no unit of the class is left, so the whole buffer is
        // marked consumed by moving *io to end().
        size_t off = bt_chars_find(bt_chars_asp_chars, bits, cur, n, enc);
        SAP_TRACE("[%d:%d]:bt_chars_find(0x%x,%d) = %x @%jd/%jd\n", ctx->kind, ctx->depth, bits, enc,
                  unsigned(off), scan_pos(ctx, cur + off), intmax_t(ctx->total));
        if (off >= n) {
            *io = end();
            return nullptr;
        }
        return cur + off;
    }
    // True when p + 2*u still lies within end(), which is what a two-character test such as "%>",
    // "//" or a backslash pair needs before reading the second character.
    bool has_next(const uint8_t *p) const { return p + 2 * u <= end(); }
    // A backslash and the character after it.
    int escape(uint8_t *p) { return has_next(p) ? go(p + 2 * u, ctx->state) : wait(p); }
};

const bt_str *asp_tag(S &s, uint8_t *p, Match *m)
{
    const bt_str *row = nullptr;
    *m = match_set(&bt_gstrs_asp_tags[s.enc], p, size_t(s.end() - p), s.final, &row);
    SAP_TRACE("[%d:%d]:bt_gstrs_match(bt_gstrs_asp_tags[%d],%x) = %d,%d@%jd/%jd\n", s.ctx->kind, s.ctx->depth,
              s.enc, unsigned(s.final), int(*m), row ? row->id : 0, scan_pos(s.ctx, p), intmax_t(s.ctx->total));
    return row;
}

Match str_at(S &s, uint8_t *p, const bt_str *pat, const char *name)
{
    Match m = match_str(pat, p, size_t(s.end() - p), s.final);
    SAP_TRACE("[%d:%d]:bt_str_match(%s[%d]) = %d,%d@%jd/%jd\n", s.ctx->kind, s.ctx->depth, name, s.enc, int(m),
              m == M_MATCH, scan_pos(s.ctx, p), intmax_t(s.ctx->total));
    return m;
}

// In data only "<" matters: row id 6 reports 6, row id 37 opens a server comment, any other
// matched tag enters script, and an unmatched "<" is skipped one unit.
int asp_data(S &s)
{
    uint8_t *p = s.find(A_LT);
    if (!p) return 0;
    Match m;
    const bt_str *row = asp_tag(s, p, &m);
    if (m == M_MORE) return s.wait(p);
    if (m == M_NONE) return s.go(p + s.u, DATA);
    if (row->id == 6) return 6;
    return s.go(p + row->len, row->id == 37 ? ASP_COMMENT : SCRIPT);
}

int asp_script(S &s)
{
    // Bytes found here that no case below handles reach the default case and drop back to data.
    uint8_t *p = s.find(A_OTHER | A_SPECIAL | A_LT);
    if (!p) return 0;
    const int c = chr(p, s.enc);
    switch (c) {
    case '"': return s.go(p + s.u, DQ_STRING);
    // "%>" reports 5; a lone "%" is skipped and scanning stays in script.
    case '%':
        if (!s.has_next(p)) return s.wait(p);
        if (chr(p + s.u, s.enc) == '>') return 5;
        return s.go(p + s.u, SCRIPT);
    case '/':
        if (!s.has_next(p)) return s.wait(p);
        if (chr(p + s.u, s.enc) == '/') return s.go(p + 2 * s.u, SL_COMMENT);
        if (chr(p + s.u, s.enc) == '*') return s.go(p + 2 * s.u, ML_COMMENT);
        return s.go(p + s.u, SCRIPT);
    case '\'': return s.go(p + s.u, SL_COMMENT);
    case '<': {
        Match m;
        const bt_str *row = asp_tag(s, p, &m);
        if (m == M_MORE) return s.wait(p);
        if (m == M_MATCH && row->id == 6) return 6;
        if (m == M_MATCH && row->id == 37) return s.go(p + row->len, ASP_COMMENT);
        return s.go(p + s.u, SCRIPT);
    }
    // At R or r the rem pattern is tried; a match skips its whole length and starts a line
    // comment.
    case 'R':
    case 'r':
        switch (str_at(s, p, &bt_str_asp_rem[s.enc], "bt_str_asp_rem")) {
        case M_MORE: return s.wait(p);
        case M_MATCH: return s.go(p + bt_str_asp_rem[s.enc].len, SL_COMMENT);
        case M_NONE: return s.go(p + s.u, SCRIPT);
        }
        // Reached only if str_at returns a value outside the three handled cases.
        return 0;
    case '\\': return s.escape(p);
    default: return s.go(p + s.u, DATA);
    }
}

// A line comment ends at a line feed; a backslash skips the next character, so an escaped line
// feed does not end it.
int asp_sl_comment(S &s)
{
    uint8_t *p = s.find(A_BSL | A_LF);
    if (!p) return 0;
    if (chr(p, s.enc) == '\\') return s.escape(p);
    return s.go(p + s.u, SCRIPT);
}

int asp_ml_comment(S &s)
{
    uint8_t *p = s.find(A_BSL | A_STAR);
    if (!p) return 0;
    if (chr(p, s.enc) == '\\') return s.escape(p);
    if (!s.has_next(p)) return s.wait(p);
    if (chr(p + s.u, s.enc) == '/') return s.go(p + 2 * s.u, SCRIPT);
    return s.go(p + s.u, ML_COMMENT);
}

int asp_comment(S &s)
{
    uint8_t *p = s.find(A_BSL | A_DASH);
    if (!p) return 0;
    if (chr(p, s.enc) == '\\') return s.escape(p);
    // Each "-" is tried against the end pattern; when it does not match, only that unit is
    // skipped.
    switch (str_at(s, p, &bt_str_asp_comment_end[s.enc], "bt_str_asp_comment_end")) {
    case M_MORE: return s.wait(p);
    case M_MATCH: return s.go(p + bt_str_asp_comment_end[s.enc].len, SCRIPT);
    case M_NONE: break;
    }
    return s.go(p + s.u, ASP_COMMENT);
}

int asp_string(S &s)
{
    uint8_t *p = s.find(A_BSL | A_LT | A_DQ);
    if (!p) return 0;
    const int c = chr(p, s.enc);
    if (c == '\\') return s.escape(p);
    if (c == '"') return s.go(p + s.u, SCRIPT);
    // A "<" inside a string is tried against the PHP pattern, and a match reports 6 even there.
    switch (str_at(s, p, &bt_str_asp_php[s.enc], "bt_str_asp_php")) {
    case M_MORE: return s.wait(p);
    case M_MATCH: return 6;
    case M_NONE: break;
    }
    return s.go(p + s.u, DQ_STRING);
}

} // namespace

extern "C" {

int scan_asp_buf_for_active_content(scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                                    uint8_t **io_cursor, int user)
{
    (void)keep;
    S s(ctx, cursor, avail, io_cursor, user);
    // With nothing to read, the call waits at the cursor without touching the state.
    if (s.n == 0) return s.wait(cursor);
    switch (ctx->state) {
    case DATA: return asp_data(s);
    case SCRIPT: return asp_script(s);
    case SL_COMMENT: return asp_sl_comment(s);
    case ML_COMMENT: return asp_ml_comment(s);
    case ASP_COMMENT: return asp_comment(s);
    case DQ_STRING: return asp_string(s);
    // An unknown state consumes the whole buffer.
    default: return s.wait(s.end());
    }
}

} // extern "C"
