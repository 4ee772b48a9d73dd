// Stream step of markup scans: runs the HTML machine, feeds the same input to
// every side stream (second readings where browsers disagree) and forks the
// side stream the HTML machine asked for; plus the text and binary entries.
#include <algorithm>
#include <cstring>

#include "sapscan_markup.h"
#include "tarn_log.h"

using namespace sapscan_markup;

namespace {


struct Fork {
    const char *text;
    bool inherit;
    scan_decoder decoder;
    scan_state_cb cb;
    int bit;   // of the forking context while the stream lives; 0 none
};

const Fork kForks[12] = {
    {}, {},
    {"Forked server script stream", false, pre_scan_copy, scan_asp_buf_for_active_content, 40},
    {"Forked IE mode stream", true, pre_scan_strip_nul, scan_bin_buf_for_active_content, 41},
    {"Forked cond hidden stream", false, pre_scan_strip_nul, scan_bin_buf_for_active_content, 0},
    {"Forked cond reveal stream", false, pre_scan_strip_nul, scan_bin_buf_for_active_content, 0},
    {"Forked open ml comment stream", false, pre_scan_strip_nul, scan_bin_buf_for_active_content, 42},
    {"Forked utf7 stream", true, pre_scan_utf7_decode, scan_bin_buf_for_active_content, 43},
    {"Forked pcdata comment stream", true, pre_scan_copy, scan_bin_buf_for_active_content, 44},
    {"Forked ignored block", false, pre_scan_strip_nul, scan_bin_buf_for_active_content, 45},
    {"Forked open quote", false, pre_scan_strip_nul, scan_bin_buf_for_active_content, 46},
    {"Forked cdata stream", false, pre_scan_strip_nul, scan_bin_buf_for_active_content, 47},
};
constexpr int kForkKinds = int(sizeof kForks / sizeof kForks[0]);

// The last unit before `cursor` (not before keep) that `pred` accepts; the
// byte after it is returned, or null when none.
template <class Pred>
const uint8_t *after_last(const uint8_t *keep, const uint8_t *cursor, int enc, Pred pred)
{
    const size_t u = unit_of(enc);
    for (const uint8_t *p = cursor; p >= keep + u;) {
        p -= u;
        if (pred(chr(p, enc))) return p + u;
    }
    return nullptr;
}

// The HTML machine's states that a prefill looks at.
enum : int {
    kData = 0,
    kTagName = 1,
    kBetweenAttrs = 2,
    kAttrName = 3,
    kAttrValue = 6,
    kComment = 7,
    kRawText = 9,
};

// How an IE-mode stream finds the first byte of the construct it reads again.
enum class Prefill {
    RecordedStart,   // where the strict reading recorded the construct began
    SearchFallback,  // nothing recorded: searched back from the cursor
    OutOfReach,      // recorded, but before keep or longer than the stream holds
    Nothing,         // no construct to read again, or the search found none in reach
};

struct PrefillSource {
    Prefill how;
    const uint8_t *start;   // first byte to copy: RecordedStart, SearchFallback
};

// The states in which the HTML machine records where its construct began.
bool records_start(int state) { return state == kTagName || state == kAttrName || state == kAttrValue; }

// The first byte of the tag, attribute name or value that `from` is reading,
// as its reading recorded it (construct_at is set); null when it lies before
// keep. Searching back from the cursor instead would depend on how far the
// reading got, and so on how the input was cut: a tag name may hold "<", an
// unquoted value "=".
const uint8_t *recorded_start(const scan_ctx *from, const uint8_t *keep, const uint8_t *cursor)
{
    const uint64_t at = from->construct_at - 1;
    const uint64_t cur = uint64_t(scan_pos(from, cursor));
    if (at > cur || cur - at > size_t(cursor - keep)) return nullptr;
    return cursor - (cur - at);
}

// Where the construct of `to`'s state began, searched back from the cursor
// (not before keep); null when not found or the state has no construct to
// read again.
const uint8_t *searched_start(const scan_ctx *to, const uint8_t *keep, const uint8_t *cursor, int enc)
{
    const size_t u = unit_of(enc);
    switch (to->state) {
    case kTagName:
    case kRawText: {
        // The "<" itself is read again.
        const uint8_t *after = after_last(keep, cursor, enc, [](int c) { return c == '<'; });
        return after ? after - u : nullptr;
    }
    case kAttrName:
        return after_last(keep, cursor, enc, [](int c) {
            return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\'' || c == '"' || c == '/';
        });
    case kAttrValue:
        if (to->mask & B(0)) return after_last(keep, cursor, enc, [](int c) { return c == '\''; });
        if (to->mask & B(1)) return after_last(keep, cursor, enc, [](int c) { return c == '"'; });
        return after_last(keep, cursor, enc, [](int c) {
            return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '=';
        });
    case kComment:
        // The comment machine looks back that far at a ">" ("--!>").
        return size_t(cursor - keep) >= 3 * u ? cursor - 3 * u : nullptr;
    default: return nullptr;
    }
}

// Whether the bytes from start to the cursor fit in the new stream's buffer.
bool fits(const scan_ctx *to, const uint8_t *start, const uint8_t *cursor)
{
    return size_t(cursor - start) <= size_t(to->limit - to->wpos);
}

// Decides where the prefill copies from. A recorded start wins over the
// search, even when out of reach: the search could then stop inside the
// construct and read a part of it as the whole.
PrefillSource prefill_from(const scan_ctx *from, const scan_ctx *to, const uint8_t *keep, const uint8_t *cursor,
                         int enc)
{
    if (records_start(to->state) && from->construct_at != 0) {
        const uint8_t *start = recorded_start(from, keep, cursor);
        if (start && fits(to, start, cursor)) return {Prefill::RecordedStart, start};
        return {Prefill::OutOfReach, nullptr};
    }
    const uint8_t *start = searched_start(to, keep, cursor, enc);
    if (start && fits(to, start, cursor)) return {Prefill::SearchFallback, start};
    return {Prefill::Nothing, nullptr};
}

// The bytes from start to the cursor go into the new stream's buffer, as if
// it had been fed them.
void copy_span(scan_ctx *to, const uint8_t *start, const uint8_t *cursor)
{
    const size_t len = size_t(cursor - start);
    std::memcpy(to->wpos, start, len);
    to->wpos += len;
    to->total += len;
}

// A tag or attribute name is read again from its first byte: the stream
// goes back to the state before it, with what reading it had set cleared.
void restart_name(scan_ctx *to)
{
    if (to->state == kTagName) {
        to->state = kData;
        to->pcdata_tag = 0;
        to->mask &= ~kTagBits;
    } else if (to->state == kAttrName) {
        to->state = kBetweenAttrs;
        to->mask &= ~kAttrBits;
    }
}

// The value is read again from its first byte: the companion starts as the
// forking reading's did there, and the bits that reading the value changes
// are as they were then.
void restart_value(const scan_ctx *from, scan_ctx *to)
{
    to->mask = (to->mask & ~kValueReadBits) | (from->value_mask & kValueReadBits);
    scan_free_ctx(to->child);
    to->child = nullptr;
    html_value_companion(to);
    // Like the copy of a companion that `from` made: not lenient itself.
    if (scan_ctx *c = to->child) c->mask = (c->mask & ~SCAN_MASK_INHERITED) | (from->mask & SCAN_MASK_INHERITED);
}

// The value's start is out of reach: the stream reads on from where the
// forking reading is, with a whole copy of the companion that has read the
// value so far (the one made with the stream has its state but not what it
// holds, such as the reading of a data: URI's content).
void continue_value(const scan_ctx *from, scan_ctx *to)
{
    if (!from->child) return;
    scan_ctx *c = scan_copy_ctx(to, from->child);
    if (!c) return;
    scan_free_ctx(to->child);
    to->child = c;
}

// Recorded start: the construct is read again whole, from its first byte.
void prefill_recorded(const scan_ctx *from, scan_ctx *to, const uint8_t *start, const uint8_t *cursor)
{
    copy_span(to, start, cursor);
    if (to->state != kAttrValue) {
        restart_name(to);
        return;
    }
    // A value begun at the cursor has not been read yet: the inherited state
    // is already as it began.
    if (start != cursor) restart_value(from, to);
}

// Search fallback: the bytes found are read again in the inherited state,
// except that a name restarts as with a recorded start. A value keeps the
// inherited companion and bits: nothing recorded how they were at its start.
void prefill_searched(scan_ctx *to, const uint8_t *start, const uint8_t *cursor)
{
    copy_span(to, start, cursor);
    restart_name(to);
}

// Out of reach: nothing is copied and the inherited state stays; a value
// goes on with what the strict reading has read of it.
void prefill_out_of_reach(const scan_ctx *from, scan_ctx *to)
{
    if (to->state == kAttrValue) continue_value(from, to);
}

// An IE-mode stream reads again, leniently, the construct the strict reading
// stopped in: the bytes of it before the cursor go into its buffer first.
void prefill(const scan_ctx *from, scan_ctx *to, const uint8_t *keep, const uint8_t *cursor, int enc)
{
    const PrefillSource f = prefill_from(from, to, keep, cursor, enc);
    switch (f.how) {
    case Prefill::RecordedStart: prefill_recorded(from, to, f.start, cursor); break;
    case Prefill::SearchFallback: prefill_searched(to, f.start, cursor); break;
    case Prefill::OutOfReach: prefill_out_of_reach(from, to); break;
    case Prefill::Nothing: break;
    }
}

int fork_scan_right_ctx(scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int request, int enc)
{
    const int kind = -request;
    const Fork &f = kForks[kind];
    scan_stream *s = scan_new_stream(ctx, f.inherit, f.decoder, f.cb);
    if (!s) {
        // Retrying the request at the same place would stall the whole
        // reading: note the kind as taken and read on without it.
        TARN_LOG(3, "[%d:%d]:%s failed (%d contexts) @%jd/%jd\n", ctx->kind, ctx->depth, f.text,
                 int(ctx->root->count), scan_pos(ctx, cursor), intmax_t(ctx->total));
        if (f.bit) {
            ctx->mask |= B(f.bit);
            ctx->orphan |= B(f.bit);
        }
        return request;
    }
    scan_ctx *sc = s->ctx;
    sc->kind = uint8_t(kind);
    if (f.inherit) sc->orphan = ctx->orphan;
    switch (kind) {
    case 3:
        sc->mask |= B(35);
        prefill(ctx, sc, keep, cursor, enc);
        break;
    case 4: sc->state = 8; sc->mask |= B(35) | B(17); break;
    case 5: sc->state = 8; sc->mask |= B(35) | B(18); break;
    case 6: sc->state = 8; sc->mask |= B(35); break;
    case 7: sc->mask |= B(36); break;
    case 9:
        sc->state = 0;
        sc->mask |= B(35) | B(37);
        sc->pcdata_tag = 0;
        sc->ignored_tag = int32_t(ctx->pcdata_tag);
        break;
    case 10: sc->state = 0; sc->mask |= B(35); break;
    case kCdataKind: sc->state = 11; sc->mask |= B(35); break;
    default: break;
    }
    if (f.bit) ctx->mask |= B(f.bit);
    SAP_TRACE("[%d:%d]:%s - ctx(%d,%d) @%jd/%jd\n", ctx->kind, ctx->depth, f.text, sc->kind, sc->depth,
              scan_pos(ctx, cursor), intmax_t(ctx->total));
    scan_link_stream(ctx, s);
    return request;
}

void destroy(scan_ctx *ctx, scan_stream *s, int result, const uint8_t *cursor)
{
    scan_ctx *sc = s->ctx;
    SAP_TRACE("[%d:%d]:Destroy ctx(%d,%d) = %d @%jd/%jd\n", ctx->kind, ctx->depth, sc->kind, sc->depth, result,
              scan_pos(ctx, cursor), intmax_t(ctx->total));
    if (sc->kind < kForkKinds && kForks[sc->kind].bit) {
        ctx->mask &= ~B(kForks[sc->kind].bit);
        ctx->orphan &= ~B(kForks[sc->kind].bit);
    }
    scan_unlink_stream(ctx, s);
    scan_free_stream(s);
}

} // namespace

