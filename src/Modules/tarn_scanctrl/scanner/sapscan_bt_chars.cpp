// Code points, unit conversion, numbers and character classes of the text
// toolkit. Nothing here allocates or keeps state.
#include "sapscan_bt.h"

#include <cstring>

namespace {

// In UTF-16 a trailing odd byte is dropped, so 7 bytes count as 6 and half a unit is never read.
inline size_t even_len(size_t len, int enc) { return enc == 0 ? len : (len & ~size_t(1)); }

// Any encoding other than 1 is read big-endian, so for example bytes 3C 00 give 0x003C in UTF-16LE
// and 0x3C00 in UTF-16BE.
inline uint32_t unit_at(const uint8_t *p, int enc)
{
    return enc == BT_ENC_UTF16LE ? uint32_t(p[0]) | (uint32_t(p[1]) << 8)
                                 : (uint32_t(p[0]) << 8) | uint32_t(p[1]);
}

inline void put_unit(uint8_t *p, uint32_t u, int enc)
{
    if (enc == BT_ENC_UTF16LE) {
        p[0] = uint8_t(u);
        p[1] = uint8_t(u >> 8);
    } else {
        p[0] = uint8_t(u >> 8);
        p[1] = uint8_t(u);
    }
}

// The UTF-8 continuation bytes, 10xxxxxx.
inline bool cont(uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// Class bits of the unit at p in encoding E (in UTF-16 only units whose
// high byte is 0 have a class).
template <int E> inline uint16_t class_of(const uint16_t *table, const uint8_t *p)
{
    // For UTF-16LE the high byte is p[1] and for BE it is p[0]. So U+013C (LE bytes 3C 01) has no
    // class even when byte 0x3C has bits.
    if constexpr (E == BT_ENC_BYTES) return table[p[0]];
    else if constexpr (E == BT_ENC_UTF16LE) return p[1] == 0 ? table[p[0]] : 0;
    else return p[0] == 0 ? table[p[1]] : 0;
}

// Forward search over len bytes (whole units): with `hit` the offset of the
// first unit whose class has any of the bits, else of the first that has
// none; len when there is none. The encoding is fixed for the whole walk,
// and bytes are looked up four at a time.
template <int E, bool hit>
size_t find_run(const uint16_t *table, uint16_t bits, const uint8_t *p, size_t len)
{
    constexpr size_t unit = E == BT_ENC_BYTES ? 1 : 2;
    // With hit true the walk stops at a unit that has any of the bits; with hit false it stops at
    // a unit that has none.
    auto stops = [&](size_t i) { return ((class_of<E>(table, p + i) & bits) != 0) == hit; };
    size_t i = 0;
    // The bitwise | makes all four tests run without branching. After a break, the second loop
    // rescans those four units one at a time to find the exact offset. For 10 bytes in encoding 0,
    // this loop covers offsets 0..7 and the second loop covers 8 and 9.
    for (; i + 4 * unit <= len; i += 4 * unit)
        if (stops(i) | stops(i + unit) | stops(i + 2 * unit) | stops(i + 3 * unit)) break;
    // This also covers the tail shorter than four units. The callers have already made len even
    // for UTF-16.
    for (; i + unit <= len; i += unit)
        if (stops(i)) return i;
    return len;
}

// Backward: end minus the position of the nearest unit before `end` that
// stops the walk (as above), the position being one unit before the data
// when none does.
template <int E, bool hit>
size_t rfind_run(const uint16_t *table, uint16_t bits, const uint8_t *p, size_t end)
{
    constexpr size_t unit = E == BT_ENC_BYTES ? 1 : 2;
    // i is the end of the unit under test. The return value counts that unit and everything after
    // it: with end 5 and a stop at offset 3, the result is 2.
    for (size_t i = end; i >= unit; i -= unit)
        if (((class_of<E>(table, p + i - unit) & bits) != 0) == hit) return end - (i - unit);
    // For empty data the result is the unit size alone; in UTF-16 with end 4 and no stop it is 6.
    return end + unit;   // the stop lies one character before the data
}

// Accepts both letter cases; -1 marks a non-hex character.
inline int hexval(uint32_t c)
{
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
    return -1;
}

// The digits accumulate in unsigned T, so an overflow wraps modulo 2^32 or 2^64. A NUL is not a
// digit, so reading also stops at the end of a C string.
template <typename T>
T read_dec(const char *s, size_t count, const char **end)
{
    T v = 0;
    size_t i = 0;
    for (; i < count && s[i] >= '0' && s[i] <= '9'; ++i)
        v = T(v * 10u + T(s[i] - '0'));
    if (end) *end = s + i;
    return v;
}

// The cast to uint8_t keeps negative char values from being taken as digits.
template <typename T>
T read_hex(const char *s, size_t count, const char **end)
{
    T v = 0;
    size_t i = 0;
    for (; i < count; ++i) {
        int h = hexval(uint8_t(s[i]));
        if (h < 0) break;
        v = T(v * 16u + T(h));
    }
    if (end) *end = s + i;
    return v;
}

} // namespace

extern "C" {

size_t bt_get_value(const void *data, size_t len, uint32_t *cp, int enc)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    *cp = 0;
    if (enc != BT_ENC_BYTES) {
        len = even_len(len, enc);
        if (len < 2) return 0;
        uint32_t u = unit_at(p, enc);
        // A high surrogate followed by a low one combines into one code point. For example D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A high surrogate in the last two
        // bytes is returned alone rather than held back.
        if (u >= 0xD800 && u <= 0xDBFF && len >= 4) {
            uint32_t lo = unit_at(p + 2, enc);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                *cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                return 4;
            }
        }
        *cp = u;
        return 2;
    }
    if (len == 0) return 0;
    uint8_t b = p[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    // Lead bytes C0 and C1 fall through to the one-byte path, because they could only encode
    // values below 0x80.
    if (b >= 0xC2 && b <= 0xDF) {
        if (len >= 2 && cont(p[1])) {
            *cp = (uint32_t(b & 0x1F) << 6) | (p[1] & 0x3F);
            return 2;
        }
    } else if (b >= 0xE0 && b <= 0xEF) {
        // After E0 the second byte must be at least A0; lower values would encode values below
        // 0x800.
        if (len >= 3 && cont(p[1]) && cont(p[2]) && (b != 0xE0 || p[1] >= 0xA0)) {
            *cp = (uint32_t(b & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
            return 3;
        }
    } else if (b >= 0xF0 && b <= 0xF4) {
        // After F0 the second byte must be above 8F (no value below 0x10000), and after F4 it must
        // be at most 8F (nothing above U+10FFFF).
        if (len >= 4 && cont(p[1]) && cont(p[2]) && cont(p[3]) && (b != 0xF0 || p[1] > 0x8F) &&
            (b != 0xF4 || p[1] <= 0x8F)) {
            *cp = (uint32_t(b & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) |
                  (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
            return 4;
        }
    }
    *cp = 0xDC00 + b;
    return 1;
}

size_t bt_put_value(void *dst, size_t space, uint32_t cp, int enc)
{
    uint8_t *p = static_cast<uint8_t *>(dst);
    // Too-large values are clamped, so 0x110000 and up is written as U+10FFFF.
    if (cp >= 0x110000) cp = 0x10FFFF;
    if (enc != BT_ENC_BYTES) {
        // Values up to 0xFFFF, lone surrogates included, go out as one unit.
        if (cp <= 0xFFFF) {
            if (space < 2) return 0;
            put_unit(p, cp, enc);
            return 2;
        }
        if (space < 4) return 0;
        // For U+1F600, v is 0xF600, giving units D83D and DE00.
        uint32_t v = cp - 0x10000;
        put_unit(p, 0xD800 + (v >> 10), enc);
        put_unit(p + 2, 0xDC00 + (v & 0x3FF), enc);
        return 4;
    }
    if (cp < 0x80) {
        if (space < 1) return 0;
        p[0] = uint8_t(cp);
        return 1;
    }
    if (cp < 0x800) {
        if (space < 2) return 0;
        // Two bytes cover up to 11 bits; for example U+00E9 becomes C3 A9.
        p[0] = uint8_t(0xC0 | (cp >> 6));
        p[1] = uint8_t(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        if (space < 3) return 0;
        p[0] = uint8_t(0xE0 | (cp >> 12));
        p[1] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
        p[2] = uint8_t(0x80 | (cp & 0x3F));
        return 3;
    }
    if (space < 4) return 0;
    p[0] = uint8_t(0xF0 | (cp >> 18));
    p[1] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
    p[2] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
    p[3] = uint8_t(0x80 | (cp & 0x3F));
    return 4;
}

size_t bt_convert(const void *src, size_t src_len, int src_enc, void *dst, size_t *dst_len, int dst_enc)
{
    const uint8_t *s = static_cast<const uint8_t *>(src);
    uint8_t *d = static_cast<uint8_t *>(dst);
    size_t cap = *dst_len, in = 0, out = 0;
    // The unit size comes from the destination encoding: one byte or two.
    size_t unit = dst_enc == BT_ENC_BYTES ? 1 : 2;
    // The loop stops before a unit that would not fit whole, so *dst_len never exceeds the
    // capacity.
    while (in < src_len && out + unit <= cap) {
        uint32_t cp;
        size_t n = bt_get_value(s + in, src_len - in, &cp, src_enc);
        // In UTF-16 a trailing odd byte stops the loop and stays unconsumed.
        if (n == 0) break;
        // Only the low bits are kept: U+00E9 becomes byte 0xE9, and U+1F600 becomes unit F600.
        if (unit == 1)
            d[out] = uint8_t(cp);
        else
            put_unit(d + out, cp & 0xFFFF, dst_enc);
        out += unit;
        in += n;
    }
    *dst_len = out;
    return in;
}

uint32_t bt_dec32(const char *s, size_t count, const char **end) { return read_dec<uint32_t>(s, count, end); }
uint64_t bt_dec64(const char *s, size_t count, const char **end) { return read_dec<uint64_t>(s, count, end); }
uint64_t bt_dec(const char *s, size_t count, const char **end)
{
    // Nine decimal digits (at most 999,999,999) always fit in 32 bits.
    return count < 10 ? bt_dec32(s, count, end) : bt_dec64(s, count, end);
}
uint32_t bt_hex32(const char *s, size_t count, const char **end) { return read_hex<uint32_t>(s, count, end); }
uint64_t bt_hex64(const char *s, size_t count, const char **end) { return read_hex<uint64_t>(s, count, end); }
uint64_t bt_hex(const char *s, size_t count, const char **end)
{
    // Eight hex digits always fit in 32 bits.
    return count < 9 ? bt_hex32(s, count, end) : bt_hex64(s, count, end);
}

size_t bt_decode_number(const void *data, size_t len, uint32_t *value, int enc, int hex)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t unit = enc == BT_ENC_BYTES ? 1 : 2;
    len = even_len(len, enc);
    // The value starts from *value, so a caller can continue a number across calls; it wraps at 32
    // bits.
    uint32_t v = *value;
    size_t i = 0;
    for (; i + unit <= len; i += unit) {
        // The whole unit is compared, so a UTF-16 unit above 0xFF is never a digit.
        uint32_t c = unit == 1 ? p[i] : unit_at(p + i, enc);
        int d;
        if (hex)
            d = hexval(c);
        else
            d = (c >= '0' && c <= '9') ? int(c - '0') : -1;
        if (d < 0) break;
        v = v * (hex ? 16u : 10u) + uint32_t(d);
    }
    *value = v;
    // For example, "1F;" in hex with *value 0 leaves 31 and returns 2.
    return i;
}

size_t bt_decode_hex(const void *data, size_t len, uint32_t *value, int enc)
{
    return bt_decode_number(data, len, value, enc, 1);
}

size_t bt_decode_dec(const void *data, size_t len, uint32_t *value, int enc)
{
    return bt_decode_number(data, len, value, enc, 0);
}

void bt_chars_init(uint16_t *table) { std::memset(table, 0, 256 * sizeof(uint16_t)); }

void bt_chars_add(uint16_t *table, const void *chars, size_t count, uint16_t bits)
{
    const uint8_t *c = static_cast<const uint8_t *>(chars);
    // Bits are ORed in, so calls with different bits build overlapping classes. The characters are
    // byte values and index the table directly.
    for (size_t i = 0; i < count; ++i) table[c[i]] = uint16_t(table[c[i]] | bits);
}

// Any encoding other than 0 or 1 is walked as UTF-16BE. For UTF-16 the length is rounded down to
// whole units.
size_t bt_chars_find(const uint16_t *table, uint16_t bits, const void *data, size_t len, int enc)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    switch (enc) {
    case BT_ENC_BYTES: return find_run<BT_ENC_BYTES, true>(table, bits, p, len);
    case BT_ENC_UTF16LE: return find_run<BT_ENC_UTF16LE, true>(table, bits, p, len & ~size_t(1));
    default: return find_run<BT_ENC_UTF16BE, true>(table, bits, p, len & ~size_t(1));
    }
}

// The stopping offset equals the byte length of the leading run.
size_t bt_chars_skip(const uint16_t *table, uint16_t bits, const void *data, size_t len, int enc)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    switch (enc) {
    case BT_ENC_BYTES: return find_run<BT_ENC_BYTES, false>(table, bits, p, len);
    case BT_ENC_UTF16LE: return find_run<BT_ENC_UTF16LE, false>(table, bits, p, len & ~size_t(1));
    default: return find_run<BT_ENC_UTF16BE, false>(table, bits, p, len & ~size_t(1));
    }
}

// For example, with bytes "ab<c" and '<' in the class, the result is 4 - 2 = 2.
size_t bt_chars_rfind(const uint16_t *table, uint16_t bits, const void *data, size_t len, int enc)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    switch (enc) {
    case BT_ENC_BYTES: return rfind_run<BT_ENC_BYTES, true>(table, bits, p, len);
    case BT_ENC_UTF16LE: return rfind_run<BT_ENC_UTF16LE, true>(table, bits, p, len & ~size_t(1));
    default: return rfind_run<BT_ENC_UTF16BE, true>(table, bits, p, len & ~size_t(1));
    }
}

// The same backward walk, stopping at the nearest unit without the bits.
size_t bt_chars_rskip(const uint16_t *table, uint16_t bits, const void *data, size_t end, int enc)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    switch (enc) {
    case BT_ENC_BYTES: return rfind_run<BT_ENC_BYTES, false>(table, bits, p, end);
    case BT_ENC_UTF16LE: return rfind_run<BT_ENC_UTF16LE, false>(table, bits, p, end & ~size_t(1));
    default: return rfind_run<BT_ENC_UTF16BE, false>(table, bits, p, end & ~size_t(1));
    }
}

} // extern "C"
