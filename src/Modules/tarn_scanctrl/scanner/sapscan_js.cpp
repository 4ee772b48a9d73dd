// JavaScript and VBScript keyword machine: tells plain text that is a script
// by a var declaration with a function definition (64), or a dim with the end
// of a VBScript block (128), in either order.
#include "sapscan_scan.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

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
    SAP_TRACE("[%d:%d]:bt_chars_skip(0x%x,%d) = %x @%jd/%jd (%s)\n", s.ctx->kind, s.ctx->depth, bits, s.enc,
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

// The bytes that have C_FIRST in the class table, for the block search.
struct FirstBytes {
    uint8_t c[8];
    int count = 0;
};

// Taken from the table once it is built (the table does not change
// afterwards); null while it is not built or when more than 8 bytes have
// the class (no block search then).
const FirstBytes *first_bytes()
{
    static std::atomic<const FirstBytes *> cached{nullptr};
    if (const FirstBytes *f = cached.load(std::memory_order_acquire)) return f;
    auto f = std::make_unique<FirstBytes>();
    for (int c = 0; c < 256; ++c) {
        if (!(bt_chars_js_chars[c] & C_FIRST)) continue;
        if (f->count == 8) return nullptr;
        f->c[f->count++] = uint8_t(c);
    }
    if (f->count == 0) return nullptr;
    const FirstBytes *seen = nullptr;
    if (cached.compare_exchange_strong(seen, f.get(), std::memory_order_acq_rel)) return f.release();
    return seen;
}

inline bool alnum_byte(uint8_t c)
{
    const uint8_t l = uint8_t(c | 0x20);
    return (l >= 'a' && l <= 'z') || (c >= '0' && c <= '9');
}

// Offset in [from, to) of the first byte with C_FIRST that does not follow
// a letter or digit, or `to`; p[from - 1] is read. 16 bytes a step.
size_t find_word_start(const uint8_t *p, size_t from, size_t to, const FirstBytes &f)
{
    typedef uint8_t v16u8 __attribute__((vector_size(16)));
    size_t i = from;
    // Inside long words of letters (most of a run of text) 64 bytes a step:
    // a block whose bytes and the byte before it are all letters holds no
    // word start. With the case bit set, a letter less 'a' is below 26 and
    // every other byte is not; any other block goes to the exact loop below.
    for (; i + 64 <= to; i += 64) {
        v16u8 a[4];
        std::memcpy(a, p + i - 1, 64);
        v16u8 most = {};
        for (const v16u8 &v : a) {
            const v16u8 x = (v | 0x20) - 'a';
            most = most > x ? most : x;
        }
        const v16u8 other = most >= 26;
        uint64_t w[2];
        std::memcpy(w, &other, 16);
        if (w[0] | w[1]) break;
    }
    for (; i + 16 <= to; i += 16) {
        v16u8 b, a;
        std::memcpy(&a, p + i - 1, 16);
        const v16u8 l = a | 0x20;
        const v16u8 start = ~(((l >= 'a') & (l <= 'z')) | ((a >= '0') & (a <= '9')));
        uint64_t w[2];
        std::memcpy(w, &start, 16);
        if (!(w[0] | w[1])) continue;   // inside one word throughout
        std::memcpy(&b, p + i, 16);
        v16u8 first = b == f.c[0];
        for (int k = 1; k < f.count; ++k) first |= b == f.c[k];
        const v16u8 hit = first & start;
        std::memcpy(w, &hit, 16);
        if (w[0] | w[1]) break;
    }
    for (; i < to; ++i)
        if ((bt_chars_js_chars[p[i]] & C_FIRST) && !alnum_byte(p[i - 1])) return i;
    return to;
}

// Offset of the next unit that the keyword step must look at, or s.n: a
// first letter; in bytes, one inside a word (after a letter or digit at or
// after keep) is passed over while the longest keyword fits after it, since
// the step could only pass over it too (a keyword that matches there is part
// of a longer word, and one that does not match is no keyword).
size_t next_candidate(const Step &s, const uint8_t *keep)
{
    const FirstBytes *f = s.enc == BT_ENC_BYTES && keep <= s.cur ? first_bytes() : nullptr;
    size_t from = 0;
    if (f) {
        size_t longest = 0;
        for (const bt_str *kw : {&bt_str_js_var[0], &bt_str_vbs_dim[0], &bt_str_vbs_end[0], &bt_str_js_function[0]})
            longest = std::max<size_t>(longest, kw->len);
        const size_t limit = s.n > longest ? s.n - longest : 0;
        if (limit > 0) {
            if ((bt_chars_js_chars[s.cur[0]] & C_FIRST) && !(s.cur - 1 >= keep && alnum_byte(s.cur[-1]))) return 0;
            from = find_word_start(s.cur, 1, limit, *f);
            if (from < limit) return from;
        }
    }
    return from + bt_chars_find(bt_chars_js_chars, C_FIRST, s.cur + from, s.n - from, s.enc);
}

// The keyword step at one first letter: a result, or -1 with *io after it.
// *passed tells a letter that is only passed over (no state or clue set).
int js_keyword_at(Step &s, uint8_t *keep, uint8_t *p, uint8_t **io, bool *passed)
{
    scan_ctx *ctx = s.ctx;
    const size_t rem = s.n - size_t(p - s.cur);
    const int e = s.enc;
    const bt_str *kw = nullptr;
    uint64_t bit = 0;
    const char *name = "";
    *passed = false;
    switch (ch(p, e) | 0x20) {
    case 'v': kw = &bt_str_js_var[e], bit = SEEN_VAR, name = "bt_str_js_var"; break;
    case 'd': kw = &bt_str_vbs_dim[e], bit = SEEN_DIM, name = "bt_str_vbs_dim"; break;
    case 'e': kw = &bt_str_vbs_end[e], bit = SEEN_END, name = "bt_str_vbs_end"; break;
    default: kw = &bt_str_js_function[e], bit = SEEN_FUNCTION, name = "bt_str_js_function"; break;
    }
    if (ctx->mask & bit) {
        *io = p + s.unit;
        *passed = true;
        return -1;
    }
    int matched = 0;
    int r = bt_str_match(kw, p, rem, &matched);
    SAP_TRACE("[%d:%d]:bt_str_match(%s[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, name, e, r, matched,
              scan_pos(ctx, p), intmax_t(ctx->total));
    if (!matched) {
        if (r == 0) {
            *io = p;   // the keyword may go on in the next buffer
            return 0;
        }
        *io = p + s.unit;
        *passed = true;
        return -1;
    }
    // Part of a longer word: the character before it is a letter or digit.
    if (p - s.unit >= keep && is_alnum(p - s.unit, e)) {
        if (bit == SEEN_FUNCTION)
            SAP_TRACE("[%d:%d]:Checking function(): prev_pbrk=0x%02X\n", ctx->kind, ctx->depth,
                      unsigned(ch(p - s.unit, e) & 0xFF));
        *io = p + s.unit;
        *passed = true;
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
            SAP_TRACE("[%d:%d]:Checking function(): next_pbrk=0x%02X\n", ctx->kind, ctx->depth,
                      unsigned(c & 0xFF));
        return -1;
    }
}

// Finds the next first letter and steps there. With the step-by-step trace
// off (log level 5), letters that are only passed over are passed here, up
// to the next one that matters, instead of one call from the scan loop each
// (the loop would only call again at the next letter); with it on, every
// letter is one step, as the trace shows.
int js_keyword(Step &s, uint8_t *keep, uint8_t **io)
{
    scan_ctx *ctx = s.ctx;
    const bool trace = __atomic_load_n(&tarn_log_mask, __ATOMIC_RELAXED) & (1 << 5);
    for (;;) {
        const size_t off = trace ? bt_chars_find(bt_chars_js_chars, C_FIRST, s.cur, s.n, s.enc)
                                 : next_candidate(s, keep);
        SAP_TRACE("[%d:%d]:bt_chars_find(0x%x,%d) = %x @%jd/%jd\n", ctx->kind, ctx->depth, C_FIRST, s.enc,
                  unsigned(off), scan_pos(ctx, s.cur + off), intmax_t(ctx->total));
        if (off >= s.n) {
            *io = s.cur + s.n;
            return 0;
        }
        uint8_t *p = s.cur + off;
        bool passed = false;
        const int r = js_keyword_at(s, keep, p, io, &passed);
        // The scan loop ends a buffer whose last unit was passed with -1.
        if (!passed || trace || *io >= s.cur + s.n) return r;
        s.n -= size_t(*io - s.cur);
        s.cur = *io;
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
    SAP_TRACE("[%d:%d]:bt_gstrs_match(bt_gstrs_vbs_tags[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, s.enc, r,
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
