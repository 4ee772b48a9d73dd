// HTML markup machine: tags, attributes, comments and raw-text elements read
// the way a browser tokenizer would; attribute values and element text go to
// the smaller machines through the companion, and constructs that browsers
// read differently ask the stream step for a side stream (-2 to -11).
#include <algorithm>
#include <cstring>
#include <string>

#include "sapscan_markup.h"
#include "tarn_log.h"

using namespace sapscan_markup;

namespace {

// html_value_companion makes a companion only when one of these mask bits is set. Bits 4, 5, 14
// and 15 keep the companion's default state, while 8 and 22 choose a starting state for it.
constexpr uint64_t kValueBits = B(4) | B(5) | B(8) | B(14) | B(15) | B(22);

// Each class is a single bit, so classes can be ORed into the uint16_t mask that find and skip
// pass to bt_chars_html_chars.
enum : uint16_t {
    C_GT = 1, C_WS = 2, C_SQ = 4, C_DQ = 8, C_EQ = 16, C_SLASH = 32, C_NULVT = 64, C_NUL = 128, C_LT = 256,
    C_BQ = 512,
};

// The keep pointer bounds look-behind: ends_with and html_ml_comment measure from it how far back
// before the cursor they may read.
struct H : Cur {
    uint8_t *keep;

