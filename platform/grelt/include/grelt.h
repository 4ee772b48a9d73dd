/* Wildcard matcher (stand-in of the outside libgrelt).
 *
 * match_wildcard_utf8(pattern, text): non-zero when the UTF-8 text matches
 * the pattern. '*' matches any run of characters (separators included), '?'
 * one character (not one byte); letters match ignoring case; a backslash is an
 * ordinary character. Invalid UTF-8 in either argument, or a null argument,
 * never matches. */
#ifndef GRELT_H
#define GRELT_H

#ifdef __cplusplus
extern "C" {
#endif

int match_wildcard_utf8(const char *pattern, const char *text);

#ifdef __cplusplus
}
#endif

#endif