extern "C" {

int scan_bin_buf_for_active_content(scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                                    uint8_t **io_cursor, int user)
{
    const int enc = user >= 0 && user <= 2 ? user : 0;
    int rc = scan_html_buf_for_active_content(ctx, keep, cursor, avail, io_cursor, enc);
    if (rc > 0) return rc;
    const size_t whole = scan_whole_units(avail, enc);
    uint8_t *stop = *io_cursor;
    size_t consumed = stop > cursor ? std::min(size_t(stop - cursor), whole) : 0;
    if (enc) consumed &= ~size_t(1);
    const bool all = consumed >= whole;

    for (scan_stream *s = ctx->streams, *next; s; s = next) {
        next = s->next;
        scan_ctx *sc = s->ctx;
        int found = 0;
        if (!(sc->mask & SCAN_MASK_DONE)) {
            if ((ctx->mask & SCAN_MASK_EOF) && all) sc->mask |= SCAN_MASK_EOF;
            if (s->backlog > size_t(cursor - keep)) {
                SAP_TRACE("[%d:%d]: scan_righ ctx(%d,%d): can't backward(%d) @%jd/%jd\n", ctx->kind, ctx->depth,
                          sc->kind, sc->depth, int(s->backlog), scan_pos(ctx, cursor), intmax_t(ctx->total));
                sc->mask |= SCAN_MASK_DONE;
                continue;
            }
            const uint8_t *start = cursor - s->backlog;
            const size_t len = size_t(cursor + consumed - start);
            if (len) {
                size_t used = scan_next_buf(sc, s->decoder, s->cb, start, len, enc, enc, 0, &found);
                s->backlog = uint32_t(len - std::min(used, len));
            }
            if (found > 0) {
                if (sc->kind != 6 && sc->kind != 10) return found;
                sc->mask |= SCAN_MASK_DONE;
                int &slot = ctx->found[sc->kind == 6 ? 0 : 1];
                if (slot == 0) slot = found;
            } else if (!(sc->mask & SCAN_MASK_DONE)) {
                continue;
            }
        }
        destroy(ctx, s, found, cursor);
    }
    if (rc <= -2 && rc >= -kForkKinds + 1) return fork_scan_right_ctx(ctx, keep, *io_cursor, rc, enc);
    return rc;
}

int scan_text_buf_for_active_content(scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                                     uint8_t **io_cursor, int user)
{
    return scan_bin_buf_for_active_content(ctx, keep, cursor, avail, io_cursor, user);
}

int sapscan_scan_text(const XQIOPlugIn *io, const char *label, uint32_t limit, int encoding)
{
    return scan_file(io, label, limit, encoding, scan_text_buf_for_active_content);
}

int sapscan_scan_bin(const XQIOPlugIn *io, const char *label, uint32_t limit, int encoding)
{
    return scan_file(io, label, limit, encoding, scan_bin_buf_for_active_content);
}

} // extern "C"
