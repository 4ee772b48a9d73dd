// Active-content scanner framework: reading a file through the engine's I/O
// plug-in into the root context's buffer, the context tree, sub-streams fed
// through pre-scan decoders, and the encoding guess.
#include "sapscan_scan.h"

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tarn_log.h"

extern "C" {
// The default is the largest int, so no real read is capped; values below 1 also leave reads
// uncapped.
int sctrl_debug_read_unit = 0x7FFFFFFF;
}

namespace {

// The trace budget of the scan running on this thread.
struct TraceBudget {
    // Set only between a sapscan_trace_begin that opened the budget and its matching end; outside
    // that, lines are not counted.
    bool active = false;
    // Once set, every later trace line of the scan is dropped before it is formatted.
    bool cut = false;
    // Estimated bytes of log text written so far in this scan.
    size_t used = 0;
    const char *label = nullptr;
};
// Each thread keeps its own budget, so scans on different threads never share one.
thread_local TraceBudget t_trace;

} // namespace

extern "C" {

int sapscan_trace_begin(const char *label)
{
    // A nested begin on a thread whose budget is already open returns 0, so its end leaves the
    // outer budget in place.
    if (t_trace.active)
        return 0;
    t_trace = TraceBudget{true, false, 0, label};
    return 1;
}

void sapscan_trace_end(int opened)
{
    // Resets the budget only when this caller opened it.
    if (opened)
        t_trace = TraceBudget{};
}

void sapscan_trace(const char *file, int line, const char *func, const char *fmt, ...)
{
    TraceBudget &b = t_trace;
    // Checked before formatting, so a cut trace costs no vsnprintf.
    if (b.cut)
        return;
    char msg[TARN_LOG_TEXT_MAX];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (b.active) {
        // The line as written: the level prefix, the text, the source place.
        const size_t cost = std::min(size_t(n), sizeof msg - 1) + strlen(file) + strlen(func) + 32;
        // The line that would cross the budget is not written. A single notice with the bytes used
        // so far replaces it, and cut drops all later lines.
        if (b.used + cost > SAPSCAN_TRACE_BUDGET) {
            b.cut = true;
            g_log(NULL, G_LOG_LEVEL_MESSAGE,
                  "[qo_am/5] | step trace of [%s] cut after %zu bytes; the scan goes on untraced | %s:%d:%s",
                  b.label ? b.label : "", b.used, file, line, func);
            return;
        }
        b.used += cost;
    }
    g_log(NULL, G_LOG_LEVEL_MESSAGE, "[qo_am/5] | %s | %s:%d:%s", msg, file, line, func);
}

} // extern "C"

