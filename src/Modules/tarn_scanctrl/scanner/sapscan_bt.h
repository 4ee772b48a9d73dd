/*
 * Text toolkit of the active-content scanner.
 *
 * Every function works on caller-owned memory, keeps no state (apart from the
 * decoding tables built by bt_decode_init) and takes the text encoding
 * explicitly:
 *   0  bytes (UTF-8 where a character needs several bytes)
 *   1  UTF-16 little-endian
 *   2  UTF-16 big-endian
 * In encodings 1 and 2 a unit is two bytes and every byte length is first
 * lowered to an even number. Units are read and written in the byte order of
 * the encoding, never in host order. All lengths, offsets and results are in
 * bytes.
 */
#ifndef SAPSCAN_BT_H
#define SAPSCAN_BT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    BT_ENC_BYTES = 0,
    BT_ENC_UTF16LE = 1,
    BT_ENC_UTF16BE = 2,
};

/* ---- code points ------------------------------------------------------- */

/* Reads one code point; returns the bytes it used (0, with *cp 0, when no
 * whole unit is left). Invalid UTF-8 bytes read as U+DC80..U+DCFF, one byte
 * each; unpaired UTF-16 surrogates read as themselves. */
size_t bt_get_value(const void *data, size_t len, uint32_t *cp, int enc);
/* Writes one code point (from 0x110000 up: U+10FFFF); returns the bytes
 * written, 0 when it does not fit. */
size_t bt_put_value(void *dst, size_t space, uint32_t cp, int enc);
/* Writes each source code point as one destination unit holding its low 8
 * (encoding 0) or 16 bits. Returns the source bytes consumed; *dst_len goes
 * in as the capacity and comes out as the bytes written. Meant to widen ASCII
 * patterns, not to transcode. */
size_t bt_convert(const void *src, size_t src_len, int src_enc,
                  void *dst, size_t *dst_len, int dst_enc);

/* ---- numbers ----------------------------------------------------------- */

/* Read at most `count` digits from `s` (stopping at the first other
 * character); `end`, when given, receives where reading stopped. Values wrap. */
uint32_t bt_dec32(const char *s, size_t count, const char **end);
uint64_t bt_dec64(const char *s, size_t count, const char **end);
uint64_t bt_dec(const char *s, size_t count, const char **end);   /* 32-bit below 10 digits */
uint32_t bt_hex32(const char *s, size_t count, const char **end);
uint64_t bt_hex64(const char *s, size_t count, const char **end);
uint64_t bt_hex(const char *s, size_t count, const char **end);   /* 32-bit below 9 digits */

/* Reads units of `enc` while they are digits of the base (value * base +
 * digit, starting from *value); returns the bytes read. */
size_t bt_decode_number(const void *data, size_t len, uint32_t *value, int enc, int hex);
size_t bt_decode_hex(const void *data, size_t len, uint32_t *value, int enc);
size_t bt_decode_dec(const void *data, size_t len, uint32_t *value, int enc);

/* ---- character classes ------------------------------------------------- */

/* 256 class-bit sets, one per byte value. In encodings 1 and 2 a unit is in a
 * class only when its high byte is 0 and its low byte's entry has the bit. */
typedef uint16_t bt_chars[256];

void bt_chars_init(uint16_t *table);
void bt_chars_add(uint16_t *table, const void *chars, size_t count, uint16_t bits);
/* Offset of the first character with any of `bits`; len when none; 0 for empty data. */
size_t bt_chars_find(const uint16_t *table, uint16_t bits, const void *data, size_t len, int enc);
/* Bytes of the leading run of characters with any of `bits`. */
size_t bt_chars_skip(const uint16_t *table, uint16_t bits, const void *data, size_t len, int enc);
/* len minus the position of the last character with any of `bits` (a
 * character before the data, offset -1 or -2, when none). */
size_t bt_chars_rfind(const uint16_t *table, uint16_t bits, const void *data, size_t len, int enc);
/* end minus the position of the nearest character before `end` with none of
 * `bits` (offset -1 or -2 when none). */
size_t bt_chars_rskip(const uint16_t *table, uint16_t bits, const void *data, size_t end, int enc);

/* ---- single patterns and pattern sets ----------------------------------- */

enum {
    BT_STR_SHORTEST = 0x2,   /* set: stop at the first complete match */
    BT_STR_OPTIMISTIC = 0x4, /* set: patterns longer than the data count as possible */
    BT_STR_NOCASE = 0x8,     /* ASCII letters compare case-insensitively */
    BT_STR_UTF16LE = 0x10,
    BT_STR_UTF16BE = 0x20,
};

