// Helpers shared by the markup machines (HTML, URI, CSS, attribute values,
// meta content, server script, stream step): unit access, matching with the
// end-of-input rule, and the companion context.
#ifndef SAPSCAN_MARKUP_H
#define SAPSCAN_MARKUP_H

#include "sapscan_scan.h"

namespace sapscan_markup {

constexpr uint64_t B(int n) { return 1ull << n; }

inline size_t unit_of(int enc) { return enc != 0 ? 2 : 1; }

// The ASCII character of the unit at p; 0x100 for a UTF-16 unit above 0xFF.
inline int chr(const uint8_t *p, int enc)
{
    switch (enc) {
    case BT_ENC_BYTES: return p[0];
    case BT_ENC_UTF16LE: return p[1] == 0 ? p[0] : 0x100;
    default: return p[0] == 0 ? p[1] : 0x100;
    }
}

inline uint16_t cls(const uint16_t *table, const uint8_t *p, int enc)
{
    int c = chr(p, enc);
    return c < 0x100 ? table[c] : 0;
}

inline bool is_alnum(const uint8_t *p, int enc)
{
    int c = chr(p, enc);
    return scan_unit_is_alpha(p, enc) || (c >= '0' && c <= '9');
}

// Kind of the side stream that reads a CDATA section to its "]]>"; the
// forking context holds bit 47 while it lives.
constexpr uint8_t kCdataKind = 11;

// Mask bits of the HTML machine cleared at the end of an attribute and at
// the end of a tag.
constexpr uint64_t kAttrBits = B(0) | B(1) | B(4) | B(5) | B(8) | B(14) | B(15) | B(21) | B(22) | B(38);
constexpr uint64_t kTagBits = 0x1FFull | B(13) | B(14) | B(15) | B(16) | B(21) | B(22) | B(38);

// One call of a state callback: the whole units from the cursor, and the two
// ways out that every state uses.
struct Cur {
    scan_ctx *ctx;
    uint8_t *cur;
    size_t n;       // whole units from cur
    int enc;
    size_t u;       // bytes of a unit
    bool final;     // end of input: a pattern cut short is no match
    uint8_t **io;

    Cur(scan_ctx *c, uint8_t *cursor, int32_t avail, uint8_t **io_cursor, int user)
        : ctx(c), cur(cursor), enc(user >= 0 && user <= 2 ? user : 0), io(io_cursor)
    {
        n = scan_whole_units(avail, enc);
        u = enc != 0 ? 2 : 1;
        final = (c->mask & SCAN_MASK_EOF) != 0;
    }
    uint8_t *end() const { return cur + n; }
    // Continue at p in `state`.
    int go(uint8_t *p, uint32_t state)
    {
        *io = p;
        ctx->state = state;
        return -1;
    }
    // More input needed; p is the first byte not consumed.
    int wait(uint8_t *p)
    {
        *io = p;
        return 0;
    }
};

enum Match { M_NONE, M_MORE, M_MATCH };

// A pattern set at p: a match (*out), more input needed, or none. At the
// end of input a pattern cut short is no match.
inline Match match_set(const bt_gstrs *set, const uint8_t *p, size_t n, bool final, const bt_str **out)
{
    *out = nullptr;
    if (bt_gstrs_match(set, p, n, final, out) != 0) return M_NONE;
    if (*out) return M_MATCH;
    return final ? M_NONE : M_MORE;
}

inline Match match_str(const bt_str *s, const uint8_t *p, size_t n, bool final)
{
    int matched = 0;
    if (bt_str_match(s, p, n, &matched) != 0) return M_NONE;
    if (matched) return M_MATCH;
    return final ? M_NONE : M_MORE;
}

inline void free_companion(scan_ctx *ctx)
{
    scan_free_ctx(ctx->child);
    ctx->child = nullptr;
}

// Replaces the companion by a fresh one (absent when the tree is full).
inline scan_ctx *fresh_companion(scan_ctx *ctx)
{
    free_companion(ctx);
    ctx->child = scan_new_ctx(ctx, SCAN_STREAM_BUF, 0);
    return ctx->child;
}

// A fresh companion for the attribute value that begins, when one of the
// value machines reads it (by the value bits of the mask).
void html_value_companion(scan_ctx *ctx);

// Mask bits of the HTML machine that reading an attribute value may change
// (classification results, the UTF-7 charset); restored when a side stream
// reads the value again from its start.
constexpr uint64_t kValueReadBits = B(8) | B(9) | B(10) | B(19) | B(22);

// Feeds len bytes to the companion (none: all taken, nothing found).
// complete: the companion's input ends here (its end-of-input bit is set and
// it runs once more even when this feed produced nothing). Returns found.
int feed_ctx(scan_ctx *c, scan_decoder dec, scan_state_cb cb, const uint8_t *p, size_t len, int in_enc,
             int state_enc, int flags, bool complete, size_t *used);
int feed_companion(scan_ctx *ctx, scan_decoder dec, scan_state_cb cb, const uint8_t *p, size_t len, int enc,
                   int flags, bool complete, size_t *used);

} // namespace sapscan_markup

#endif