namespace {

// Root buffer size, look-behind included, for scans without a small limit.
constexpr uint32_t kFileBuf = 4096;

void free_ctx_tree(scan_ctx *ctx);

// Moves the last (at most 64) consumed bytes behind the data start and the
// unconsumed ones to it. The two runs are adjacent, so one overlap-safe move
// does both.
void compact(scan_ctx *ctx, uint8_t *cur)
{
    // Keeps cur within the buffered bytes before the move. Example: keep = data, cur = data + 100,
    // wpos = data + 150 gives behind 64 and rest 50. The 114 bytes from data + 36 go to data - 64,
    // then keep becomes data - 64 and wpos data + 50.
    cur = std::clamp(cur, std::min(ctx->keep, ctx->wpos), ctx->wpos);
    size_t behind = std::min<size_t>(size_t(cur - std::min(ctx->keep, cur)), SCAN_LOOKBEHIND);
    uint8_t *from = cur - behind;
    size_t rest = size_t(ctx->wpos - cur);
    uint8_t *to = ctx->data - behind;
    if (from != to) std::memmove(to, from, behind + rest);
    ctx->keep = to;
    ctx->wpos = ctx->data + rest;
}

// Reads at the write position; false (logged) at the end of the input: a
// failed read, no bytes, or a count above the request. With a byte limit
// no read asks past it, so the bytes scanned do not depend on how the
// plug-in hands them out.
bool read_more(const XQIOPlugIn *io, scan_ctx *ctx, uint32_t limit)
{
    // The request is the free space, capped by sctrl_debug_read_unit and by what is left of the
    // byte limit. Example: with limit 6 and 4 bytes already read, it asks for at most 2.
    size_t space = size_t(ctx->limit - ctx->wpos);
    uint32_t want = uint32_t(std::min<size_t>(space, 0xFFFFFFFFu));
    int unit = sctrl_debug_read_unit;
    if (unit >= 1 && want > uint32_t(unit)) want = uint32_t(unit);
    if (limit && want > limit - ctx->total) want = uint32_t(limit - ctx->total);
    uint32_t got = 0;
    int rc = io->cf_Read(io->handle, ctx->wpos, want, &got);
    // A full buffer asks for 0 bytes, gets 0 and so ends the input. A machine that never consumes
    // therefore stops the reading.
    if (rc != 0 || got == 0) {
        TARN_LOG(7, "xqioplugin->cf_Read(%ld) = %d failed: %d\n", long(space), int(got), rc);
        return false;
    }
    if (got > want) {
        TARN_LOG(3, "xqioplugin->cf_Read(%u) = %u: more than asked, input ends\n", want, got);
        return false;
    }
    ctx->wpos += got;
    ctx->total += got;
    return true;
}

// The first positive found value of the root, then of its sub-streams.
int scan_eval_ctx(const scan_ctx *root)
{
    // Checks found[0] before found[1] and takes the first positive value; zero and negative values
    // are skipped.
    auto pick = [](const scan_ctx *c, int *out) {
        for (int i = 0; i < 2; ++i)
            if (c->found[i] > 0) {
                SAP_TRACE("scan_eval_ctx(): matched[%d]=%d of ctx(%d,%d)\n", i, c->found[i], c->kind, c->depth);
                *out = c->found[i];
                return true;
            }
        return false;
    };
    int r = 0;
    if (pick(root, &r)) return r;
    // Only the root's direct sub-streams are checked, in list order; companions and deeper streams
    // are not.
    for (const scan_stream *s = root->streams; s; s = s->next)
        if (s->ctx && pick(s->ctx, &r)) return r;
    return 0;
}

void free_ctx_tree(scan_ctx *ctx)
{
    if (!ctx) return;
    // Every freed context, the root included, gives back one unit of the root's count. This keeps
    // count equal to the live contexts that scan_new_ctx checks against SCAN_MAX_CTX.
    if (ctx->root && ctx->root->count > 0) ctx->root->count--;
    free_ctx_tree(ctx->child);
    // next is read before the stream and its whole tree are freed.
    for (scan_stream *s = ctx->streams; s;) {
        scan_stream *next = s->next;
        scan_free_stream(s);
        s = next;
    }
    std::free(ctx->buf);
    std::free(ctx->capture);
    std::free(ctx);
}

size_t free_space(const scan_ctx *ctx, int enc)
{
    // In the UTF-16 encodings an odd free byte is left unused, so a decoder never writes half a
    // unit. Example: 7 free bytes give 6.
    size_t n = size_t(ctx->limit - ctx->wpos);
    return enc != 0 ? n & ~size_t(1) : n;
}

// Logs one decoder call: "(kind, depth, encoding, flags, consumed, length,
// produced, the produced text)".
#define LOG_DECODE(name, ctx, enc, flags, used, len, out, text)                                                \
    SAP_TRACE("[%d:%d]:" name "(%d,%x) = in[%d/%d],out[%d]{%.*s}\n", (ctx)->kind, (ctx)->depth, enc, flags, \
              int(used), int(len), int(out), int(out), reinterpret_cast<const char *>(text))

} // namespace