    H(scan_ctx *c, uint8_t *k, uint8_t *cursor, int32_t avail, uint8_t **io_cursor, int user)
        : Cur(c, cursor, avail, io_cursor, user), keep(k)
    {
    }
    bool has(int bit) const { return ctx->mask & B(bit); }
    // Strict is true only while neither mask bit 35 nor bit 41 is set. In strict mode, NUL,
    // vertical tab and malformed "<" constructs return fork code -3 instead of being read
    // leniently.
    bool strict() const { return !(ctx->mask & (B(35) | B(41))); }
    // A fork request leaves the cursor where the call found it.
    int fork(int code)
    {
        *io = cur;
        return code;
    }
    // find returns the offset of the first character in the given classes, and skip the offset of
    // the first character outside them. Callers treat an offset of n or more as no such character
    // in the buffer.
    size_t find(uint16_t bits) const { return bt_chars_find(bt_chars_html_chars, bits, cur, n, enc); }
    size_t skip(uint16_t bits) const { return bt_chars_skip(bt_chars_html_chars, bits, cur, n, enc); }
};

// Vertical tab is left out on purpose: callers test NUL and '\v' on their own, because mask bit 35
// and strict mode decide how those two are read.
bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// The construct_at form of the byte at p.
uint64_t begins_at(const scan_ctx *ctx, const uint8_t *p) { return uint64_t(scan_pos(ctx, p)) + 1; }

// Marks the first side stream of a kind finished; its forking bit is
// cleared when the stream step destroys it, or here when it was never made.
void close_stream_of(scan_ctx *ctx, int kind, int bit)
{
    // Only the first stream of the matching kind is marked done, even when several exist.
    for (scan_stream *s = ctx->streams; s; s = s->next)
        if (s->ctx->kind == kind) {
            s->ctx->mask |= SCAN_MASK_DONE;
            break;
        }
    // An orphan bit is a fork bit that was set when no stream was made for it, so it is cleared
    // here straight away.
    if (ctx->orphan & B(bit)) {
        ctx->orphan &= ~B(bit);
        ctx->mask &= ~B(bit);
    }
}

// The mask is saved before the tag bits are cleared, so every choice below uses the bits the tag
// had. The value companion is always freed. Bit 16 gets a fresh companion for the element's text,
// and bit 7 without raw text gets one plus bit 11 so that html_data feeds its text.
int end_of_tag(H &h, uint8_t *gt)
{
    scan_ctx *ctx = h.ctx;
    const uint64_t m = ctx->mask;
    ctx->mask &= ~kTagBits;
    const bool raw = m & (B(16) | B(12));
    free_companion(ctx);
    if (m & B(16)) {
        fresh_companion(ctx);
    } else if (!raw && (m & B(7))) {
        fresh_companion(ctx);
        ctx->mask |= B(11);
    }
    // Raw-text elements (bit 12 or 16) continue in state 9 past the '>', and all others return to
    // state 0.
    return h.go(gt + h.u, raw ? 9 : 0);
}

int end_of_attr(H &h, uint8_t *p)
{
    // Clearing the attribute bits and freeing the companion lets the next attribute start without
    // the previous value's reader. State 2 then looks for another attribute.
    h.ctx->mask &= ~kAttrBits;
    free_companion(h.ctx);
    return h.go(p, 2);
}

// After a name matched at p: whether the character after it ends the name
// (1), does not (0), or is not in the buffer yet (-1).
int delimited(const H &h, const uint8_t *after, bool nul_vt)
{
    // When the character after the name is not in the buffer yet, final input counts as delimited;
    // otherwise -1 tells the caller to wait and retry.
    if (after + h.u > h.end()) return h.final ? 1 : -1;
    int c = chr(after, h.enc);
    // For example, a name followed by 'x' gives 0, and the same name followed by '=' gives 1.
    return is_ws(c) || c == '/' || c == '>' || c == '=' || (nul_vt && (c == 0 || c == '\v'));
}

// ---- state 0: text between tags ------------------------------------------------------------------

std::string capture_as_bytes(const scan_ctx *ctx, int enc, bool *ok)
{
    // Encoding 0 copies the bytes unchanged. Other encodings are read two bytes at a time, and any
    // NUL or character above 0xFF fails with ok false and an empty string. With capture_len 5,
    // only offsets 0 and 2 are read, so the last byte is dropped.
    std::string s;
    *ok = true;
    const uint8_t *p = ctx->capture;
    size_t len = ctx->capture_len;
    if (enc == 0) return std::string(reinterpret_cast<const char *>(p), len);
    for (size_t i = 0; i + 1 < len; i += 2) {
        int c = chr(p + i, enc);
        if (c == 0 || c > 0xFF) {
            *ok = false;
            return {};
        }
        s.push_back(char(c));
    }
    return s;
}

int xslt_step(H &h)
{
    // The captured stylesheet name runs the transform. A name of "#" means the root's label is
    // used as the sheet, and the transform's output is fed into a fresh companion through
    // scan_html_xslt_result.
    scan_ctx *ctx = h.ctx;
    int rc = 0;
    bool ok = false;
    const char *label = ctx->root->label;
    std::string sheet = ctx->capture_len ? capture_as_bytes(ctx, h.enc, &ok) : std::string();
    if (ok && !sheet.empty() && label) {
        if (sheet == "#") sheet = label;
        if (scan_ctx *c = fresh_companion(ctx)) {
            SAP_TRACE("[%d:%d]:scan_html_xslt(%s,%s) doing\n", ctx->kind, ctx->depth, label, sheet.c_str());
            scan_xslt_hook hook{c, h.enc};
            int r = xslt_transform(label, std::strlen(label), sheet.c_str(), scan_html_xslt_result, &hook);
            if (r == 0) {
                scan_html_xslt_result_final(&hook);
                // A finding counts only if the callback or the final flush set the XSLT-done bit;
                // the finding is kept in found[0].
                r = (c->mask & SCAN_MASK_XSLT_DONE) ? c->found[0] : 0;
                free_companion(ctx);
            }
            SAP_TRACE("[%d:%d]:scan_html_xslt(%s,%s) done = %d\n", ctx->kind, ctx->depth, label, sheet.c_str(),
                      r);
            if (r > 0) rc = r;
        }
    }
    // These bits are cleared whether or not the transform ran. Bits 9, 10 and 11 are what make
    // html_data call this step, so it runs once per captured reference.
    ctx->mask &= ~(B(9) | B(10) | B(11) | B(23));
    return rc;
}

int html_data(H &h)
{
    scan_ctx *ctx = h.ctx;
    const uint64_t m = ctx->mask;
    const bool is_root = ctx->root == ctx;
    const bool rootish = is_root || (ctx->depth == 1 && (m & B(35)));
    // Fork -7 is asked only at the root, or at depth 1 under bit 35, and it leaves the cursor
    // unchanged.
    if ((m & B(19)) && !(m & (B(36) | B(43))) && rootish) return h.fork(-7);

    // off is the offset of the first '<', or n or more when the buffer holds none.
    const size_t off = bt_char_find(h.cur, h.n, '<', h.enc);
    const bool lt = off < h.n;
    size_t used = off;
    // Text before the '<' goes to the companion under bit 11: to the HTML machine when bit 9 is
    // set, otherwise to the URI machine. The flags differ only by whether a '<' was found, and
    // used reports how far the companion read.
    if ((m & B(11)) && (m & (B(9) | B(10))) && ctx->child) {
        int found;
        if (m & B(9))
            found = feed_companion(ctx, pre_scan_html_decode, scan_html_buf_for_active_content, h.cur, off, h.enc,
                                   lt ? 1 : 0, lt, &used);
        else
            found = feed_companion(ctx, pre_scan_html_decode, scan_uri_buf_for_active_content, h.cur, off, h.enc,
                                   lt ? 3 : 2, lt, &used);
        if (found > 0) return found;
    }
    // used starts at off, so without a companion this waits at the buffer end. With a companion it
    // waits where the companion stopped.
    if (!lt) return h.wait(h.cur + used);
    free_companion(ctx);
    uint8_t *p = h.cur + off;
    ctx->construct_at = begins_at(ctx, p);
    // At the root without bit 40, every '<' is a fork point: the cursor is left on it and -2 is
    // returned.
    if (is_root && !(m & B(40))) {
        *h.io = p;
        return -2;
    }

    const size_t rest = h.n - off;
    const bt_str *row = nullptr;
    // M_MORE means the buffer ends inside a possible tag name, so the scan waits at the '<' to
    // match again with more input.
    const Match mt = match_set(&bt_gstrs_html_script_tags[h.enc], p, rest, h.final, &row);
    if (mt == M_MORE) return h.wait(p);
    int id = 0;
    uint8_t *after = nullptr;
    if (mt == M_MATCH) {
        id = row->id;
        after = p + row->len;
        // Rows 12 to 15 match without a delimiter. Any other row must be followed by white space,
        // '/', '>', or NUL or VT under bit 35. For example, a name followed by 'x' forks -3 in
        // strict mode, or is read as no row otherwise.
        if (id < 12 || id > 15) {
            if (after + h.u > h.end()) return h.wait(p);
            const int c = chr(after, h.enc);
            const bool stands = is_ws(c) || c == '/' || c == '>' || (h.has(35) && (c == 0 || c == '\v'));
            if (!stands) {
                if (h.strict()) {
                    *h.io = p;
                    return -3;
                }
                id = 0;
            }
        }
        if (id == 47) return h.go(after, 1);
    }
    // The pending stylesheet step runs before the new tag is acted on, and a finding from it is
    // returned first.
    if (m & (B(9) | B(10) | B(11)))
        if (int r = xslt_step(h); r > 0) return r;

    // Positive results are findings passed up as they stand. Other cases set element bits or
    // raw-text tags and then choose the next state.
    switch (id) {
    case 0: break;
    case 1:
        // Row 1 is a finding unless a tag is being ignored. In that case its text is raw (bit 12)
        // and the scan continues with its attributes.
        ctx->pcdata_tag = 1;
        if (ctx->ignored_tag) {
            ctx->mask |= B(12);
            return h.go(after, 2);
        }
        return 1;
    case 2:
    case 3:
    case 4:
        if (!ctx->ignored_tag) return id;
        return h.go(after, 1);
    case 11: ctx->mask |= B(3); return h.go(after, 2);
    case 12:
        // Kind 6 reads row 12 as a single-line comment from just after the '<'. Otherwise, bit 42
        // or a non-root context reads it as a comment, and a root-like context forks -6 at the
        // '<'.
        if (ctx->kind == 6) return h.go(p + h.u, 8);
        if (m & B(42)) return h.go(after, 7);
        if (rootish) {
            *h.io = p;
            return -6;
        }
        return h.go(after, 7);
    case 13:
    case 14:
        if (m & B(35)) {
            // The state is set for the side effect only, and the fork code -4 or -5 is returned in
            // place of its result.
            h.go(after, id == 13 ? 7 : 1);
            return id == 13 ? -4 : -5;
        }
        if (h.strict()) {
            *h.io = p;
            return -3;
        }
        return h.go(after, id == 13 ? 7 : 8);
    case 15:
        // Only when all four low bits and bit 35 are set does row 15 clear them and mark the
        // context done.
        if ((m & 0xF) == 0xF && (m & B(35))) {
            ctx->mask &= ~0xFull;
            ctx->mask |= SCAN_MASK_DONE;
        }
        return h.go(after, 0);
    case 16:
    case 32:
    case 33:
        // Under bit 37 these elements only record the first such id in ignored_tag. Otherwise
        // their text is raw with pcdata_tag set to the id, and row 16 also sets bit 2, which
        // attribute row 17 checks.
        if (m & B(37)) {
            if (!ctx->ignored_tag) ctx->ignored_tag = id;
            return h.go(after, 2);
        }
        ctx->mask |= B(12) | (id == 16 ? B(2) : 0);
        ctx->pcdata_tag = uint32_t(id);
        return h.go(after, 2);
    case 26: ctx->mask |= B(6); return h.go(after, 2);
    case 27: ctx->mask |= B(7); return h.go(after, 2);
    case 29:
    case 30:
    case 31:
        // Row 30 also sets bit 16. end_of_tag then gives its text a fresh companion, and
        // html_pcdata feeds that text to the CSS machine.
        ctx->mask |= B(12) | (id == 30 ? B(16) : 0);
        ctx->pcdata_tag = uint32_t(id);
        return h.go(after, 2);
    case 34: ctx->mask |= B(13); return h.go(after, 2);
    case 43:
    case 44:
    case 45: {
        // End rows 43, 44 and 45 pair in order with 16, 32 and 33. For example, id 44 clears
        // ignored_tag only when it holds 32.
        static const int open[] = {16, 32, 33};
        if (ctx->ignored_tag == open[id - 43]) ctx->ignored_tag = 0;
        return h.go(after, 2);
    }
    default: return h.go(after, 1);   // 48, 49
    }

    // No row: what follows the "<" decides.
    if (rest < 2 * h.u) return h.final ? h.go(h.end(), 0) : h.wait(p);
    const uint8_t *q = p + h.u;
    const int c = chr(q, h.enc);
    const bool alpha = scan_unit_is_alpha(q, h.enc);
    // A CDATA section runs to "]]>" in SVG, MathML and XML, where the rest of
    // this reading takes it for a bogus comment that ends at the first ">":
    // the other reading is a side stream of its own.
    if (c == '!') {
        const bt_str *cdata = &bt_str_html_cdata_start[h.enc];
        const Match mc = match_str(cdata, p, rest, h.final);
        if (mc == M_MORE) return h.wait(p);
        if (mc == M_MATCH) {
            // A context of kCdataKind reads the section itself in state 11. A root-like context
            // without bit 47 forks -11 at the '<', and any other context falls through to the
            // checks below.
            if (ctx->kind == kCdataKind) return h.go(p + cdata->len, 11);
            if (rootish && !(m & B(47))) {
                *h.io = p;
                return -11;
            }
        }
    }
    // Under bit 35 nothing forks: a letter, '/', '!' or '?' opens a tag name, and anything else is
    // text.
    if (m & B(35)) {
        if (alpha || c == '/' || c == '!' || c == '?') return h.go(p + h.u, 1);
        return h.go(p + h.u, 0);
    }
    if (c == 0) {
        if (h.strict()) {
            *h.io = p;
            return -3;
        }
        return h.go(p + h.u, 0);
    }
    // "</" followed by a letter is an end tag. Anything else, such as "</ " or "</>", forks in
    // strict mode or is read as a comment that ends at the first '>' (state 8).
    if (c == '/') {
        if (rest < 3 * h.u && !h.final) return h.wait(p);
        if (rest >= 3 * h.u && scan_unit_is_alpha(q + h.u, h.enc)) return h.go(p + h.u, 1);
        if (h.strict()) {
            *h.io = p;
            return -3;
        }
        return h.go(p + h.u, 8);
    }
    if (c == '!' || c == '?') {
        if (h.strict()) {
            *h.io = p;
            return -3;
        }
        return h.go(p + h.u, 8);
    }
    if (alpha) return h.go(p + h.u, 1);
    return h.go(p + h.u, 0);
}

// ---- states 1 to 6: tags and attributes ------------------------------------------------------------

int html_tag_name(H &h)
{
    // The name ends at '>', white space, '/', NUL or VT. A '>' ends the whole tag at once.
    size_t off = h.find(C_GT | C_WS | C_SLASH | C_NULVT);
    if (off >= h.n) return h.wait(h.end());
    uint8_t *p = h.cur + off;
    int c = chr(p, h.enc);
    if (c == '>') return end_of_tag(h, p);
    if (c == 0 || c == '\v') {
        // NUL or VT ends the name under bit 35, forks in strict mode, and is otherwise kept as
        // part of the name in state 1.
        if (h.has(35)) return h.go(p + h.u, 2);
        if (h.strict()) return h.fork(-3);
        return h.go(p + h.u, 1);
    }
    return h.go(p + h.u, 2);
}

int html_elem(H &h)
{
    scan_ctx *ctx = h.ctx;
    // Between attributes a "/" separates like white space, as in a browser's
    // tokenizer: <img src="x"/onerror=...>, <iframe/src=...>.
    size_t off = h.skip(C_WS | C_SLASH | (h.has(35) ? C_NULVT : 0));
    if (off >= h.n) return h.wait(h.end());
    uint8_t *p = h.cur + off;
    const int c = chr(p, h.enc);
    // construct_at is updated at each attribute start, so a fork or finding points at the current
    // attribute.
    ctx->construct_at = begins_at(ctx, p);
    // An '=' with no name before it is read as the start of a value under bit 35, forks in strict
    // mode, and otherwise starts an attribute name.
    if (c == '=') {
        if (h.has(35)) return h.go(p + h.u, 5);
        if (h.strict()) return h.fork(-3);
        return h.go(p + h.u, 3);
    }
    if (c == '>') return end_of_tag(h, p);
    const bool nul_vt = c == 0 || c == '\v';
    if (nul_vt && h.strict()) return h.fork(-3);
    // Names starting with 'o' are checked against the event table. A delimited match is reported
    // as finding 10, after state 3 has been set to read the rest of the name.
    const bool event = c == 'o' || c == 'O';
    const bt_gstrs *set = event ? &bt_gstrs_html_event_tags[h.enc] : &bt_gstrs_html_attr_tags[h.enc];
    const bt_str *row = nullptr;
    const Match mt = match_set(set, p, h.n - off, h.final, &row);
    if (mt == M_MORE) return h.wait(p);
    // An unknown name is read from its second character on in state 3; the first character needs
    // no check there.
    if (mt == M_NONE) return h.go(p + h.u, 3);
    uint8_t *after = p + row->len;
    const int d = delimited(h, after, true);
    if (d < 0) return h.wait(p);
    if (d == 0) return h.go(p + h.u, 3);
    if (event) {
        h.go(after, 3);
        return 10;
    }
    const uint64_t m = ctx->mask;
    // Matched names set the value bits that kValueBits and html_attr_value use. Rows 17, 28 and 36
    // count only on an element that set bit 2, bit 6 or 7, or bit 13. Row 18 also sets bit 38 when
    // bit 3 is set and nothing has been captured yet.
    switch (row->id) {
    case 17:
        if (m & B(2)) ctx->mask |= B(4);
        break;
    case 18:
        ctx->mask |= B(5);
        if ((m & B(3)) && ctx->capture_len == 0) ctx->mask |= B(38);
        break;
    case 28:
        if (m & (B(6) | B(7))) ctx->mask |= B(8);
        break;
    case 35: ctx->mask |= B(14); break;
    case 36:
        if (m & B(13)) ctx->mask |= B(22);
        break;
    case 40: ctx->mask |= B(15); break;
    default: break;
    }
    return h.go(after, 3);
}

int html_attr_name(H &h)
{
    size_t off = h.find(C_GT | C_WS | C_EQ | C_SLASH | C_NULVT);
    if (off >= h.n) return h.wait(h.end());
    uint8_t *p = h.cur + off;
    const int c = chr(p, h.enc);
    // A '/' ends the attribute and skips past itself, so "a/b" reads as two attributes.
    if (c == '=') return h.go(p + h.u, 5);
    if (c == '>') return end_of_tag(h, p);
    if (c == '/') return end_of_attr(h, p + h.u);
    if (c == 0 || c == '\v') {
        if (h.has(35)) return h.go(p + h.u, 4);
        if (h.strict()) return h.fork(-3);
        return h.go(p + h.u, 3);
    }
    return h.go(p + h.u, 4);
}

int html_attr_space_equal(H &h)
{
    size_t off = h.skip(C_WS | (h.has(35) ? C_NULVT : 0));
    if (off >= h.n) return h.wait(h.end());
    uint8_t *p = h.cur + off;
    const int c = chr(p, h.enc);
    if (c == '=') return h.go(p + h.u, 5);
    if (c == '>') return end_of_tag(h, p);
    if (c == '/') return end_of_attr(h, p + h.u);
    if ((c == 0 || c == '\v') && h.strict()) return h.fork(-3);
    // Any other character starts the next attribute. The cursor stays on it so that state 2 reads
    // it as a name.
    return end_of_attr(h, p);
}

} // namespace

