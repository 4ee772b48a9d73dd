// Single patterns and pattern sets of the text toolkit. A match answers one
// of three ways: matched, cannot match, or cannot tell yet (the buffer ends
// inside a possible match).
#include "sapscan_bt.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

inline bool is_upper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
inline bool is_alpha(uint8_t c) { return is_upper(c) || (c >= 'a' && c <= 'z'); }

// Picks the stored encoding from the flags: UTF-16LE wins if both UTF-16 flags are set, and with
// neither the pattern stays raw bytes.
int enc_of(uint32_t flags)
{
    if (flags & BT_STR_UTF16LE) return BT_ENC_UTF16LE;
    if (flags & BT_STR_UTF16BE) return BT_ENC_UTF16BE;
    return BT_ENC_BYTES;
}

// Compares n bytes of data with the pattern, folding ASCII letters where the
// mask says so.
inline bool equal_folded(const uint8_t *data, const uint8_t *pat, const uint8_t *mask, size_t n)
{
    // A null mask means an exact compare. Otherwise the pattern already holds lower-case letters,
    // so setting bit 0x20 in the data is enough: 'Q' (0x51) becomes 0x71, equal to the stored 'q'.
    if (!mask) return std::memcmp(data, pat, n) == 0;
    for (size_t i = 0; i < n; ++i)
        if (uint8_t(data[i] | mask[i]) != pat[i]) return false;
    return true;
}

// Orders by bytes first, then by length, so a pattern sorts right before any longer pattern it
// starts: "ab" before "abc" before "b".
int compare_patterns(const bt_str &a, const bt_str &b)
{
    size_t n = std::min(a.len, b.len);
    int c = std::memcmp(a.pat, b.pat, n);
    if (c != 0) return c;
    return int(a.len) - int(b.len);
}

} // namespace

