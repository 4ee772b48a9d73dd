/*
 * Parses entity id strings of the form c<class>t<type>, then an optional
 * v<major>[.<minor>[.<build>[.<revision>]]], then up to four l, p, r or o fields, into an
 * EKWRELAY_EntityItem. It also turns such items back into texts: a version string whose layout
 * depends on class and type, component, product and extract names, and a fixed friendly name for
 * some class and type pairs. ParseEntity is the only function that fills an item; the others only
 * read one. Widen and Narrow convert between 8-bit text and wide text for the library, and Widen
 * keeps each undecodable byte as U+DC00 + byte.
 */
#include "entity.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace update {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Result of read_decimal: Missing when no digit is at the position, TooLarge when the digits
// exceed max.
enum class Number { Ok, Missing, TooLarge };

// Reads decimal digits at *pos, refusing values above max.
Number read_decimal(const char* s, size_t n, size_t* pos, uint64_t max, uint64_t* out) {
    if (*pos >= n || !is_digit(s[*pos])) return Number::Missing;
    uint64_t value = 0;
    bool too_large = false;
    // Every digit is consumed even after an overflow, so *pos always ends past the whole run of
    // digits.
    while (*pos < n && is_digit(s[*pos])) {
        const uint64_t digit = static_cast<uint64_t>(s[*pos] - '0');
        // Tests value * 10 + digit > max without overflowing: with max 2147483647, value 214748364
        // and digit 8, (2147483647 - 8) / 10 = 214748363, so 2147483648 is refused.
        if (value > (max - digit) / 10) too_large = true;
        else value = value * 10 + digit;
        ++*pos;
    }
    // *out is written only on success and is left unchanged otherwise.
    if (too_large) return Number::TooLarge;
    *out = value;
    return Number::Ok;
}

// Bound for the 32-bit fields; a negative field is allowed one more, kInt32Max + 1, whose negation
// is INT32_MIN.
constexpr uint64_t kInt32Max = INT32_MAX;

}  // namespace

const char* ParseEntity(const char* s, size_t n, EKWRELAY_EntityItem* e) {
    *e = EKWRELAY_EntityItem{};
    // Each of the four trailing fields stays -1 when the id leaves it out.
    e->language = e->platform = e->region = e->oem = -1;
    size_t pos = 0;
    uint64_t v = 0;

    // Class and type are required and must come in this order, each as a letter followed by
    // digits.
    if (pos >= n || s[pos] != 'c') return "invalid product class";
    ++pos;
    if (read_decimal(s, n, &pos, kInt32Max, &v) != Number::Ok) return "invalid product class";
    e->klass = static_cast<int32_t>(v);

    if (pos >= n || s[pos] != 't') return "invalid product type";
    ++pos;
    if (read_decimal(s, n, &pos, kInt32Max, &v) != Number::Ok) return "invalid product type";
    e->type = static_cast<int32_t>(v);

    // The version is optional; without 'v', major, minor, build and revision all stay 0.
    if (pos < n && s[pos] == 'v') {
        ++pos;
        // Major, build and revision may use the full 64-bit range.
        switch (read_decimal(s, n, &pos, UINT64_MAX, &e->version.major)) {
            case Number::Missing: return "invalid version";
            case Number::TooLarge: return "major version too large";
            case Number::Ok: break;
        }
        if (pos < n && s[pos] == '.') {
            ++pos;
            // Minor in units of 1/10000: up to four digits count, a fifth is
            // read and dropped, a sixth is refused.
            static const uint64_t weights[] = {1000, 100, 10, 1, 0};
            size_t digits = 0;
            while (pos < n && is_digit(s[pos])) {
                // The check comes before the digit is used, so a sixth digit fails while digits is
                // already 5.
                if (digits == 5) return "minor version too large";
                // Examples: .5 gives minor 5000, .1040 gives 1040, and .12345 gives 1234 because
                // the fifth digit has weight 0.
                e->version.minor += weights[digits] * static_cast<uint64_t>(s[pos] - '0');
                ++digits;
                ++pos;
            }
            // A dot with no digits after it is an error, not an empty minor.
            if (digits == 0) return "invalid version";
            if (pos < n && s[pos] == '.') {
                ++pos;
                switch (read_decimal(s, n, &pos, UINT64_MAX, &e->version.build)) {
                    case Number::Missing: return "invalid version";
                    case Number::TooLarge: return "build number too large";
                    case Number::Ok: break;
                }
                if (pos < n && s[pos] == '.') {
                    ++pos;
                    switch (read_decimal(s, n, &pos, UINT64_MAX, &e->revision)) {
                        case Number::Missing: return "invalid version";
                        case Number::TooLarge: return "revision number too large";
                        case Number::Ok: break;
                    }
                }
            }
        }
    }

    // Each trailing field is one of l, p, r or o with an optional minus sign; a letter may repeat,
    // with the later value kept, and at most four fields are read in all.
    int fields = 0;
    while (pos < n) {
        if (fields == 4) return "too many fields";
        int32_t* target = nullptr;
        switch (s[pos]) {
            case 'l': target = &e->language; break;
            case 'p': target = &e->platform; break;
            case 'r': target = &e->region; break;
            case 'o': target = &e->oem; break;
            default: return "invalid field";
        }
        ++pos;
        const bool negative = pos < n && s[pos] == '-';
        if (negative) ++pos;
        // A negative value may reach 2147483648, which becomes INT32_MIN once it is negated in 64
        // bits.
        switch (read_decimal(s, n, &pos, negative ? kInt32Max + 1 : kInt32Max, &v)) {
            case Number::Missing: return "invalid field";
            case Number::TooLarge: return "field value too large";
            case Number::Ok: break;
        }
        *target = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
        ++fields;
    }
    // nullptr means success; every error text returned is a string literal.
    return nullptr;
}

