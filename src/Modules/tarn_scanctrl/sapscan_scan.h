/*
 * Active-content scanner: the state-callback contract shared by every state
 * machine, the global pattern sets, single patterns and character-class tables
 * they match against, and the start and stop of the scanner.
 *
 * The tables are built once by sapscan_scan_init before the first scan and
 * released by sapscan_scan_fini after the last; scans only read them.
 */
#ifndef SAPSCAN_SCAN_H
#define SAPSCAN_SCAN_H

#include <stddef.h>
#include <stdint.h>

#include "sapscan_bt.h"

#ifdef __cplusplus
extern "C" {
#endif

struct scan_ctx;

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
extern const bt_gstrs_row utf8_html_event_tags[130];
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

#ifdef __cplusplus
}
#endif

#endif
