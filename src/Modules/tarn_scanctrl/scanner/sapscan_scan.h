/*
 * Active-content scanner: the framework (contexts, sub-streams, reading a
 * file through the engine's I/O plug-in), the state-callback contract shared
 * by every state machine, the machines of the PDF, GIF and script entries,
 * the data-type re-classification, the global pattern sets, single patterns
 * and character-class tables the machines match against, and the start and
 * stop of the scanner.
 *
 * The tables are built once by sapscan_scan_init before the first scan and
 * released by sapscan_scan_fini after the last; scans only read them. All
 * other state of a scan lives in its context tree, so scans run in parallel.
 *
 * How a machine is driven:
 *  - scan_file feeds the root context; a machine feeds a child (its companion
 *    `child` or a forked sub-stream) with scan_next_buf, which decodes the
 *    input into the child's buffer and runs the child's callback over it.
 *  - Each call of a callback sees the unconsumed bytes (cursor .. cursor +
 *    avail) and, before them, up to SCAN_LOOKBEHIND bytes it already
 *    consumed (keep .. cursor). Returning 0 leaves the bytes from *io_cursor
 *    on for the next call, with more input behind them.
 *  - A result found in a sub-stream that is not reported at once goes into
 *    the context's `found`; at the end of input scan_file reports the first
 *    positive one of the root, then of each of the root's sub-streams.
 *  - Contexts that cannot be made (SCAN_MAX_CTX reached, memory) are simply
 *    absent: the machine that wanted one goes on without it.
 */
#ifndef SAPSCAN_SCAN_H
#define SAPSCAN_SCAN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "sapscan_bt.h"
#include "zenta.h"

