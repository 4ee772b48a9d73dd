// JavaScript and VBScript keyword machine: tells plain text that is a script
// by a var declaration with a function definition (64), or a dim with the end
// of a VBScript block (128), in either order.
#include "sapscan_scan.h"

#include "tarn_log.h"

namespace {

enum {
    JS_KEYWORD = 0,
    JS_SPACE_FUNCNAME = 1,
    JS_FUNCNAME = 2,
    JS_SPACE_PARENTHESIS = 3,
    JS_FUNCTION_ARGS = 4,
    JS_SPACE_BRACE = 5,
    VBS_END_BLOCK = 6,
};

enum : uint64_t { SEEN_VAR = 1, SEEN_FUNCTION = 2, SEEN_DIM = 4, SEEN_END = 8 };

enum : uint16_t { C_FIRST = 0x1, C_IDENT = 0x2, C_SPACE = 0x4, C_EOL = 0x8, C_WS = C_SPACE | C_EOL };

struct Step {
    scan_ctx *ctx;
    uint8_t *cur;
    size_t n;      // whole units from cur
    int enc;
    size_t unit;
};

// The ASCII character of the unit at p, or -1.
inline int ch(const uint8_t *p, int enc)
{
    switch (enc) {
    case BT_ENC_BYTES: return p[0];
    case BT_ENC_UTF16LE: return p[1] == 0 ? p[0] : -1;
    default: return p[0] == 0 ? p[1] : -1;
    }
}

// Class bits of the unit at p (0 for a unit whose high byte is set).
inline uint16_t cls(const uint8_t *p, int enc)
{
    int c = ch(p, enc);
    return c < 0 ? 0 : bt_chars_js_chars[c];
}

inline bool is_alnum(const uint8_t *p, int enc)
{
    int c = ch(p, enc);
    return scan_unit_is_alpha(p, enc) || (c >= '0' && c <= '9');
}

// Skips the leading run of `bits`; false (all consumed) when nothing else is left.
bool skip(Step &s, uint16_t bits, const char *what, uint8_t **io)
{
    size_t k = bt_chars_skip(bt_chars_js_chars, bits, s.cur, s.n, s.enc);
    TARN_LOG(5, "[%d:%d]:bt_chars_skip(0x%x,%d) = %x @%jd/%jd (%s)\n", s.ctx->kind, s.ctx->depth, bits, s.enc,
             unsigned(k), scan_pos(s.ctx, s.cur + k), intmax_t(s.ctx->total), what);
    if (k >= s.n) {
        *io = s.cur + s.n;
        return false;
    }
    s.cur += k;
    s.n -= k;
    return true;
}

int step_to(Step &s, uint8_t **io, uint32_t state)
{
    *io = s.cur + s.unit;
    s.ctx->state = state;
    return -1;
}

// Sets a clue; the result when its partner clue was already seen.
int clue(scan_ctx *ctx, uint64_t bit, uint64_t partner, int code)
{
    ctx->mask |= bit;
    return (ctx->mask & partner) ? code : -1;
}

int js_keyword(Step &s, uint8_t *keep, uint8_t **io)
{
    scan_ctx *ctx = s.ctx;
    size_t off = bt_chars_find(bt_chars_js_chars, C_FIRST, s.cur, s.n, s.enc);
    TARN_LOG(5, "[%d:%d]:bt_chars_find(0x%x,%d) = %x @%jd/%jd\n", ctx->kind, ctx->depth, C_FIRST, s.enc,
             unsigned(off), scan_pos(ctx, s.cur + off), intmax_t(ctx->total));
    if (off >= s.n) {
        *io = s.cur + s.n;
        return 0;
    }
    uint8_t *p = s.cur + off;
    const size_t rem = s.n - off;
    const int e = s.enc;
    const bt_str *kw = nullptr;
    uint64_t bit = 0;
    const char *name = "";
    switch (ch(p, e) | 0x20) {
    case 'v': kw = &bt_str_js_var[e], bit = SEEN_VAR, name = "bt_str_js_var"; break;
    case 'd': kw = &bt_str_vbs_dim[e], bit = SEEN_DIM, name = "bt_str_vbs_dim"; break;
    case 'e': kw = &bt_str_vbs_end[e], bit = SEEN_END, name = "bt_str_vbs_end"; break;
    default: kw = &bt_str_js_function[e], bit = SEEN_FUNCTION, name = "bt_str_js_function"; break;
    }
    if (ctx->mask & bit) {
        *io = p + s.unit;
        return -1;
    }
    int matched = 0;
    int r = bt_str_match(kw, p, rem, &matched);
    TARN_LOG(5, "[%d:%d]:bt_str_match(%s[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, name, e, r, matched,
             scan_pos(ctx, p), intmax_t(ctx->total));
    if (!matched) {
        if (r == 0) {
            *io = p;   // the keyword may go on in the next buffer
            return 0;
        }
        *io = p + s.unit;
        return -1;
    }
    // Part of a longer word: the character before it is a letter or digit.
    if (p - s.unit >= keep && is_alnum(p - s.unit, e)) {
        if (bit == SEEN_FUNCTION)
            TARN_LOG(5, "[%d:%d]:Checking function(): prev_pbrk=0x%02X\n", ctx->kind, ctx->depth,
                     unsigned(ch(p - s.unit, e) & 0xFF));
        *io = p + s.unit;
        return -1;
    }
    uint8_t *after = p + kw->len;
    if (size_t(kw->len) + s.unit > rem) {
        *io = p;
        return 0;
    }
    const uint16_t next = cls(after, e);
    const int c = ch(after, e);
    *io = after + s.unit;
    switch (bit) {
    case SEEN_VAR: return (next & C_WS) ? clue(ctx, SEEN_VAR, SEEN_FUNCTION, 64) : -1;
    case SEEN_DIM: return (next & C_WS) ? clue(ctx, SEEN_DIM, SEEN_END, 128) : -1;
    case SEEN_END:
        if (next & C_WS) ctx->state = VBS_END_BLOCK;
        return -1;
    default:
        if (c == '(')
            ctx->state = JS_FUNCTION_ARGS;
        else if (next & C_WS)
            ctx->state = JS_SPACE_FUNCNAME;
        else
            TARN_LOG(5, "[%d:%d]:Checking function(): next_pbrk=0x%02X\n", ctx->kind, ctx->depth,
                     unsigned(c & 0xFF));
        return -1;
    }
}

int vbs_end_block(Step &s, uint8_t **io)
{
    scan_ctx *ctx = s.ctx;
    size_t k = bt_chars_skip(bt_chars_js_chars, C_SPACE, s.cur, s.n, s.enc);
    uint8_t *p = s.cur + k;
    const size_t rem = s.n - k;
    const bt_str *m = nullptr;
    int r = bt_gstrs_match(&bt_gstrs_vbs_tags[s.enc], p, rem, 1, &m);
    TARN_LOG(5, "[%d:%d]:bt_gstrs_match(bt_gstrs_vbs_tags[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, s.enc, r,
             m ? int(m->len) : 0, scan_pos(ctx, p), intmax_t(ctx->total));
    if (r == 0 && m) {
        if (size_t(m->len) + s.unit > rem) {
            *io = p;
            return 0;
        }
        const bool ws = cls(p + m->len, s.enc) & C_WS;
        *io = p + m->len;
        ctx->state = JS_KEYWORD;
        return ws ? clue(ctx, SEEN_END, SEEN_DIM, 128) : -1;
    }
    if (r == 0) {
        *io = p;
        return 0;
    }
    s.cur = p;
    return step_to(s, io, JS_KEYWORD);
}

} // namespace