extern "C" {

int bt_str_init(bt_str *s, const char *text, size_t len, uint32_t flags)
{
    // Zeroing first means every failure leaves pat and mask null, which bt_str_fini frees
    // harmlessly and bt_str_match treats as never matching.
    std::memset(s, 0, sizeof(*s));
    int enc = enc_of(flags);
    size_t unit = enc == BT_ENC_BYTES ? 1 : 2;
    // Empty text is refused. The 255-byte limit is checked here only for raw bytes; for UTF-16 the
    // size of buf is passed to bt_convert instead.
    if (len == 0 || (unit == 1 && len > 255)) return -22;
    uint8_t buf[255];
    size_t out = len * unit;
    if (enc == BT_ENC_BYTES) {
        std::memcpy(buf, text, len);
    } else {
        size_t cap = sizeof(buf);
        size_t used = bt_convert(text, len, BT_ENC_BYTES, buf, &cap, enc);
        // The conversion must consume every input byte or the pattern fails with -22; out then
        // takes the byte count that bt_convert leaves in cap.
        if (used != len) return -22;
        out = cap;
    }
    uint8_t *pat = static_cast<uint8_t *>(std::malloc(out));
    if (!pat) return -12;
    std::memcpy(pat, buf, out);
    uint8_t *mask = nullptr;
    // Case folding keeps a mask as long as the pattern, with 0x20 at each letter and 0 elsewhere:
    // bytes "Ab1" are stored as "ab1" with mask {0x20, 0x20, 0}.
    if (flags & BT_STR_NOCASE) {
        mask = static_cast<uint8_t *>(std::calloc(out, 1));
        if (!mask) {
            std::free(pat);
            return -12;
        }
        // The letter is the low byte of a unit: first byte in little-endian,
        // second in big-endian; the high byte must then be 0.
        for (size_t i = 0; i < out; i += unit) {
            size_t lo = enc == BT_ENC_UTF16BE ? i + 1 : i;
            size_t hi = enc == BT_ENC_UTF16BE ? i : i + 1;
            // A UTF-16 unit whose high byte is set is not ASCII, so it is left unfolded and
            // compared exactly.
            if (unit == 2 && pat[hi] != 0) continue;
            if (is_alpha(pat[lo])) {
                mask[lo] = 0x20;
                pat[lo] = uint8_t(pat[lo] | 0x20);
            }
        }
    }
    s->pat = pat;
    s->mask = mask;
    s->len = uint8_t(out);
    return 0;
}

void bt_str_fini(bt_str *s)
{
    // Accepts null and leaves s zeroed, so finishing the same pattern twice only frees null
    // pointers.
    if (!s) return;
    std::free(s->pat);
    std::free(s->mask);
    std::memset(s, 0, sizeof(*s));
}

// Returns 1 when the data cannot match (or the pattern is empty), 0 with *matched 1 on a match,
// and 0 with *matched 0 when fewer than len bytes are available.
int bt_str_match(const bt_str *s, const void *data, size_t avail, int *matched)
{
    *matched = 0;
    if (!s->pat || s->len == 0) return 1;   // a pattern that failed to build matches nothing
    // Too short to decide, even when the bytes already present differ: pattern "abc" with 2 bytes
    // always answers "cannot tell yet".
    if (avail < s->len) return 0;
    if (equal_folded(static_cast<const uint8_t *>(data), s->pat, s->mask, s->len)) {
        *matched = 1;
        return 0;
    }
    return 1;
}

// Returns the offset of the first candidate, or len when there is none. A candidate cut off by the
// end of data also stops the search, with *matched 0: "abc" in "xxab" returns 2 with *matched 0.
size_t bt_str_search(const bt_str *s, const void *data, size_t len, int enc, int *matched)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    *matched = 0;
    size_t unit = enc == BT_ENC_BYTES ? 1 : 2;
    // An odd trailing byte is not a whole UTF-16 unit and is ignored.
    if (unit == 2) len &= ~size_t(1);
    if (len == 0 || s->len == 0) return len;
    // The character byte of the pattern's first unit and its folding bit.
    size_t lo = enc == BT_ENC_UTF16BE ? 1 : 0;
    uint8_t first = s->pat[lo];
    uint8_t fold = s->mask ? s->mask[lo] : 0;
    for (size_t i = 0; i + unit <= len; i += unit) {
        if (unit == 1) {
            if (!fold) {
                // Without folding, memchr jumps straight to the next copy of the first byte; if
                // the full compare then fails, the loop's own step moves past it.
                const void *hit = std::memchr(p + i, first, len - i);
                if (!hit) break;
                i = size_t(static_cast<const uint8_t *>(hit) - p);
            } else if (uint8_t(p[i] | fold) != first) {
                continue;
            }
        } else {
            uint8_t c = p[i + lo], hi = p[i + 1 - lo];
            // A UTF-16 candidate needs a zero high byte and a first character equal after folding.
            if (hi != 0 || uint8_t(c | fold) != first) continue;
        }
        if (bt_str_match(s, p + i, len - i, matched) == 0) return i;
    }
    *matched = 0;
    return len;
}

void bt_gstrs_fini(bt_gstrs *set)
{
    if (!set) return;
    if (set->strs) {
        // Patterns left zeroed by calloc when building stopped early hold null pointers, so
        // freeing them does nothing.
        for (uint32_t i = 0; i < set->count; ++i) bt_str_fini(&set->strs[i]);
        std::free(set->strs);
    }
    std::memset(set, 0, sizeof(*set));
}