typedef struct bt_str {
    uint8_t *mask;     /* 0x20 on each byte holding an ASCII letter; none when case-sensitive */
    uint8_t *pat;      /* pattern bytes in the pattern's encoding, letters lowered when folding */
    uint8_t len;       /* bytes */
    uint8_t run_end;   /* inside a set: last index of the run this pattern heads */
    uint16_t id;
} bt_str;

typedef struct bt_gstrs_row {
    const char *text;
    uint8_t len;       /* bytes of text */
    uint16_t id;
} bt_gstrs_row;

typedef struct bt_gstrs {
    uint32_t flags;
    uint8_t index[256];     /* 1 + first pattern of the run for the byte after the prefix */
    uint8_t prefix[32];
    uint8_t prefix_mask[32];
    uint32_t prefix_len;
    uint32_t max_len;
    uint32_t min_len;
    uint32_t count;
    bt_str *strs;           /* sorted */
} bt_gstrs;

/* 0; -12 out of memory; -22 text not widenable whole or longer than 255 bytes. */
int bt_str_init(bt_str *s, const char *text, size_t len, uint32_t flags);
void bt_str_fini(bt_str *s);
/* 0 with *matched 1: match; 0 with *matched 0: fewer bytes than the pattern;
 * 1: no match. */
int bt_str_match(const bt_str *s, const void *data, size_t avail, int *matched);
/* Offset of the first position not refused by bt_str_match, or len. */
size_t bt_str_search(const bt_str *s, const void *data, size_t len, int enc, int *matched);

/* 0; -22 no rows or more than 255; -1 a pattern could not be built. */
int bt_gstrs_init(bt_gstrs *set, const bt_gstrs_row *rows, size_t count, uint32_t flags);
void bt_gstrs_fini(bt_gstrs *set);
/* 0: matched, or may still match (then *out is none until final); 1: nothing
 * can match. *out is left untouched when the data is shorter than every
 * pattern. */
int bt_gstrs_match(const bt_gstrs *set, const void *data, size_t avail, int final,
                   const bt_str **out);

/* ---- decoders and encoders --------------------------------------------- */

enum {
    BT_DEC_FINAL = 0x1,
    BT_HTML_DROP_CRLF = 0x2,     /* bt_html_decode: drop TAB, CR and LF */
    BT_HTML_ENC_HEX = 0x4,       /* bt_html_encode: other characters as &#x..; */
    BT_HTML_ENC_DEC = 0x8,       /* bt_html_encode: other characters as &#..; */
    BT_B64_PERCENT_ENDS = 0x2,
    BT_B64_SPACE_ENDS = 0x4,
    BT_UTF7_RUN_OPEN = 0x2,      /* bt_utf7_decode state word */
    BT_UTF7_DIRECT = 16,         /* UTF-7 character classes */
    BT_UTF7_OPTIONAL = 32,
    BT_UTF7_OTHER = 8,
};

/* Builds (once) and releases the character-reference sets. */
int bt_decode_init(void);
void bt_decode_fini(void);

/* Each decoder/encoder returns the input bytes consumed; *out_len goes in as
 * the capacity and comes out as the bytes written. Input cut short inside an
 * escape is left unconsumed unless the call is final. */
size_t bt_html_decode(const void *in, size_t len, void *out, size_t *out_len, int enc, int flags);
int bt_html_decode_get_type(const void *data, size_t len, int enc);
size_t bt_html_encode(const void *in, size_t len, void *out, size_t *out_len, int enc, int flags);
size_t bt_base64_decode(const void *in, size_t len, void *out, size_t *out_len, int enc, int flags);
size_t bt_base64_encode(const void *in, size_t len, void *out, size_t *out_len, int wide);
size_t bt_url_decode(const void *in, size_t len, void *out, size_t *out_len, int enc);
size_t bt_utf7_decode(const void *in, size_t len, void *out, size_t *out_len, int enc, uint32_t *state);
size_t bt_utf7_encode(const void *in, size_t len, void *out, size_t *out_len, int enc, int flags);

/* UTF-7 class bits of a byte value (16 direct, 32 optionally direct, 8 other). */
uint16_t bt_utf7_class(uint8_t c);

#ifdef __cplusplus
}
#endif

#endif