extern "C" {

int scan_js_buf_for_active_content(scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                                   uint8_t **io_cursor, int user)
{
    const int enc = user == BT_ENC_UTF16LE || user == BT_ENC_UTF16BE ? user : BT_ENC_BYTES;
    const size_t n = scan_whole_units(avail, enc);
    Step s{ctx, cursor, n, enc, size_t(enc ? 2 : 1)};
    switch (ctx->state) {
    case JS_KEYWORD: return js_keyword(s, keep, io_cursor);
    case JS_SPACE_FUNCNAME:
        if (!skip(s, C_WS, "skip_js_space_funcname", io_cursor)) return 0;
        if (ch(s.cur, enc) == '(') return step_to(s, io_cursor, JS_FUNCTION_ARGS);
        return step_to(s, io_cursor, (cls(s.cur, enc) & C_IDENT) ? JS_FUNCNAME : JS_KEYWORD);
    case JS_FUNCNAME:
        if (!skip(s, C_IDENT, "skip_js_funcname", io_cursor)) return 0;
        if (ch(s.cur, enc) == '(') return step_to(s, io_cursor, JS_FUNCTION_ARGS);
        return step_to(s, io_cursor, (cls(s.cur, enc) & C_WS) ? JS_SPACE_PARENTHESIS : JS_KEYWORD);
    case JS_SPACE_PARENTHESIS:
        if (!skip(s, C_WS, "skip_js_space_parenthesis", io_cursor)) return 0;
        return step_to(s, io_cursor, ch(s.cur, enc) == '(' ? JS_FUNCTION_ARGS : JS_KEYWORD);
    case JS_FUNCTION_ARGS:
        if (!skip(s, C_IDENT | C_WS, "skip_js_function_args", io_cursor)) return 0;
        if (ch(s.cur, enc) == ')') return step_to(s, io_cursor, JS_SPACE_BRACE);
        return step_to(s, io_cursor, ch(s.cur, enc) == ',' ? JS_FUNCTION_ARGS : JS_KEYWORD);
    case JS_SPACE_BRACE: {
        if (!skip(s, C_SPACE, "skip_js_space_brace", io_cursor)) return 0;
        const int c = ch(s.cur, enc);
        if (c == '\r' || c == '\n') {
            // A VBScript function header ends its line here.
            step_to(s, io_cursor, JS_SPACE_BRACE);
            return clue(ctx, SEEN_END, SEEN_DIM, 128);
        }
        if (c == '{') {
            step_to(s, io_cursor, JS_KEYWORD);
            return clue(ctx, SEEN_FUNCTION, SEEN_VAR, 64);
        }
        return step_to(s, io_cursor, JS_KEYWORD);
    }
    case VBS_END_BLOCK: return vbs_end_block(s, io_cursor);
    default: *io_cursor = cursor + n; return 0;
    }
}

} // extern "C"
