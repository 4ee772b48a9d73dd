/*
 * Converts text between UTF-8 bytes and wide strings and prepares text for XML. DecodeOne is the
 * shared validating decoder: it rejects overlong forms, surrogates, values above U+10FFFF and
 * truncated sequences. The lenient and strict decoders, both hashes, the name comparison and the
 * clean-prefix scan all build on it. AppendUtf8, AppendWide and AppendEscaped encode wide text,
 * and AppendEscaped also escapes it for markup. XmlCleanPrefix and RepairForXml check raw UTF-8
 * for XML, turning bad bytes into U+FFFD; when a chunk is not final, they hold back an incomplete
 * trailing sequence in cut.
 */
#include "XmlText.h"

#include <cwchar>

namespace QoaCore::XmlText {

namespace {
constexpr uint32_t kReplacement = 0xFFFD;

bool Cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Characters XML 1.0 cannot carry at all, even as references.
bool NotXmlChar(uint32_t cp)
{
    return (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF || cp > 0x10FFFF;
}
}  // namespace

// Requires i < n. On success it sets cp and advances i past the sequence; on failure it leaves
// both unchanged. For example, C3 A9 gives (0x03<<6)|0x29 = 0xE9 and i += 2. Lead bytes 0x80–0xC1
// and 0xF5–0xFF always fail.
bool DecodeOne(const unsigned char* s, size_t n, size_t& i, uint32_t& cp)
{
    unsigned char c = s[i];
    if (c < 0x80) {
        cp = c;
        ++i;
        return true;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        // A sequence that would run past n counts as invalid, so truncated input fails.
        if (i + 1 >= n || !Cont(s[i + 1]))
            return false;
        cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
        i += 2;
        return true;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (i + 2 >= n || !Cont(s[i + 1]) || !Cont(s[i + 2]))
            return false;
        unsigned char c1 = s[i + 1];
        // E0 followed by a byte below A0 would encode a value under 0x800 in three bytes.
        if (c == 0xE0 && c1 < 0xA0)
            return false;  // overlong
        if (c == 0xED && c1 > 0x9F)
            return false;  // surrogate
        cp = ((c & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
        i += 3;
        return true;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (i + 3 >= n || !Cont(s[i + 1]) || !Cont(s[i + 2]) || !Cont(s[i + 3]))
            return false;
        unsigned char c1 = s[i + 1];
        // F0 below 90 would be an overlong form under 0x10000, and F4 above 8F would exceed
        // 0x10FFFF.
        if (c == 0xF0 && c1 < 0x90)
            return false;
        if (c == 0xF4 && c1 > 0x8F)
            return false;
        cp = ((c & 0x07u) << 18) | ((c1 & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
        i += 4;
        return true;
    }
    return false;
}

namespace {

// Widens the leading ASCII run of s into out; returns its length.
size_t WidenAscii(const unsigned char* u, size_t n, std::wstring& out)
{
    size_t k = 0;
    while (k < n && u[k] < 0x80)
        ++k;
    // assign discards whatever out held, so both decoders overwrite their output rather than
    // append to it.
    out.assign(u, u + k);
    return k;
}

}  // namespace

// Each byte that fails to decode becomes one U+FFFD and decoding resumes at the next byte, so
// "A\xFFB" yields A, U+FFFD, B.
void DecodeLenient(const char* s, size_t n, std::wstring& out)
{
    out.reserve(n);
    const auto* u = reinterpret_cast<const unsigned char*>(s);
    size_t i = WidenAscii(u, n, out);
    while (i < n) {
        if (u[i] < 0x80) {
            out.push_back(static_cast<wchar_t>(u[i++]));
            continue;
        }
        uint32_t cp;
        if (DecodeOne(u, n, i, cp)) {
            out.push_back(static_cast<wchar_t>(cp));
        } else {
            out.push_back(static_cast<wchar_t>(kReplacement));
            ++i;
        }
    }
}

// The first invalid sequence empties out and returns false, so partial text is never left behind.
bool DecodeStrict(const char* s, size_t n, std::wstring& out)
{
    out.reserve(n);
    const auto* u = reinterpret_cast<const unsigned char*>(s);
    size_t i = WidenAscii(u, n, out);
    while (i < n) {
        uint32_t cp;
        if (!DecodeOne(u, n, i, cp)) {
            out.clear();
            return false;
        }
        out.push_back(static_cast<wchar_t>(cp));
    }
    return true;
}

// Surrogates and values above 0x10FFFF are encoded as U+FFFD. For example, 0xE9 becomes C3 A9.
void AppendUtf8(std::string& out, uint32_t cp)
{
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Each wchar_t is encoded as its own code point with no surrogate pairing, so a lone surrogate
// unit becomes U+FFFD.
void AppendWide(std::string& out, const wchar_t* s, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        auto cp = static_cast<uint32_t>(s[i]);
        if (cp < 0x80)
            out.push_back(static_cast<char>(cp));
        else
            AppendUtf8(out, cp);
    }
}

void AppendWide(std::string& out, const wchar_t* s)
{
    AppendWide(out, s, std::wcslen(s));
}

// Appends to out. The five markup characters become named entities, and tab, LF and CR become
// numeric references. Other controls below 0x20, surrogates and U+FFFE/U+FFFF become U+FFFD. DEL
// and C1 controls become three-digit references, so 0x7F becomes "&#127;".
void AppendEscaped(std::string& out, const wchar_t* s, size_t n)
{
    static const char kDigits[] = "0123456789";
    for (size_t i = 0; i < n; ++i) {
        // Plain printable ASCII goes out in runs.
        size_t run = i;
        while (run < n && s[run] >= 0x20 && s[run] < 0x7F && s[run] != '&' && s[run] != '<' && s[run] != '>' &&
               s[run] != '"' && s[run] != '\'')
            ++run;
        if (run > i) {
            const size_t at = out.size();
            out.resize(at + (run - i));
            for (size_t k = i; k < run; ++k)
                out[at + (k - i)] = static_cast<char>(s[k]);
            i = run;
            // The run reached the end, so no character is left to classify.
            if (i == n)
                break;
        }
        auto cp = static_cast<uint32_t>(s[i]);
        switch (cp) {
        case '&': out.append("&amp;"); continue;
        case '<': out.append("&lt;"); continue;
        case '>': out.append("&gt;"); continue;
        case '"': out.append("&quot;"); continue;
        case '\'': out.append("&apos;"); continue;
        case '\t': out.append("&#9;"); continue;
        case '\n': out.append("&#10;"); continue;
        case '\r': out.append("&#13;"); continue;
        default: break;
        }
        if (cp < 0x20) {
            AppendUtf8(out, kReplacement);
        } else if (cp < 0x7F) {
            out.push_back(static_cast<char>(cp));
        } else if (cp <= 0x9F) {
            out.append("&#");
            out.push_back(kDigits[cp / 100]);
            out.push_back(kDigits[(cp / 10) % 10]);
            out.push_back(kDigits[cp % 10]);
            out.push_back(';');
        } else if (NotXmlChar(cp)) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, cp);
        }
    }
}

namespace {

// 0: passes as it is; 1: a lead byte or a continuation; 2: a control to replace.
struct ByteClasses {
    unsigned char c[256];
    // Runs at compile time. The c() initializer leaves bytes 0x20–0x7F as class 0, and tab, LF and
    // CR are set to 0 as well.
    constexpr ByteClasses() : c()
    {
        for (int b = 0; b < 0x20; ++b)
            c[b] = (b == '\t' || b == '\n' || b == '\r') ? 0 : 2;
        for (int b = 0x80; b < 0x100; ++b)
            c[b] = 1;
    }
};
constexpr ByteClasses kClasses;

void AppendReplacement(std::string& out) { out.append("\xEF\xBF\xBD"); }

// Whether u[0..n), shorter than the sequence its lead byte starts, can still
// become valid UTF-8.
bool ValidStart(const unsigned char* u, size_t n)
{
    const unsigned char c = u[0];
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        return false;
    }
    // A sequence already at full length cannot be fixed by more bytes, so only shorter tails
    // qualify. The lo/hi bounds repeat DecodeOne's second-byte checks, so E0 80 fails because lo
    // is A0.
    if (n >= need)
        return false;
    if (n > 1 && (u[1] < lo || u[1] > hi))
        return false;
    for (size_t k = 2; k < n; ++k)
        if (!Cont(u[k]))
            return false;
    return true;
}

}  // namespace

// Returns how many leading bytes can go into XML unchanged. It stops at a disallowed control, an
// undecodable or truncated sequence, or U+FFFE/U+FFFF. For example, "ab\x01" gives 2, and fully
// clean input gives n.
size_t XmlCleanPrefix(const char* s, size_t n)
{
    const auto* u = reinterpret_cast<const unsigned char*>(s);
    size_t i = 0;
    while (i < n) {
        const unsigned char k = kClasses.c[u[i]];
        if (k == 0) {
            ++i;
            continue;
        }
        if (k == 2)
            return i;
        size_t j = i;
        uint32_t cp;
        if (!DecodeOne(u, n, j, cp) || cp == 0xFFFE || cp == 0xFFFF)
            return i;
        i = j;
    }
    return n;
}

// Appends to out and always clears cut first. Each disallowed control byte and each U+FFFE/U+FFFF
// sequence becomes one U+FFFD.
void RepairForXml(const char* s, size_t n, std::string& out, std::string& cut, bool final)
{
    const auto* u = reinterpret_cast<const unsigned char*>(s);
    cut.clear();
    size_t i = 0;
    while (i < n) {
        const size_t clean = XmlCleanPrefix(s + i, n - i);
        out.append(s + i, clean);
        i += clean;
        if (i == n)
            break;
        if (kClasses.c[u[i]] == 2) {
            AppendReplacement(out);
            ++i;
            continue;
        }
        size_t j = i;
        uint32_t cp;
        // A sequence that decodes here must be a noncharacter, since XmlCleanPrefix stopped on it
        // and controls were handled above.
        if (DecodeOne(u, n, j, cp)) {  // U+FFFE or U+FFFF
            AppendReplacement(out);
            i = j;
            continue;
        }
        // When final is false, a trailing sequence that could still complete, such as E2 82 at the
        // end, moves into cut unreplaced. When final is true, it becomes U+FFFD like any other bad
        // byte.
        if (!final && ValidStart(u + i, n - i)) {
            cut.assign(s + i, n - i);
            return;
        }
        AppendReplacement(out);
        ++i;
    }
}

// FNV-1a over code points, so a wide name and its UTF-8 spelling agree.
uint32_t HashWide(const wchar_t* s)
{
    uint32_t h = 2166136261u;
    for (; *s; ++s) {
        h ^= static_cast<uint32_t>(*s);
        h *= 16777619u;
    }
    return h;
}

// Each undecodable byte contributes U+FFFD, matching what DecodeLenient would produce for it.
uint32_t HashUtf8(const char* s)
{
    uint32_t h = 2166136261u;
    const auto* u = reinterpret_cast<const unsigned char*>(s);
    size_t n = std::char_traits<char>::length(s);
    size_t i = 0;
    while (i < n) {
        uint32_t cp;
        if (u[i] < 0x80) {
            cp = u[i++];
        } else if (!DecodeOne(u, n, i, cp)) {
            cp = kReplacement;
            ++i;
        }
        h ^= cp;
        h *= 16777619u;
    }
    return h;
}

// Compares code points directly without building a wide string. Invalid UTF-8 never matches, and
// both strings must end together, so L"item" against "items" is false.
bool NameEquals(const wchar_t* w, const char* utf8)
{
    const auto* u = reinterpret_cast<const unsigned char*>(utf8);
    size_t n = std::char_traits<char>::length(utf8);
    size_t i = 0;
    while (i < n) {
        uint32_t cp;
        if (u[i] < 0x80) {
            cp = u[i++];
        } else if (!DecodeOne(u, n, i, cp)) {
            return false;
        }
        if (*w == 0 || static_cast<uint32_t>(*w) != cp)
            return false;
        ++w;
    }
    return *w == 0;
}

}  // namespace QoaCore::XmlText