namespace sapscan_markup {

void html_value_companion(scan_ctx *ctx)
{
    const uint64_t m = ctx->mask;
    if (!(m & kValueBits)) return;
    scan_ctx *c = fresh_companion(ctx);
    // The companion's default state is kept for bits 4, 5, 14 and 15. Otherwise bit 8 with bit 6
    // gives state 1, bit 8 with bit 7 gives state 2, and bit 22 gives state 3.
    if (!c || (m & (B(4) | B(5) | B(14) | B(15)))) return;
    if ((m & B(8)) && (m & B(6)))
        c->state = 1;
    else if ((m & B(8)) && (m & B(7)))
        c->state = 2;
    else if (m & B(22))
        c->state = 3;
}

} // namespace sapscan_markup

namespace {

// A value begins at p: its companion, and where it began.
void begin_value(scan_ctx *ctx, const uint8_t *p)
{
    html_value_companion(ctx);
    ctx->construct_at = begins_at(ctx, p);
    // value_mask snapshots the mask as it was when the value began.
    ctx->value_mask = ctx->mask;
}

int html_attr_equal_space(H &h)
{
    scan_ctx *ctx = h.ctx;
    size_t off = h.skip(C_WS | (h.has(35) ? C_NULVT : 0));
    if (off >= h.n) return h.wait(h.end());
    uint8_t *p = h.cur + off;
    const int c = chr(p, h.enc);
    // The quote is recorded as bit 1, bit 0 or bit 21, and the value starts after it. The result
    // is a fork: -1 when bit 46 is already set, otherwise -10.
    if (c == '"' || c == '\'' || (c == '`' && h.has(35))) {
        ctx->mask |= c == '"' ? B(1) : c == '\'' ? B(0) : B(21);
        begin_value(ctx, p + h.u);
        h.go(p + h.u, 6);
        return h.has(46) ? -1 : -10;
    }
    // Without bit 35 a backtick is no quote: strict mode forks, and lenient mode reads an unquoted
    // value that starts at it.
    if (c == '`') {
        if (h.strict()) return h.fork(-3);
        begin_value(ctx, p);
        return h.go(p, 6);
    }
    if (c == '>') return end_of_tag(h, p);
    if ((c == 0 || c == '\v') && h.strict()) return h.fork(-3);
    begin_value(ctx, p);
    return h.go(p, 6);
}

int html_attr_value(H &h)
{
    scan_ctx *ctx = h.ctx;
    const uint64_t m = ctx->mask;
    uint16_t ends;
    // A quoted value ends only at its own quote, and at NUL unless bit 41 is set. An unquoted
    // value ends at '>', white space, and NUL or VT unless only bit 41 is set. For example, bit 1
    // without bit 41 gives C_DQ|C_NUL.
    if (m & (B(0) | B(1) | B(21)))
        ends = uint16_t(((m & B(0)) ? C_SQ : (m & B(1)) ? C_DQ : C_BQ) | ((m & B(41)) ? 0 : C_NUL));
    else
        ends = uint16_t(C_GT | C_WS | (((m & B(35)) || !(m & B(41))) ? C_NULVT : 0));
    const size_t off = h.find(ends);
    const bool complete = off < h.n;
    uint8_t *e = h.cur + off;
    if (complete) {
        const int c = chr(e, h.enc);
        if ((c == 0 || c == '\v') && h.strict()) return h.fork(-3);
        // Once the value's end is known, the kind-10 stream for bit 46 is closed and found[1] is
        // reset.
        if (m & B(46)) close_stream_of(ctx, 10, 46);
        ctx->found[1] = 0;
    }
    size_t used = off;
    int found = 0;
    const int fl3 = complete ? 3 : 2, fl1 = complete ? 1 : 0;
    scan_ctx *child = ctx->child;
    // The first matching value bit chooses the reader. The flags passed to the companion tell it
    // whether this chunk ends the value.
    if (child) {
        if (m & B(4)) {
            found = feed_companion(ctx, pre_scan_html_decode, scan_html_buf_for_active_content, h.cur, off, h.enc,
                                   fl1, complete, &used);
        } else if (m & B(5)) {
            if (m & B(3)) child->mask |= B(47);
            if (m & B(38)) child->mask |= SCAN_MASK_CAPTURE;
            found = feed_companion(ctx, pre_scan_html_decode, scan_uri_buf_for_active_content, h.cur, off, h.enc,
                                   fl3, complete, &used);
        } else if (m & B(14)) {
            found = feed_companion(ctx, pre_scan_html_decode, scan_meta_content_buf_for_active_content, h.cur, off,
                                   h.enc, fl3, complete, &used);
        } else if (m & B(15)) {
            found = feed_companion(ctx, pre_scan_css, scan_css_buf_for_active_content, h.cur, off, h.enc, fl3,
                                   complete, &used);
        } else if ((m & B(8)) && (m & (B(6) | B(7)))) {
            found = feed_companion(ctx, pre_scan_html_decode, scan_attr_value_buf_for_active_content, h.cur, off,
                                   h.enc, fl1, complete, &used);
            // Only for bit 7 are bits 9 and 10 copied up from the child, and those bits drive
            // xslt_step and html_data. When the child returns to state 0, bit 8 is cleared so
            // later values are not fed to it.
            if (!(m & B(6))) ctx->mask |= child->mask & (B(9) | B(10));
            if (child->state == 0) ctx->mask &= ~B(8);
        } else if (m & B(22)) {
            found = feed_companion(ctx, pre_scan_html_decode, scan_attr_value_buf_for_active_content, h.cur, off,
                                   h.enc, fl1, complete, &used);
            if (child->state == 0) ctx->mask &= ~B(22);
        }
    }
    if (found > 0) return found;
    // An open value waits where the companion stopped, so text it did not take is offered to it
    // again.
    if (!complete) return h.wait(h.cur + used);
    if (chr(e, h.enc) == '>') return end_of_tag(h, e);
    // A closing quote or white space is stepped over before the next attribute is read.
    return end_of_attr(h, e + h.u);
}

// ---- states 7 to 11: comments, raw text, conditional reveal, CDATA --------------------------------

// Whether the text ending with the unit at gt is pat, with the look-behind.
bool ends_with(const H &h, const uint8_t *gt, const bt_str *pat)
{
    // back is the part of the pattern that comes before the unit at gt. Fewer bytes than that
    // since keep means no match, because the pattern cannot fit.
    const size_t back = pat->len - h.u;
    if (size_t(gt - h.keep) < back) return false;
    int matched = 0;
    return bt_str_match(pat, gt - back, pat->len, &matched) == 0 && matched;
}

int html_ml_comment(H &h)
{
    scan_ctx *ctx = h.ctx;
    // Strict mode also stops at NUL, which then forks -3.
    const size_t off = h.find(uint16_t(C_GT | (h.strict() ? C_NUL : 0)));
    if (off >= h.n) return h.wait(h.end());
    uint8_t *p = h.cur + off;
    if (chr(p, h.enc) == 0) return h.fork(-3);
    // Too little text since keep to hold a comment end means this '>' does not close the comment.
    if (size_t(p - h.keep) < 3 * h.u) return h.go(p + h.u, 7);
    // This end pattern stays inside the comment under bit 35, forks in strict mode, and otherwise
    // closes it.
    if (ends_with(h, p, &bt_str_html_comment_excl_end[h.enc])) {
        if (h.has(35)) return h.go(p + h.u, 7);
        if (h.strict()) return h.fork(-3);
        return h.go(p + h.u, 0);
    }
    if (ends_with(h, p, &bt_str_html_comment_end[h.enc])) {
        // A real comment end closes the kind-6 stream forked for bit 42 and resets found[0].
        if (h.has(42)) close_stream_of(ctx, 6, 42);
        ctx->found[0] = 0;
        return h.go(p + h.u, 0);
    }
    return h.go(p + h.u, 7);
}

int html_sl_comment(H &h)
{
    scan_ctx *ctx = h.ctx;
    uint8_t *p = scan_find_char_logged(ctx, h.cur, h.n, '>', h.enc, h.io);
    // When no '>' is found, 0 is returned and the cursor is left to scan_find_char_logged.
    if (!p) return 0;
    // Bit 18 is used once: the first comment end after it is set leads to state 10, where
    // html_cond_reveal searches for its end pattern.
    if (h.has(18)) {
        ctx->mask &= ~B(18);
        return h.go(p, 10);
    }
    return h.go(p, 0);
}

int html_pcdata(H &h)
{
    scan_ctx *ctx = h.ctx;
    const uint64_t m = ctx->mask;
    const uint32_t tag = ctx->pcdata_tag;
    // '>' is a stop only while bit 20 is set, so that a comment end inside the raw text can clear
    // that bit.
    const uint16_t bits = uint16_t(C_LT | ((m & B(20)) ? C_GT : 0) | (h.strict() ? C_NUL : 0));
    const size_t off = h.find(bits);
    const bool hit = off < h.n;
    uint8_t *p = h.cur + off;
    // Text of rows 16, 32 and 33 counts as hidden unless bit 37 or 45 is set. In hidden text, any
    // '<' that is not this element's own end tag forks -9.
    const bool hidden = (tag == 16 || tag == 32 || tag == 33) && !(m & (B(37) | B(45)));
    enum { STEP = -100 };
    int result = 0;
    size_t len = 0;   // of the pattern at p
    if (hit) {
        const int c = chr(p, h.enc);
        if (c == '<') {
            const bt_str *row = nullptr;
            const Match mt = match_set(&bt_gstrs_html_pcdata_end_tags[h.enc], p, h.n - off, h.final, &row);
            if (mt == M_MORE) {
                result = 0;
            } else if (mt == M_MATCH && row->id == tag) {
                // The element's own end tag ends the text. With bit 20 set, without bit 44 and
                // outside kind 8, it instead forks -8.
                result = ((m & B(20)) && !(m & B(44)) && ctx->kind != 8) ? -8 : int(tag);
                len = row->len;
            } else if (hidden) {
                result = -9;
            } else if (mt == M_MATCH) {
                result = row->id;
                len = row->len;
            } else {
                // STEP marks a '<' that starts nothing known, so the scan moves past that one
                // character.
                result = STEP;
            }
        } else if (c == '>') {
            result = ends_with(h, p, &bt_str_html_comment_end[h.enc]) ? 46 : STEP;
            len = h.u;
        } else {
            result = -3;
        }
    }
    // Style text goes to the CSS machine first. Its input ends only with the
    // element: a comment mark, another element's end tag or a fork point
    // leaves it open, or a keyword cut by a read would be lost for good.
    if (tag == 30 && ctx->child) {
        // decided is true when the stop has a known meaning. Until then, text the CSS machine has
        // not taken is held back for the next read.
        const bool decided = hit && result != 0 && result != STEP;
        const bool ends = hit && result == int(tag) && !(ctx->kind == 8 && (m & B(20)));
        size_t used = 0;
        int found = feed_companion(ctx, pre_scan_css, scan_css_buf_for_active_content, h.cur, off, h.enc,
                                   ends ? 3 : 2, ends, &used);
        if (found > 0) return found;
        if (used < off && !decided) return h.wait(h.cur + used);
    }
    if (!hit) return h.wait(h.end());
    // After a STEP result, the '<' or '>' is passed over and the scan stays in raw text.
    if (result == STEP) return h.go(p + h.u, 9);
    if (result < 0) {
        *h.io = p;
        return result;
    }
    if (result == 0) return h.wait(p);
    if (result == int(tag)) {
        // In kind 8 with bit 20 set, the end tag does not close the text. Otherwise raw-text state
        // is dropped, and state 2 reads the end tag's attributes.
        if (ctx->kind == 8 && (m & B(20))) return h.go(p + len, 9);
        ctx->pcdata_tag = 0;
        ctx->mask &= ~(B(12) | B(20));
        free_companion(ctx);
        return h.go(p + len, 2);
    }
    // Row 12 sets bit 20 so that '>' becomes a stop, and a later comment end (46) clears it again.
    if (result == 12) {
        ctx->mask |= B(20);
        return h.go(p + len, 9);
    }
    if (result == 46) {
        ctx->mask &= ~B(20);
        return h.go(p + len, 9);
    }
    return h.go(p + len, 9);
}

// State 11: inside a CDATA section, up to its "]]>".
int html_cdata(H &h)
{
    const bt_str *pat = &bt_str_html_cdata_end[h.enc];
    int matched = 0;
    size_t off = bt_str_search(pat, h.cur, h.n, h.enc, &matched);
    // When the end is not found, final input gives up the whole buffer; otherwise the scan waits
    // at the offset the search returned.
    if (!matched) return h.wait(h.final ? h.end() : h.cur + off);
    return h.go(h.cur + off + pat->len, 0);
}

int html_cond_reveal(H &h)
{
    scan_ctx *ctx = h.ctx;
    const bt_str *pat = &bt_str_html_cond_reveal_end[h.enc];
    int matched = 0;
    size_t off = bt_str_search(pat, h.cur, h.n, h.enc, &matched);
    if (!matched) return h.wait(h.final ? h.end() : h.cur + off);
    const scan_ctx *parent = ctx->parent;
    // The context goes back to text with no raw-text tag, and the cursor is set past the end
    // pattern.
    ctx->state = 0;
    ctx->pcdata_tag = 0;
    ctx->mask &= ~B(12);
    *h.io = h.cur + off + pat->len;
    // The context is marked done with result 0 only when the parent is in state 0 and neither
    // context is ignoring a tag; otherwise -1 is returned.
    if (parent && parent->state == 0 && parent->ignored_tag == 0 && ctx->ignored_tag == 0) {
        ctx->mask |= SCAN_MASK_DONE;
        return 0;
    }
    return -1;
}

} // namespace