#ifdef __cplusplus
extern "C" {
#endif

struct scan_ctx;
struct scan_stream;

/*
 * One step of a state machine, called on the buffered data of a scan context:
 *   ctx     the context being scanned
 *   keep    oldest byte still valid as look-behind
 *   cursor  first byte to look at
 *   avail   bytes from cursor to the end of the buffered data
 *   io_cursor  in: cursor; out: where the machine stopped
 *   user    encoding of the data (0, 1 or 2), or the caller's flag
 * Result: > 0 a detection code (scanning stops); 0 more input needed (*io_cursor
 * marks the first byte not consumed); < 0 call again at the new cursor.
 */
typedef int (*scan_state_cb)(struct scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                             uint8_t **io_cursor, int user);

/*
 * Mask bits of a context that the framework owns; every other bit belongs to
 * the state machine that runs in the context.
 */
#define SCAN_MASK_UTF7_RUN   (1ull << 34) /* UTF-7 run open (pre_scan_utf7_decode) */
#define SCAN_MASK_INHERITED  ((1ull << 35) | (1ull << 37)) /* copied into every child */
#define SCAN_MASK_DONE       (1ull << 56) /* finished or stuck: its feeder stops feeding it */
#define SCAN_MASK_EOF        (1ull << 57) /* end of input reached */
#define SCAN_MASK_CAPTURE    (1ull << 59) /* copy decoded bytes into the parent's capture */
#define SCAN_MASK_XSLT_DONE  (1ull << 60) /* XSLT output already matched */

enum {
    SCAN_LOOKBEHIND = 64,     /* bytes before the data start kept across refills */
    SCAN_MAX_CTX = 64,        /* contexts in one tree, the root included */
    SCAN_CAPTURE_MAX = 4095,  /* bytes of a capture buffer */
    SCAN_STREAM_BUF = 128,    /* buffer of a sub-stream or companion */
    SCAN_KIND_ROOT = 0,
    SCAN_KIND_SNIFFED = 1,    /* UTF-16 view of a stream whose encoding was sniffed */
};

/*
 * One stream being scanned. The tree of a scan: the root (made by scan_file),
 * each context's companion (`child`, one at a time, made by the machine that
 * feeds it) and its list of forked sub-streams (`streams`). A tree holds at
 * most SCAN_MAX_CTX contexts; scan_new_ctx refuses the next one, and the
 * machine that asked goes on without it. Freeing a context frees its
 * companion and sub-streams with it.
 *
 * Buffer layout (one allocation of `size` bytes):
 *   buf ........ data ............................ limit
 *   | look-behind |  consumed | unconsumed | free |
 *                 keep <= cursor      wpos
 * `keep` may lie inside the look-behind (up to SCAN_LOOKBEHIND bytes before
 * `data`): bytes a machine already consumed but may still look back at.
 */
struct scan_ctx {
    uint64_t mask;
    uint32_t state;        /* current state of the state machine; 0 at creation */
    uint32_t value;        /* state word: a value being decoded across chunks */
    uint32_t pcdata_tag;   /* state word: raw-text element awaited by the markup machine */
    int32_t ignored_tag;   /* signed state word; also copied into plain children */
    /* Results a machine records for the end-of-input evaluation (scan_file
     * reports the first positive one of the root, then of each sub-stream). */
    int32_t found[2];
    int32_t encoding;      /* sniffed encoding of the fed data: -1 unknown, 0, 1, 2 */
    uint8_t depth;         /* 0 for the root */
    uint8_t kind;          /* SCAN_KIND_ROOT, SCAN_KIND_SNIFFED or a machine's own kind */
    uint16_t count;        /* root only: live contexts of the tree, the root included */
    uint64_t total;        /* bytes delivered into the context so far */
    uint32_t size;         /* of the allocation */
    uint8_t *buf;          /* the allocation */
    uint8_t *data;         /* buf + SCAN_LOOKBEHIND */
    uint8_t *limit;        /* buf + size */
    uint8_t *keep;         /* oldest byte still valid as look-behind */
    uint8_t *wpos;         /* end of the buffered data */
    struct scan_ctx *root;
    struct scan_ctx *parent;
    struct scan_ctx *child;      /* companion */
    struct scan_stream *streams; /* forked sub-streams, newest first */
    uint8_t *capture;            /* filled by children with SCAN_MASK_CAPTURE */
    uint32_t capture_len;
    const char *label;           /* root only: the caller's label (the file's path) */
    /* Fork bits of the markup machine set although no side stream of that
     * kind could be made: the machine takes its non-forking path, and the bit
     * is cleared where the construct it was asked for ends. */
    uint64_t orphan;
    /* Markup machine: stream position + 1 of the first byte of the tag,
     * attribute name or attribute value being read (0: none known), and the
     * value bits of the mask as they were where the value began. A lenient
     * side stream forked inside the construct reads it again from there, so
     * that where the reads were cut does not change what it sees. */
    uint64_t construct_at;
    uint64_t value_mask;
};

/*
 * Pre-scan decoder: decodes `in` (encoding `enc`) into ctx's buffer at its
 * write position, never past its limit; advances the write position, stores
 * the produced count and returns the input bytes consumed. Flags: 1 final,
 * 2 drop TAB, CR and LF.
 */
typedef size_t (*scan_decoder)(struct scan_ctx *ctx, const uint8_t *in, size_t len, size_t *produced, int enc,
                               int flags);

/* A forked sub-stream, linked into its parent's `streams`. */
struct scan_stream {
    struct scan_ctx *ctx;
    scan_decoder decoder;
    scan_state_cb cb;
    struct scan_stream *prev;
    struct scan_stream *next;
    uint32_t backlog;      /* bytes behind the parent's cursor where its next input starts */
};

/*
 * Callback results below 0 all mean "call again at the new cursor"; the
 * framework treats every one of them alike, so a machine may use values
 * below -1 as requests to whoever drives it (fork requests: a markup step
 * that wraps another machine forks a side stream on its -2 to -11, links it
 * with scan_link_stream and returns the code, so that the framework calls
 * again). A callback that returns below 0 without moving the cursor or
 * changing `state` or `mask` is stuck: the context gets SCAN_MASK_DONE,
 * keeps its buffer, and scan_buf does not call its callback again (scan_file
 * reads on while there is room, then ends the input).
 */

/* Largest read of one cf_Read call of scan_file (module option
 * "debug_read_unit"; values below 1 leave reads uncapped). */
extern int sctrl_debug_read_unit;

/* ---- entry points (results: > 0 detection code, else nothing found) ------ */

/* Markup (HTML, XHTML, XML, SVG) in encoding 0, 1 or 2; the text entry and the
 * binary entry read the same way. */
int sapscan_scan_text(const XQIOPlugIn *io, const char *label, uint32_t limit, int encoding);
int sapscan_scan_bin(const XQIOPlugIn *io, const char *label, uint32_t limit, int encoding);

int sapscan_scan_gifar(const XQIOPlugIn *io, const char *label, uint32_t limit, int encoding);
int sapscan_scan_gifar_jar(const XQIOPlugIn *io, const char *label, int flag);
int sapscan_scan_pdf(const XQIOPlugIn *io, const char *label, uint32_t limit, int encoding);
/* Returns the byte-order-mark encoding (0 when none) and stores the best
 * guess of the file's encoding. */
int sapscan_get_encoding(const XQIOPlugIn *io, int *encoding);
/* Re-classifies the engine's data-type pair (type, sub-type) of a text-like
 * file; extension without its dot, or none. Returns 0. */
int sapscan_check_dtype(const XQIOPlugIn *io, const char *extension, int *type, int *subtype);

/* ---- framework ------------------------------------------------------------ */

/* Reads the file from its start in buffers of the root context and runs cb
 * over them; limit 0 reads the whole file. */
int scan_file(const XQIOPlugIn *io, const char *label, uint32_t limit, int user, scan_state_cb cb);
struct scan_ctx *scan_new_ctx(struct scan_ctx *parent, uint32_t size, int inherit);
/* A new context under parent that is a copy of src as it stands: state,
 * buffered data, capture, companion and sub-streams; none when the tree has
 * no room for all of it. */
struct scan_ctx *scan_copy_ctx(struct scan_ctx *parent, const struct scan_ctx *src);
/* Not linked: the caller puts it at the head of parent->streams. */
struct scan_stream *scan_new_stream(struct scan_ctx *parent, int inherit, scan_decoder decoder, scan_state_cb cb);
/* Free a context (with its companion and sub-streams) or a stream. Neither
 * unlinks: take a stream out of its list first, and clear a parent's
 * `child` when freeing a companion. */
void scan_free_ctx(struct scan_ctx *ctx);
void scan_free_stream(struct scan_stream *stream);
/* Puts the stream at the head of ctx's list / takes it out of the list. */
void scan_link_stream(struct scan_ctx *ctx, struct scan_stream *stream);
void scan_unlink_stream(struct scan_ctx *ctx, struct scan_stream *stream);
/* Decodes input into ctx and runs cb over it (state_enc -1: sniff the
 * encoding first). Returns the input bytes consumed; *found receives the
 * callback's last result. */
size_t scan_next_buf(struct scan_ctx *ctx, scan_decoder decoder, scan_state_cb cb, const uint8_t *in, size_t len,
                     int in_enc, int state_enc, int flags, int *found);
int scan_buf(struct scan_ctx *ctx, scan_state_cb cb, int user);
int scan_increase_buf(struct scan_ctx *ctx, uint32_t extra);
/* Reads up to `want` bytes at the current position, over as many cf_Read
 * calls as it takes. A failed read, or one that reports more bytes than it
 * was asked for, ends the input (logged). Returns the bytes read; *at_end
 * tells whether the resource ended cleanly. */
size_t scan_read_some(const XQIOPlugIn *io, uint8_t *buf, size_t want, bool *at_end);
/* 0, 1 or 2; -1 when undecided and not final. */
int sniff_encoding(const uint8_t *bytes, size_t len, int final);

size_t pre_scan_copy(struct scan_ctx *ctx, const uint8_t *in, size_t len, size_t *produced, int enc, int flags);
size_t pre_scan_url_decode(struct scan_ctx *ctx, const uint8_t *in, size_t len, size_t *produced, int enc,
                           int flags);
size_t pre_scan_base64_decode(struct scan_ctx *ctx, const uint8_t *in, size_t len, size_t *produced, int enc,
                              int flags);
size_t pre_scan_utf7_decode(struct scan_ctx *ctx, const uint8_t *in, size_t len, size_t *produced, int enc,
                            int flags);
/* The input without its NUL units. */
size_t pre_scan_strip_nul(struct scan_ctx *ctx, const uint8_t *in, size_t len, size_t *produced, int enc,
                          int flags);
/* Character references decoded; a numeric reference of any length is read
 * across chunks (mask bits 32 hex / 33 decimal open, value in `value`). */
size_t pre_scan_html_decode(struct scan_ctx *ctx, const uint8_t *in, size_t len, size_t *produced, int enc,
                            int flags);
/* As pre_scan_html_decode, then CSS comments removed (mask bits 48 to 52
 * carry a pending slash or star, an open comment and open strings). */
size_t pre_scan_css(struct scan_ctx *ctx, const uint8_t *in, size_t len, size_t *produced, int enc, int flags);

/* ---- unit helpers shared by the machines ---------------------------------- */

/* Offset of the first unit that is the ASCII character c (in encodings 1
 * and 2 at a unit boundary with a zero other byte); len (rounded down to
 * whole units) when none. */
size_t bt_char_find(const void *data, size_t len, int c, int enc);
/* Whether the whole unit at p is the ASCII character c / an ASCII letter
 * (in encoding 1 the second byte must be 0, in encoding 2 the first). */
int scan_unit_is(const uint8_t *p, int c, int enc);
int scan_unit_is_alpha(const uint8_t *p, int enc);

/* Bytes of the whole units among avail (odd lengths lose their last byte in
 * encodings 1 and 2; a negative avail is 0). */
static inline size_t scan_whole_units(int32_t avail, int enc)
{
    size_t n = avail > 0 ? (size_t)avail : 0;
    return enc != 0 ? n & ~(size_t)1 : n;
}
/* Position of p in the context's stream, for the "@%jd/%jd" of the logs. */
static inline intmax_t scan_pos(const struct scan_ctx *ctx, const uint8_t *p)
{
    return (intmax_t)ctx->total - (intmax_t)(ctx->wpos - p);
}
/* bt_char_find with the machines' log line ("bt_char_find('c',enc) = found"
 * or "= not found", level 5); on none it moves *io_cursor to the end of the
 * whole units and returns null. */
uint8_t *scan_find_char_logged(struct scan_ctx *ctx, uint8_t *cursor, size_t n, int c, int enc,
                               uint8_t **io_cursor);

/* ---- state machines -------------------------------------------------------- */

/* PDF: 1 when a /JS key is followed by a script value. */
int scan_pdf_data(struct scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail, uint8_t **io_cursor,
                  int user);
/* GIF: 1 when a ZIP local-file-header signature occurs. */
int scan_gifar(struct scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail, uint8_t **io_cursor, int user);
/* Plain text: 64 JavaScript (var and a function definition), 128 VBScript
 * (dim and a block end). */
int scan_js_buf_for_active_content(struct scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                                   uint8_t **io_cursor, int user);
/* Probes of the data-type check: 0x200 for a SWIFT block message / MT940. */
int scan_swift_buf(struct scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail, uint8_t **io_cursor,
                   int user);
int scan_text_buf_for_swift_mt940(struct scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                                  uint8_t **io_cursor, int user);
/* 0 when the file is not text, else 1 ORed with the tag ids found (and 8
 * for the closing-tag rule, 128 for delimited text). */
int check_text_file(const XQIOPlugIn *io, uint32_t head, int enc, int sniffed, int *lines);
int match_tags(int text_seen, const uint8_t *buf, size_t pos, size_t end, int enc);

/* Pattern sets: two byte-only, case-sensitive ones; fourteen per encoding
 * (index 0 bytes, 1 UTF-16LE, 2 UTF-16BE), case-insensitive. */
extern bt_gstrs bt_gstrs_file_type_tags;
extern bt_gstrs bt_gstrs_pdf_js;
extern bt_gstrs bt_gstrs_html_script_tags[3];
extern bt_gstrs bt_gstrs_html_xsl_script_tags[3];
extern bt_gstrs bt_gstrs_html_event_tags[3];
extern bt_gstrs bt_gstrs_html_attr_tags[3];
extern bt_gstrs bt_gstrs_html_pcdata_end_tags[3];
extern bt_gstrs bt_gstrs_html_file_tags[3];
extern bt_gstrs bt_gstrs_html_file_leading_tags[3];
extern bt_gstrs bt_gstrs_vbs_tags[3];
extern bt_gstrs bt_gstrs_uri_scheme_tags[3];
extern bt_gstrs bt_gstrs_uri_charset_tags[3];
extern bt_gstrs bt_gstrs_asp_tags[3];
extern bt_gstrs bt_gstrs_css_tags[3];
extern bt_gstrs bt_gstrs_swift_tags[3];
extern bt_gstrs bt_gstrs_swift_mt940_tags[3];

/* The static rows the sets are built from. */
extern const bt_gstrs_row utf8_file_type_tags[9];
extern const bt_gstrs_row utf8_pdf_js[6];
extern const bt_gstrs_row utf8_html_script_tags[26];
extern const bt_gstrs_row utf8_html_xsl_script_tags[6];
extern const bt_gstrs_row utf8_html_event_tags[189];
extern const bt_gstrs_row utf8_html_attr_tags[22];
extern const bt_gstrs_row utf8_html_pcdata_end_tags[8];
extern const bt_gstrs_row utf8_html_file_tags[14];
extern const bt_gstrs_row utf8_html_file_leading_tags[34];
extern const bt_gstrs_row utf8_vbs_tags[2];
extern const bt_gstrs_row utf8_uri_scheme_tags[5];
extern const bt_gstrs_row utf8_uri_charset_tags[4];
extern const bt_gstrs_row utf8_asp_tags[3];
extern const bt_gstrs_row utf8_css_tags[2];
extern const bt_gstrs_row utf8_swift_tags[5];
extern const bt_gstrs_row utf8_swift_mt940_tags[9];

/* Single patterns: four byte-only, case-sensitive; seventeen per encoding. */
extern bt_str bt_str_pkzip;
extern bt_str bt_str_pdf_script;
extern bt_str bt_str_gif_89;
extern bt_str bt_str_gif_87;
extern bt_str bt_str_html_comment_end[3];
extern bt_str bt_str_html_comment_excl_end[3];
extern bt_str bt_str_html_style_end[3];
extern bt_str bt_str_html_cond_reveal_end[3];
extern bt_str bt_str_html_cdata_start[3];
extern bt_str bt_str_html_cdata_end[3];
extern bt_str bt_str_uri_charset[3];
extern bt_str bt_str_uri_base64[3];
extern bt_str bt_str_meta_content_url[3];
extern bt_str bt_str_meta_content_charset[3];
extern bt_str bt_str_meta_content_utf7[3];
extern bt_str bt_str_js_var[3];
extern bt_str bt_str_js_function[3];
extern bt_str bt_str_vbs_dim[3];
extern bt_str bt_str_vbs_end[3];
extern bt_str bt_str_asp_rem[3];
extern bt_str bt_str_asp_comment[3];
extern bt_str bt_str_asp_comment_end[3];
extern bt_str bt_str_asp_php[3];

/* Character-class tables. */
extern bt_chars bt_chars_html_chars;
extern bt_chars bt_chars_uri_chars;
extern bt_chars bt_chars_meta_content_chars;
extern bt_chars bt_chars_js_chars;
extern bt_chars bt_chars_asp_chars;
extern bt_chars bt_chars_css_chars;
extern bt_chars bt_chars_pdf_chars;
extern bt_chars bt_chars_swift_chars;

/* Markup machines. The stream step runs the HTML machine, feeds the side
 * streams and forks the side stream the HTML machine asks for (-2 to -11);
 * the text callback forwards to it. */
int scan_text_buf_for_active_content(struct scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                                     uint8_t **io_cursor, int user);
int scan_bin_buf_for_active_content(struct scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                                    uint8_t **io_cursor, int user);
/* HTML: 1 script, 2 applet, 3 object, 4 embed, 10 event handler, or the code
 * of a machine it feeds; -2 to -11 ask the stream step for a side stream. */
int scan_html_buf_for_active_content(struct scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                                     uint8_t **io_cursor, int user);
/* URI: 21 javascript:, 22 vbscript:, 20 http(s):// with mask bit 47; data:
 * content is scanned as HTML in the companion. */
int scan_uri_buf_for_active_content(struct scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                                    uint8_t **io_cursor, int user);
/* Style sheet: 42 expression(, url( values go to the URI machine. */
int scan_css_buf_for_active_content(struct scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                                    uint8_t **io_cursor, int user);
/* XSL element (state 1) and attribute (state 2) names, meta charset (3). */
int scan_attr_value_buf_for_active_content(struct scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                                           uint8_t **io_cursor, int user);
/* Meta content value: 21 for a javascript: URI; sets the parent's bit 19 for
 * charset=utf-7. */
int scan_meta_content_buf_for_active_content(struct scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                                             uint8_t **io_cursor, int user);
/* Server script: 6 for <?php, 5 for a <% block closed in script state. */
int scan_asp_buf_for_active_content(struct scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                                    uint8_t **io_cursor, int user);

/* Output hooks of an XSL transformation of a scanned document: the output is
 * scanned as HTML in `ctx`; mask bit 60 marks a match. */
struct scan_xslt_hook {
    struct scan_ctx *ctx;
    int encoding;
};
int scan_html_xslt_result(const void *out, size_t len, void *hook);
int scan_html_xslt_result_final(void *hook);

/* Builds every table (a table that fails does not stop the others). */
void sapscan_scan_init(void);
/* Releases every table. */
void sapscan_scan_fini(void);

/* State callback of the GIF/JAR signature check: 1 when "GIF87a" or
 * "GIF89a" starts at the cursor, 0 when that cannot be told yet, else it
 * moves on one unit (two bytes when user is not 0) and returns -1. */
int scan_gifar_jar(struct scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                   uint8_t **io_cursor, int user);

/* XSL transformation hooks. No transformer is built in: init and transform do
 * nothing and return 0 (so no output piece is ever reported), and fini
 * returns its argument. */
typedef int (*xslt_output_cb)(const void *out, size_t len, void *user);
int xslt_init(void);
int xslt_transform(const void *doc, size_t doc_len, const char *base_uri, xslt_output_cb out_cb, void *user);
int xslt_fini(int rc);

/* The step trace (log level 5, off at the daemon's default level) of one
 * scan writes at most SAPSCAN_TRACE_BUDGET bytes of log text; then one line
 * says it was cut and the scan goes on untraced, so that a large script
 * cannot rotate away the log's history nor slow its scan by its trace. The
 * budget holds between sapscan_trace_begin and sapscan_trace_end on the
 * scanning thread (scans are synchronous there); trace lines outside them
 * are not bounded. */
#define SAPSCAN_TRACE_BUDGET (256u * 1024u)
void sapscan_trace(const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define SAP_TRACE(fmt, ...)                                                          \
    do {                                                                             \
        if (__atomic_load_n(&tarn_log_mask, __ATOMIC_RELAXED) & (1 << 5))            \
            sapscan_trace(__FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__);         \
    } while (0)

/* Opens a bounded trace for one scan of label (nested calls keep the outer
 * one) and returns what sapscan_trace_end needs to close it. */
int sapscan_trace_begin(const char *label);
void sapscan_trace_end(int opened);

#ifdef __cplusplus
}

/* A bounded trace for the scope of one scan. */
class SapscanTraceScope {
public:
    explicit SapscanTraceScope(const char *label) : opened_(sapscan_trace_begin(label)) {}
    ~SapscanTraceScope() { sapscan_trace_end(opened_); }
    SapscanTraceScope(const SapscanTraceScope &) = delete;
    SapscanTraceScope &operator=(const SapscanTraceScope &) = delete;

private:
    int opened_;
};
#endif

#endif