// True only for class 2 together with one of a fixed set of types.
bool IsScanEngine(const EKWRELAY_EntityItem& e) {
    if (e.klass != 2) return false;
    switch (e.type) {
        case 0x48000132:
        case 0x48000202:
        case 0x48000203:
        case 0x48000225:
        case 0x48000226:
        case 0x48000227:
        case 0x48000228:
            return true;
        default:
            return false;
    }
}

namespace {

// Layout for splitting a major number: its last lower_digits decimal digits are cut into dotted
// groups after the leading part.
struct PackedVersion {
    int lower_digits;  // how many low decimal digits follow the leading part
    int groups[2];     // sizes of the dotted groups of those digits (0 ends)
};

// Pattern versions carried whole in the major number, by component type.
bool packed_version(int32_t type, PackedVersion* out) {
    // Types that are not listed have no layout, and VersionText then prints the major number
    // alone.
    switch (type) {
        case 4:
        case 0x20000020:
        case 0x20000040:
        case 0x20000400:
        case 0x40800000:
        case 0x41000000:
        case 0x48020000:
        case 0x48040024:
        case 0x48040025:
        case 0x48040066:
        case 0x48040193:
            *out = {5, {3, 2}};
            return true;
        case 0x4000000:
        case 0x4000001:
            *out = {3, {3, 0}};
            return true;
        case 0x40000010:
            *out = {2, {2, 0}};
            return true;
        case 0x48000100:
            *out = {5, {5, 0}};
            return true;
        case 0x48040232:
        case 0x48040233:
            *out = {5, {1, 4}};
            return true;
        case 0x48040181:
            *out = {7, {5, 2}};
            return true;
        default:
            return false;
    }
}

}  // namespace

// Two forms: class 3 items with zero minor and build carry their version packed in the major
// number, and every other item prints major.minor, with the build added when needed.
std::string VersionText(const EKWRELAY_EntityItem& e, bool product) {
    char buf[128];
    const unsigned long long major = e.version.major;
    PackedVersion packed{};
    // Example for type 4, layout {5, {3, 2}}, major 1950000: the divisor is 100000, the leading
    // part 19, the low part 50000, and the text 19.500.00.
    if (e.klass == 3 && e.version.minor == 0 && e.version.build == 0) {
        if (!packed_version(e.type, &packed)) {
            std::snprintf(buf, sizeof buf, "%llu", major);
            return buf;
        }
        unsigned long long divisor = 1;
        for (int i = 0; i < packed.lower_digits; ++i) divisor *= 10;
        char low[32];
        // Zero padding keeps the low part's leading zeros, so the groups always cover exactly
        // lower_digits characters.
        std::snprintf(low, sizeof low, "%0*llu", packed.lower_digits, major % divisor);
        std::string text = std::to_string(major / divisor);
        size_t at = 0;
        // A zero group ends the list early, so {3, 0} gives a single group.
        for (int g : packed.groups) {
            if (g == 0) break;
            text += '.';
            text.append(low + at, static_cast<size_t>(g));
            at += static_cast<size_t>(g);
        }
        return text;
    }

    const unsigned long long minor = e.version.minor;
    std::string minor_text;
    // droppable caps how many trailing zeros of the minor text are removed: three by default, one
    // for scan engines and for class 22 type 2213.
    size_t droppable = 3;
    // For scan engines the minor is printed without leading zeros and padded on the right to four
    // digits: minor 5 gives 5000, and dropping one zero gives 500.
    if (IsScanEngine(e)) {
        minor_text = std::to_string(minor);
        if (minor_text.size() < 4) minor_text.append(4 - minor_text.size(), '0');
        droppable = 1;
    } else {
        // Other items print four digits with leading zeros: c22t2213v1.5 has minor 5000 and, with
        // one drop, prints 1.500, while a default item with minor 5000 prints 5 and minor 1234
        // stays 1234.
        std::snprintf(buf, sizeof buf, "%04llu", minor);
        minor_text = buf;
        if (e.klass == 22 && e.type == 2213) droppable = 1;
    }
    // size() > 1 keeps at least one digit: minor 0 prints as 0000 and ends as 0 after three drops.
    while (droppable > 0 && minor_text.size() > 1 && minor_text.back() == '0') {
        minor_text.pop_back();
        --droppable;
    }
    std::snprintf(buf, sizeof buf, "%llu.%s", major, minor_text.c_str());
    std::string text = buf;
    // The build is added when it is non-zero, and always for product names, even as .0.
    if (e.version.build != 0 || product) {
        text += '.';
        text += std::to_string(e.version.build);
    }
    return text;
}