int bt_gstrs_init(bt_gstrs *set, const bt_gstrs_row *rows, size_t count, uint32_t flags)
{
    std::memset(set, 0, sizeof(*set));
    // At most 255 patterns, because index stores a position plus one in a single byte.
    if (!rows || count == 0 || count > 255) return -22;
    set->flags = flags;
    set->strs = static_cast<bt_str *>(std::calloc(count, sizeof(bt_str)));
    if (!set->strs) return -1;
    set->count = uint32_t(count);
    set->min_len = 0xFFFFFFFFu;
    // Only case and encoding flags reach the patterns; OPTIMISTIC and SHORTEST stay in set->flags
    // for bt_gstrs_match.
    uint32_t str_flags = flags & (BT_STR_NOCASE | BT_STR_UTF16LE | BT_STR_UTF16BE);
    for (size_t i = 0; i < count; ++i) {
        if (bt_str_init(&set->strs[i], rows[i].text, rows[i].len, str_flags) != 0) {
            bt_gstrs_fini(set);
            return -1;
        }
        set->strs[i].id = rows[i].id;
        set->max_len = std::max<uint32_t>(set->max_len, set->strs[i].len);
        set->min_len = std::min<uint32_t>(set->min_len, set->strs[i].len);
    }
    // Sorting puts patterns that share the byte after the common prefix next to each other, which
    // the run index below relies on; each id moves with its pattern.
    std::sort(set->strs, set->strs + count,
              [](const bt_str &a, const bt_str &b) { return compare_patterns(a, b) < 0; });

    // Common prefix: never the whole of any pattern, so every pattern has a
    // byte at the prefix length to index by.
    const bt_str &first = set->strs[0];
    // The prefix is capped at 32 bytes. Example: "ab" and "abc" share two bytes, but "ab" caps it
    // at 1, so both are indexed by 'b' at position 1.
    uint32_t prefix = 32;
    for (size_t i = 0; i < count; ++i) {
        const bt_str &s = set->strs[i];
        uint32_t n = 0, lim = std::min<uint32_t>(s.len, first.len);
        while (n < lim && s.pat[n] == first.pat[n]) ++n;
        n = std::min<uint32_t>(n, uint32_t(s.len) - 1);
        prefix = std::min(prefix, n);
    }
    set->prefix_len = prefix;
    std::memcpy(set->prefix, first.pat, prefix);
    // The mask is taken from the first pattern; all patterns agree on these bytes and were folded
    // the same way, so it fits every one.
    if ((flags & BT_STR_NOCASE) && first.mask) std::memcpy(set->prefix_mask, first.mask, prefix);

    // index[b] holds 1 plus the position of the first pattern whose byte at the prefix length is b
    // (0 means none); that first pattern's run_end records the last position sharing the byte.
    for (size_t i = 0; i < count; ++i) {
        uint8_t b = set->strs[i].pat[prefix];
        if (set->index[b] == 0) {
            set->index[b] = uint8_t(i + 1);
            set->strs[i].run_end = uint8_t(i);
        } else {
            set->strs[set->index[b] - 1].run_end = uint8_t(i);
        }
    }
    if (flags & BT_STR_NOCASE)
        for (int c = 'A'; c <= 'Z'; ++c) set->index[c] = set->index[c + 0x20];
    return 0;
}

// Returns 1 when no pattern can match, 0 otherwise. *out names the match, is set to null when a
// longer pattern could still match a non-final input, and is left untouched when nothing matches,
// so callers set it to null first.
int bt_gstrs_match(const bt_gstrs *set, const void *data, size_t avail, int final, const bt_str **out)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (set->count == 0) return 1;
    if (avail < set->min_len) return 0;
    const uint8_t *pmask = (set->flags & BT_STR_NOCASE) ? set->prefix_mask : nullptr;
    if (!equal_folded(p, set->prefix, pmask, set->prefix_len)) return 1;
    // Every pattern is longer than the prefix and avail is at least min_len, so the byte at
    // prefix_len is always present.
    uint8_t head = set->index[p[set->prefix_len]];
    if (head == 0) return 1;
    bool any = false;
    const bt_str *strs = set->strs;
    // Later matches overwrite *out, so without SHORTEST the last matching pattern of the run wins,
    // which in sort order is the longest. With "ab" and "abc", a non-final "ab" gives 0 with *out
    // null; a final one gives *out = "ab".
    for (uint32_t i = uint32_t(head) - 1; i <= strs[head - 1].run_end; ++i) {
        const bt_str &s = strs[i];
        if (s.len > avail) {
            // OPTIMISTIC counts every pattern longer than the data as still possible, without
            // comparing and without clearing *out.
            if (set->flags & BT_STR_OPTIMISTIC) {
                any = true;
            } else if (equal_folded(p, s.pat, s.mask, avail)) {
                any = true;
                if (!final) *out = nullptr;
            }
            continue;
        }
        if (equal_folded(p, s.pat, s.mask, s.len)) {
            *out = &s;
            any = true;
            if (set->flags & BT_STR_SHORTEST) return 0;
        }
    }
    return any ? 0 : 1;
}

} // extern "C"