extern "C" {

// ---- contexts -----------------------------------------------------------------

scan_ctx *scan_new_ctx(scan_ctx *parent, uint32_t size, int inherit)
{
    // The buffer must hold more than the look-behind, or no data fits after it.
    if (size <= SCAN_LOOKBEHIND) return nullptr;
    // A tree that already holds SCAN_MAX_CTX contexts refuses the new one.
    if (parent && parent->root->count >= SCAN_MAX_CTX) return nullptr;
    auto *ctx = static_cast<scan_ctx *>(std::calloc(1, sizeof(scan_ctx)));
    if (!ctx) return nullptr;
    ctx->buf = static_cast<uint8_t *>(std::malloc(size));
    if (!ctx->buf) {
        std::free(ctx);
        return nullptr;
    }
    // -1 means the encoding is not sniffed yet; scan_next_buf sniffs it on the first data.
    ctx->encoding = -1;
    ctx->size = size;
    // The buffer starts empty: data, keep and the write position all sit just after the
    // look-behind.
    ctx->data = ctx->keep = ctx->wpos = ctx->buf + SCAN_LOOKBEHIND;
    ctx->limit = ctx->buf + size;
    if (!parent) {
        ctx->root = ctx;
        ctx->count = 1;
        return ctx;
    }
    ctx->depth = uint8_t(parent->depth + 1);
    ctx->parent = parent;
    ctx->root = parent->root;
    ctx->root->count++;
    ctx->ignored_tag = parent->ignored_tag;
    // A plain child gets only the inherited mask bits. With inherit it takes the parent's whole
    // mask and state words, and the parent's companion is copied one level deep into a new
    // companion (its state, not its buffer).
    ctx->mask = parent->mask & SCAN_MASK_INHERITED;
    if (inherit) {
        ctx->mask = parent->mask;
        ctx->state = parent->state;
        ctx->value = parent->value;
        ctx->pcdata_tag = parent->pcdata_tag;
        if (const scan_ctx *pc = parent->child) {
            scan_ctx *c = scan_new_ctx(ctx, SCAN_STREAM_BUF, 0);
            if (!c) {
                // free_ctx_tree also gives back the count taken above.
                free_ctx_tree(ctx);
                return nullptr;
            }
            c->mask = pc->mask;
            c->state = pc->state;
            c->value = pc->value;
            c->pcdata_tag = pc->pcdata_tag;
            c->ignored_tag = pc->ignored_tag;
            ctx->child = c;
        }
    }
    return ctx;
}

void scan_free_ctx(scan_ctx *ctx) { free_ctx_tree(ctx); }

scan_ctx *scan_copy_ctx(scan_ctx *parent, const scan_ctx *src)
{
    // Same size as src, so data and limit sit at the same offsets. The whole buffer, look-behind
    // included, is copied byte for byte, and keep and wpos are rebased.
    scan_ctx *c = scan_new_ctx(parent, src->size, 0);
    if (!c) return nullptr;
    c->mask = src->mask;
    c->state = src->state;
    c->value = src->value;
    c->pcdata_tag = src->pcdata_tag;
    c->ignored_tag = src->ignored_tag;
    c->found[0] = src->found[0];
    c->found[1] = src->found[1];
    c->encoding = src->encoding;
    c->kind = src->kind;
    c->total = src->total;
    c->orphan = src->orphan;
    c->construct_at = src->construct_at;
    c->value_mask = src->value_mask;
    std::memcpy(c->buf, src->buf, src->size);
    c->keep = c->buf + (src->keep - src->buf);
    c->wpos = c->buf + (src->wpos - src->buf);
    bool ok = true;
    if (src->capture_len) {
        c->capture = static_cast<uint8_t *>(std::malloc(src->capture_len));
        ok = c->capture != nullptr;
        if (ok) {
            std::memcpy(c->capture, src->capture, src->capture_len);
            c->capture_len = src->capture_len;
        }
    }
    // The companion is copied recursively, and every copied context counts against SCAN_MAX_CTX.
    if (ok && src->child) ok = (c->child = scan_copy_ctx(c, src->child)) != nullptr;
    // The sub-streams in the same order, behind one another.
    scan_stream *last = nullptr;
    // Copies are appended behind the last one instead of using scan_link_stream, which would
    // reverse the order. A failed copy frees only its own node; the copies already linked into
    // c->streams are freed by free_ctx_tree below.
    for (const scan_stream *s = src->streams; ok && s; s = s->next) {
        auto *n = static_cast<scan_stream *>(std::calloc(1, sizeof(scan_stream)));
        if (n) n->ctx = scan_copy_ctx(c, s->ctx);
        if (!n || !n->ctx) {
            std::free(n);
            ok = false;
            break;
        }
        n->decoder = s->decoder;
        n->cb = s->cb;
        n->backlog = s->backlog;
        n->prev = last;
        if (last)
            last->next = n;
        else
            c->streams = n;
        last = n;
    }
    if (!ok) {
        free_ctx_tree(c);
        return nullptr;
    }
    return c;
}

scan_stream *scan_new_stream(scan_ctx *parent, int inherit, scan_decoder decoder, scan_state_cb cb)
{
    auto *s = static_cast<scan_stream *>(std::calloc(1, sizeof(scan_stream)));
    if (!s) return nullptr;
    // The context gets its parent, but the stream is not linked; scan_link_stream does that.
    s->ctx = scan_new_ctx(parent, SCAN_STREAM_BUF, inherit);
    if (!s->ctx) {
        std::free(s);
        return nullptr;
    }
    s->decoder = decoder;
    s->cb = cb;
    return s;
}

void scan_free_stream(scan_stream *stream)
{
    if (!stream) return;
    free_ctx_tree(stream->ctx);
    std::free(stream);
}

void scan_link_stream(scan_ctx *ctx, scan_stream *stream)
{
    // Head insertion, so lists run newest first.
    stream->prev = nullptr;
    stream->next = ctx->streams;
    if (ctx->streams) ctx->streams->prev = stream;
    ctx->streams = stream;
}

void scan_unlink_stream(scan_ctx *ctx, scan_stream *stream)
{
    // A stream with no prev that is not the head leaves the list unchanged.
    if (stream->prev)
        stream->prev->next = stream->next;
    else if (ctx->streams == stream)
        ctx->streams = stream->next;
    if (stream->next) stream->next->prev = stream->prev;
    stream->prev = stream->next = nullptr;
}

int scan_increase_buf(scan_ctx *ctx, uint32_t extra)
{
    // Sizes above 0x7FFFFFFF are refused with -12, as is a failed realloc. On failure the old
    // buffer and pointers stay as they were.
    if (uint64_t(ctx->size) + extra > 0x7FFFFFFFu) return -12;
    // Offsets are taken before realloc because the block may move; every pointer is rebuilt from
    // them afterwards.
    size_t keep = size_t(ctx->keep - ctx->buf), wpos = size_t(ctx->wpos - ctx->buf);
    auto *buf = static_cast<uint8_t *>(std::realloc(ctx->buf, size_t(ctx->size) + extra));
    if (!buf) return -12;
    ctx->buf = buf;
    ctx->size += extra;
    ctx->data = buf + SCAN_LOOKBEHIND;
    ctx->limit = buf + ctx->size;
    ctx->keep = buf + keep;
    ctx->wpos = buf + wpos;
    return 0;
}

// ---- scanning -------------------------------------------------------------------

int scan_buf(scan_ctx *ctx, scan_state_cb cb, int user)
{
    // A stuck or finished context is not run again: its machine would start
    // over at the data start in a state that belongs to a later position.
    if (ctx->data >= ctx->wpos || (ctx->mask & SCAN_MASK_DONE)) return 0;
    // Each call starts at the data start, where compaction put the unconsumed bytes.
    uint8_t *cur = ctx->data;
    for (;;) {
        // State, mask and cursor are saved before the call, to tell a callback that changed
        // nothing.
        const uint32_t state = ctx->state;
        const uint64_t mask = ctx->mask;
        const long avail = long(ctx->wpos - cur);
        SAP_TRACE("[%d:%d]:active_content_text_buf(%ld,%ld) doing: state=%d,mask=%jx @%jd/%jd\n", ctx->kind,
                  ctx->depth, long(cur - ctx->data), avail, int(state), uintmax_t(mask), scan_pos(ctx, cur),
                  intmax_t(ctx->total));
        uint8_t *next = cur;
        int rc = cb(ctx, ctx->keep, cur, int32_t(avail), &next, user);
        SAP_TRACE("[%d:%d]:active_content_text_buf(%ld,%ld) done: rc=%d,state=%d,mask=%jx @%jd/%jd\n",
                  ctx->kind, ctx->depth, long(cur - ctx->data), avail, rc, int(ctx->state), uintmax_t(ctx->mask),
                  scan_pos(ctx, next), intmax_t(ctx->total));
        if (rc > 0) return rc;
        // On 0, or when everything is consumed, the consumed bytes become look-behind and the rest
        // moves to the data start for the next refill. A negative rc is passed on, and scan_file
        // reads on in both cases.
        if (rc == 0 || next == ctx->wpos) {
            compact(ctx, next);
            return rc;
        }
        // A negative result that changes neither cursor, state nor mask would loop forever. The
        // context is marked done and left uncompacted, so later calls return 0 at once.
        if (state == ctx->state && mask == ctx->mask && next == cur) {
            TARN_LOG(3, "[%d:%d]:scan html content failed (get stuck): state=%d,mask=%jx @%jd/%jd\n", ctx->kind,
                     ctx->depth, int(state), uintmax_t(mask), scan_pos(ctx, cur), intmax_t(ctx->total));
            ctx->mask |= SCAN_MASK_DONE;
            return rc;
        }
        // A cursor outside the buffer ends the call without compacting.
        if (next > ctx->wpos || next < ctx->buf) return rc;
        cur = next;
    }
}

int scan_file(const XQIOPlugIn *io, const char *label, uint32_t limit, int user, scan_state_cb cb)
{
    SapscanTraceScope trace(label);
    // A small limit gets exactly limit data bytes after the look-behind. Example: limit 6 gives
    // size 70; limit 0 or above 4031 gives 4096, which is 4032 data bytes.
    uint32_t size = limit >= 1 && limit <= kFileBuf - SCAN_LOOKBEHIND - 1 ? limit + SCAN_LOOKBEHIND : kFileBuf;
    scan_ctx *root = scan_new_ctx(nullptr, size, 0);
    if (!root) {
        TARN_LOG(3, "scan_new_ctx() failed\n");
        return 0;
    }
    root->label = label;
    int rc = 0;
    uint32_t pos = 0;
    // Reading always starts at the file's start, and the loop below reads and scans until a
    // detection, the byte limit or the end of input. A seek that fails or lands elsewhere skips
    // the reading but still runs the end-of-input pass on the empty buffer.
    int s = io->cf_Seek(io->handle, 0, &pos, 0);
    if (s != 0 || pos != 0) {
        TARN_LOG(3, "xqioplugin->cf_Seek() = %d failed: %d\n", int(pos), s);
    } else {
        while (rc <= 0 && !(limit && root->total >= limit) && read_more(io, root, limit)) rc = scan_buf(root, cb, user);
    }
    if (rc > 0) {
        SAP_TRACE("scna_file() EOF: found = %d\n", rc);
    } else {
        // With SCAN_MASK_EOF set, the machine gets one last pass over what is still buffered;
        // after that, the recorded found values decide.
        root->mask |= SCAN_MASK_EOF;
        rc = scan_buf(root, cb, user);
        SAP_TRACE("scna_file() EOF: scan_buf() = %d\n", rc);
        if (rc <= 0) {
            if (int r = scan_eval_ctx(root); r > 0) rc = r;
            SAP_TRACE("scna_file() EOF: scan_eval_ctx() = %d\n", rc);
        }
    }
    // Freeing the root frees every context and sub-stream the machines made.
    scan_free_ctx(root);
    return rc;
}

size_t scan_next_buf(scan_ctx *ctx, scan_decoder decoder, scan_state_cb cb, const uint8_t *in, size_t len,
                     int in_enc, int state_enc, int flags, int *found)
{
    if (!ctx) {
        SAP_TRACE("[NULL]:invalid context\n");
        return 0;
    }
    int ignored = 0;
    if (!found) found = &ignored;
    // Odd lengths lose their last byte in UTF-16 input.
    if (in_enc != 0) len &= ~size_t(1);
    size_t space = size_t(ctx->limit - ctx->wpos);
    // The buffer grows by the shortfall so the decoder has room for len bytes. When it cannot
    // grow, all input is reported consumed and nothing is scanned.
    if (space < len) {
        size_t need = len - space;
        int rc = need > 0x7FFFFFFFu ? -12 : scan_increase_buf(ctx, uint32_t(need));
        if (rc != 0) {
            SAP_TRACE("[%d:%d]:scan_increase_buf(%d) failed: %d\n", ctx->kind, ctx->depth, int(need), rc);
            return len;
        }
        SAP_TRACE("[%d:%d]:scan_increase_buf(%d) done: %ld/%d\n", ctx->kind, ctx->depth, int(need),
                  long(ctx->limit - ctx->wpos), int(ctx->size));
    }
    size_t produced = 0;
    size_t used = decoder(ctx, in, len, &produced, in_enc, flags);
    if (produced == 0) return used;
    // The decoder advanced wpos, so the new output is the produced bytes just before it.
    const uint8_t *out = ctx->wpos - produced;
    ctx->total += produced;

    scan_ctx *parent = ctx->parent;
    // With the capture bit set, output is appended to the parent's capture while the total stays
    // within SCAN_CAPTURE_MAX. Output that would cross that limit, or whose realloc fails, is not
    // captured.
    if ((ctx->mask & SCAN_MASK_CAPTURE) && parent && parent->capture_len + produced <= SCAN_CAPTURE_MAX) {
        auto *cap = static_cast<uint8_t *>(std::realloc(parent->capture, parent->capture_len + produced));
        if (cap) {
            std::memcpy(cap + parent->capture_len, out, produced);
            parent->capture = cap;
            parent->capture_len += uint32_t(produced);
        }
    }

    // Sniffing looks at everything buffered so far. While it is undecided, nothing is scanned and
    // the data waits for the next call.
    if (state_enc == -1 && ctx->encoding == -1) {
        ctx->encoding = sniff_encoding(ctx->data, size_t(ctx->wpos - ctx->data), 0);
        if (ctx->encoding == -1) return used;
        // A UTF-16 guess forks a sniffed sub-stream, first fed with all buffered data, that scans
        // a copy in that encoding. This context itself goes on being scanned as bytes.
        if (ctx->encoding > 0) {
            const int enc = ctx->encoding;
            scan_stream *s = scan_new_stream(ctx, 0, pre_scan_copy, cb);
            if (s) {
                s->ctx->kind = SCAN_KIND_SNIFFED;
                SAP_TRACE("[%d:%d]:Forked sniffed encoding stream - ctx(%d,%d) @%jd/%jd\n", ctx->kind, ctx->depth,
                          s->ctx->kind, s->ctx->depth, intmax_t(ctx->total), intmax_t(ctx->total));
                scan_link_stream(ctx, s);
                scan_next_buf(s->ctx, pre_scan_copy, cb, ctx->data, size_t(ctx->wpos - ctx->data), enc, enc, 0,
                              found);
            }
        }
    } else if (ctx->encoding > 0) {
        // Later output is forwarded to the first sniffed sub-stream in the list.
        for (scan_stream *s = ctx->streams; s; s = s->next)
            if (s->ctx->kind == SCAN_KIND_SNIFFED) {
                scan_next_buf(s->ctx, pre_scan_copy, cb, out, produced, ctx->encoding, ctx->encoding, 0, found);
                break;
            }
    }
    // A detection already made in the sniffed stream reports all input consumed without scanning
    // this context.
    if (*found > 0) return len;
    *found = scan_buf(ctx, cb, state_enc == -1 ? 0 : state_enc);
    // A detection reports all input consumed; otherwise the decoder's count is returned.
    return *found > 0 ? len : used;
}

int sniff_encoding(const uint8_t *b, size_t len, int final)
{
    // Counts zero bytes at even and odd offsets in at most the first 128 bytes. Example: 128 bytes
    // of ASCII in UTF-16LE give odd 64 and even 0. pairs is 64 and 2 x 64 > 64, so the result is
    // 1.
    const size_t n = std::min<size_t>(len, 128);
    unsigned even = 0, odd = 0;
    for (size_t i = 0; i < n; ++i) {
        if (b[i] == 0) (i % 2 == 0 ? even : odd)++;
        // No zero among the first eight bytes settles encoding 0 at once; more than three zeros at
        // both parities also gives 0.
        if (i == 7 && even == 0 && odd == 0) return 0;
        if (even > 3 && odd > 3) return 0;
    }
    // Under 128 bytes and not final, the answer waits for more data.
    if (len < 128 && !final) return -1;
    const size_t pairs = n / 2;
    // Zeros at odd offsets in over half the pairs, with few at even ones, mean the low byte comes
    // first (1). The mirror case means 2.
    if (2 * odd > pairs && even <= 3) return 1;
    if (2 * even > pairs && odd < 4) return 2;
    return 0;
}

size_t scan_read_some(const XQIOPlugIn *io, uint8_t *buf, size_t want, bool *at_end)
{
    size_t got = 0;
    *at_end = false;
    // Loops because one cf_Read may return fewer bytes than asked; each request is capped at
    // 0x7FFFFFFF.
    while (got < want) {
        uint32_t ask = uint32_t(std::min<size_t>(want - got, 0x7FFFFFFF)), n = 0;
        int rc = io->cf_Read(io->handle, buf + got, ask, &n);
        if (rc != 0) {
            TARN_LOG(3, "ioplugin->cf_Read() failed: %d\n", rc);
            return got;
        }
        if (n > ask) {
            TARN_LOG(3, "ioplugin->cf_Read(%u) = %u: more than asked, input ends\n", ask, n);
            return got;
        }
        // Only a zero-byte read counts as a clean end. Failures and over-long replies return what
        // was read with at_end false.
        if (n == 0) {
            *at_end = true;
            return got;
        }
        got += n;
    }
    return got;
}

int sapscan_get_encoding(const XQIOPlugIn *io, int *encoding)
{
    *encoding = 0;
    uint8_t head[128];
    uint32_t pos = 0;
    bool at_end = false;
    int rc = io->cf_Seek(io->handle, 0, &pos, 0);
    // Returns 0 with encoding 0 when the start cannot be reached or nothing is read.
    if (rc != 0 || pos != 0) return 0;
    const size_t got = scan_read_some(io, head, sizeof(head), &at_end);
    if (got == 0) return 0;
    // A UTF-8 byte-order mark means 0. FF FE returns and stores 1, FE FF returns and stores 2.
    // Without a mark, sniff_encoding decides with final set, so it never yields -1.
    if (got >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) return 0;
    if (got >= 2 && head[0] == 0xFF && head[1] == 0xFE) return *encoding = 1;
    if (got >= 2 && head[0] == 0xFE && head[1] == 0xFF) return *encoding = 2;
    *encoding = sniff_encoding(head, got, 1);
    return 0;
}

// ---- entry points ---------------------------------------------------------------

int sapscan_scan_gifar(const XQIOPlugIn *io, const char *label, uint32_t limit, int encoding)
{
    return scan_file(io, label, limit, encoding, scan_gifar);
}

int sapscan_scan_gifar_jar(const XQIOPlugIn *io, const char *label, int flag)
{
    // Limit 6 sizes the buffer for six bytes, and reading stops after them.
    return scan_file(io, label, 6, flag, scan_gifar_jar);
}

int sapscan_scan_pdf(const XQIOPlugIn *io, const char *label, uint32_t limit, int encoding)
{
    return scan_file(io, label, limit, encoding, scan_pdf_data);
}

// ---- pre-scan decoders ----------------------------------------------------------

size_t pre_scan_copy(scan_ctx *ctx, const uint8_t *in, size_t len, size_t *produced, int enc, int flags)
{
    (void)flags;
    // Copies only what fits in whole units; the rest stays unconsumed for the caller.
    size_t n = std::min(len, free_space(ctx, enc));
    if (n) std::memcpy(ctx->wpos, in, n);
    ctx->wpos += n;
    *produced = n;
    return n;
}

size_t pre_scan_url_decode(scan_ctx *ctx, const uint8_t *in, size_t len, size_t *produced, int enc, int flags)
{
    // out holds the room on entry and the bytes written on return.
    size_t out = size_t(ctx->limit - ctx->wpos);
    size_t used = bt_url_decode(in, len, ctx->wpos, &out, enc);
    LOG_DECODE("bt_url_decode", ctx, enc, flags, used, len, out, ctx->wpos);
    ctx->wpos += out;
    *produced = out;
    return used;
}

size_t pre_scan_base64_decode(scan_ctx *ctx, const uint8_t *in, size_t len, size_t *produced, int enc, int flags)
{
    size_t out = size_t(ctx->limit - ctx->wpos);
    size_t used = bt_base64_decode(in, len, ctx->wpos, &out, enc, flags);
    SAP_TRACE("[%d:%d]:bt_base64_decode(%d,%x) = in[%d/%d][%d]{%.*s}\n", ctx->kind, ctx->depth, enc, flags,
              int(used), int(len), int(out), int(out), reinterpret_cast<const char *>(ctx->wpos));
    ctx->wpos += out;
    *produced = out;
    return used;
}

size_t pre_scan_utf7_decode(scan_ctx *ctx, const uint8_t *in, size_t len, size_t *produced, int enc, int flags)
{
    // The open-run bit of the mask carries a run across chunks. It goes in with the final flag and
    // is written back after the call.
    uint32_t state = uint32_t(flags & BT_DEC_FINAL) | ((ctx->mask & SCAN_MASK_UTF7_RUN) ? BT_UTF7_RUN_OPEN : 0);
    size_t out = free_space(ctx, enc);
    size_t used = bt_utf7_decode(in, len, ctx->wpos, &out, enc, &state);
    LOG_DECODE("bt_utf7_decode", ctx, enc, flags, used, len, out, ctx->wpos);
    if (state & BT_UTF7_RUN_OPEN)
        ctx->mask |= SCAN_MASK_UTF7_RUN;
    else
        ctx->mask &= ~SCAN_MASK_UTF7_RUN;
    ctx->wpos += out;
    *produced = out;
    return used;
}

// ---- unit helpers ------------------------------------------------------------------

size_t bt_char_find(const void *data, size_t len, int c, int enc)
{
    const auto *p = static_cast<const uint8_t *>(data);
    // Byte mode returns len as given when c is absent; the UTF-16 modes first round it down to
    // whole units.
    if (enc == BT_ENC_BYTES) {
        const void *hit = std::memchr(p, c, len);
        return hit ? size_t(static_cast<const uint8_t *>(hit) - p) : len;
    }
    len &= ~size_t(1);
    // lo picks the byte that holds the ASCII value: the first in encoding 1, the second in
    // encoding 2.
    const size_t lo = enc == BT_ENC_UTF16BE ? 1 : 0;
    for (size_t i = 0; i < len; i += 2)
        if (p[i + lo] == uint8_t(c) && p[i + 1 - lo] == 0) return i;
    return len;
}

uint8_t *scan_find_char_logged(scan_ctx *ctx, uint8_t *cursor, size_t n, int c, int enc, uint8_t **io_cursor)
{
    const size_t off = bt_char_find(cursor, n, c, enc);
    // When c is not found, the caller's cursor moves to the end so the searched units count as
    // consumed.
    if (off >= n) {
        SAP_TRACE("[%d:%d]:bt_char_find('%c',%d) = not found @%jd/%jd\n", ctx->kind, ctx->depth, c, enc,
                  scan_pos(ctx, cursor + n), intmax_t(ctx->total));
        *io_cursor = cursor + n;
        return nullptr;
    }
    SAP_TRACE("[%d:%d]:bt_char_find('%c',%d) = found @%jd/%jd\n", ctx->kind, ctx->depth, c, enc,
              scan_pos(ctx, cursor + off), intmax_t(ctx->total));
    return cursor + off;
}

int scan_unit_is(const uint8_t *p, int c, int enc)
{
    switch (enc) {
    case BT_ENC_BYTES: return p[0] == uint8_t(c);
    case BT_ENC_UTF16LE: return p[0] == uint8_t(c) && p[1] == 0;
    default: return p[0] == 0 && p[1] == uint8_t(c);
    }
}

int scan_unit_is_alpha(const uint8_t *p, int enc)
{
    uint8_t ch;
    switch (enc) {
    case BT_ENC_BYTES: ch = p[0]; break;
    case BT_ENC_UTF16LE:
        if (p[1] != 0) return 0;
        ch = p[0];
        break;
    default:
        if (p[0] != 0) return 0;
        ch = p[1];
        break;
    }
    // Setting 0x20 maps 'A'..'Z' onto 'a'..'z' and moves no other byte into that range.
    ch = uint8_t(ch | 0x20);
    return ch >= 'a' && ch <= 'z';
}

} // extern "C"