// The version is left out, so items that differ only in version get the same name.
std::string ComponentName(const EKWRELAY_EntityItem& e) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "c%dt%dl%dp%dr%do%d", e.klass, e.type, e.language, e.platform, e.region,
                  e.oem);
    return buf;
}

std::string ProductName(const EKWRELAY_EntityItem& e) {
    char head[64], tail[96];
    std::snprintf(head, sizeof head, "c%dt%dv", e.klass, e.type);
    std::snprintf(tail, sizeof tail, "l%dp%dr%do%d", e.language, e.platform, e.region, e.oem);
    // The version text is built with product set, so a build of 0 still appears in the name.
    return head + VersionText(e, true) + tail;
}

// Unlike VersionText, this always prints a four-digit minor and the build: c22t2213v1.5 becomes
// c22t2213v1.5000.0l-1p-1r-1o-1.
std::string ExtractName(const EKWRELAY_EntityItem& e) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "c%dt%dv%llu.%04llu.%llul%dp%dr%do%d", e.klass, e.type,
                  static_cast<unsigned long long>(e.version.major),
                  static_cast<unsigned long long>(e.version.minor),
                  static_cast<unsigned long long>(e.version.build), e.language, e.platform, e.region, e.oem);
    return buf;
}

// Returns string literals or nullptr, so the caller never frees the result.
const char* FriendlyName(const EKWRELAY_EntityItem& e) {
    // Language 1, 2 and 4 choose the first three variants, and any other language chooses the
    // fourth.
    auto by_language = [&](const char* english, const char* china, const char* japan, const char* unknown) {
        switch (e.language) {
            case 1: return english;
            case 2: return china;
            case 4: return japan;
            default: return unknown;
        }
    };
    if (e.klass == 22) return e.type == 2213 ? "qoru" : nullptr;
    if (e.klass != 3) return nullptr;
    switch (e.type) {
        case 4: return by_language("zenta_english", "zenta_china", "zenta_japan", "zenta_unknown");
        case 0x800: return "rubble_sweep";
        case 0x20000001: return "ujt";
        case 0x20000020: return "crestlock_white";
        case 0x20000040: return "crestlock_black";
        case 0x20000400: return "zenta_spyware";
        case 0x40000010: return "vorkapi_da6";
        case 0x40800000: return "brenk_white_list";
        case 0x48008000: return by_language("pelk_english", "pelk_china", "pelk_japan", "pelk_unknown");
        case 0x48040066: return "gravik";
        default: return nullptr;
    }
}

// Decodes UTF-8 one sequence at a time: the lead byte fixes the sequence length and supplies the
// top bits of the code point.
std::wstring Widen(const char* text, size_t n) {
    std::wstring out;
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        uint32_t c = b;
        size_t len = 1;
        // Stray continuation bytes and the bytes C0, C1 and F5 to FF are never valid lead bytes,
        // so they take the escape branch.
        if (b >= 0xC2 && b <= 0xDF) { len = 2; c = b & 0x1F; }
        else if (b >= 0xE0 && b <= 0xEF) { len = 3; c = b & 0x0F; }
        else if (b >= 0xF0 && b <= 0xF4) { len = 4; c = b & 0x07; }
        else if (b >= 0x80) { out.push_back(static_cast<wchar_t>(0xDC00 + b)); ++i; continue; }
        // A sequence that runs past n, or that has a byte not of the form 10xxxxxx, is rejected.
        bool ok = i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            const unsigned char t = static_cast<unsigned char>(text[i + k]);
            ok = (t & 0xC0) == 0x80;
            c = (c << 6) | (t & 0x3F);
        }
        if (ok && len > 1) {
            // Rejects overlong forms, code points above U+10FFFF and surrogates: E0 80 80 decodes
            // to 0, which is below 0x800, so it fails.
            const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
            ok = c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        }
        // Only the lead byte is escaped, and decoding resumes at the next byte, so the bytes that
        // follow are tried again on their own.
        if (!ok) {
            out.push_back(static_cast<wchar_t>(0xDC00 + b));
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(c));
        i += len;
    }
    return out;
}

std::string Narrow(const wchar_t* text) {
    std::string out;
    // A null pointer gives an empty string.
    if (!text) return out;
    for (const wchar_t* p = text; *p; ++p) {
        const uint32_t c = static_cast<uint32_t>(*p);
        out.push_back(c < 128 ? static_cast<char>(c) : '?');
    }
    return out;
}

}  // namespace update