extern "C" {

int scan_html_buf_for_active_content(scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                                     uint8_t **io_cursor, int user)
{
    H h(ctx, keep, cursor, avail, io_cursor, user);
    // An empty buffer waits without entering any state.
    if (h.n == 0) return h.wait(cursor);
    const uint32_t before = ctx->state;
    int rc;
    switch (before) {
    case 0: rc = html_data(h); break;
    case 1: rc = html_tag_name(h); break;
    case 2: rc = html_elem(h); break;
    case 3: rc = html_attr_name(h); break;
    case 4: rc = html_attr_space_equal(h); break;
    case 5: rc = html_attr_equal_space(h); break;
    case 6: rc = html_attr_value(h); break;
    case 7: rc = html_ml_comment(h); break;
    case 8: rc = html_sl_comment(h); break;
    case 9: rc = html_pcdata(h); break;
    case 10: rc = html_cond_reveal(h); break;
    case 11: rc = html_cdata(h); break;
    default: rc = h.wait(h.end()); break;
    }
    // Fork bits set without a stream end with the construct they were for.
    constexpr uint64_t kAtData = B(41) | B(44) | B(45);
    // Leaving any non-zero state for state 0 ends the construct that orphan bits 41, 44 and 45
    // were set for. Their mask bits are cleared with them.
    if (before != 0 && ctx->state == 0 && (ctx->orphan & kAtData)) {
        ctx->mask &= ~(ctx->orphan & kAtData);
        ctx->orphan &= ~kAtData;
    }
    return rc;
}

int scan_html_xslt_result(const void *out, size_t len, void *hook)
{
    auto *x = static_cast<scan_xslt_hook *>(hook);
    scan_ctx *c = x->ctx;
    // After a finding, or with no context, output is accepted and dropped. Returning len every
    // time reports all output as taken.
    if (!c || (c->mask & SCAN_MASK_XSLT_DONE)) return int(len);
    const auto *p = static_cast<const uint8_t *>(out);
    for (size_t off = 0; off < len;) {
        // Output is fed in pieces of at most 4032 bytes. The loop stops at the first finding, or
        // when a piece makes no progress.
        const size_t piece = std::min<size_t>(len - off, 4032);
        SAP_TRACE("scan_next_buf(%d): doing @%jd/%jd\n", int(piece), intmax_t(off), intmax_t(len));
        int found = 0;
        size_t used = scan_next_buf(c, pre_scan_copy, scan_html_buf_for_active_content, p + off, piece,
                                    x->encoding, x->encoding, 0, &found);
        SAP_TRACE("scan_next_buf() = %d: done @%jd/%jd\n", found, intmax_t(off + used), intmax_t(len));
        if (found > 0) {
            c->mask |= SCAN_MASK_XSLT_DONE;
            c->found[0] = found;
            break;
        }
        if (used == 0) break;
        off += used;
    }
    return int(len);
}

int scan_html_xslt_result_final(void *hook)
{
    auto *x = static_cast<scan_xslt_hook *>(hook);
    scan_ctx *c = x->ctx;
    if (!c) return 0;
    int found = 0;
    // Setting EOF and passing an empty final buffer flushes the HTML machine's pending state.
    c->mask |= SCAN_MASK_EOF;
    scan_next_buf(c, pre_scan_copy, scan_html_buf_for_active_content, nullptr, 0, x->encoding, x->encoding, 1,
                  &found);
    // If the flush finds nothing and bytes remain between data and wpos, they are scanned once
    // more as a whole buffer.
    if (found <= 0 && c->wpos > c->data && !(c->mask & SCAN_MASK_XSLT_DONE))
        found = scan_buf(c, scan_html_buf_for_active_content, x->encoding);
    SAP_TRACE("scan_next_buf() final: %d\n", found);
    if (found > 0) {
        c->mask |= SCAN_MASK_XSLT_DONE;
        c->found[0] = found;
    }
    return found;
}

} // extern "C"
