/*
 * Converts between bytes and hexadecimal text: toHexString writes two digits per byte, high nibble
 * first, and both fromHexString overloads share one Decode loop that accepts either letter case.
 * On an odd length or a non-hex character, decoding fails and leaves the output empty.
 */
#include "QoaCore/Hex.h"

#include <cstdint>

namespace QoaCore {

namespace {
// Value of one hex digit, or -1 for anything else; taking uint32_t lets wide characters above 0xFF
// be refused instead of being truncated.
int Nibble(uint32_t c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return -1;
}

template <class Get>
bool Decode(size_t n, Get get, unsigned char* out)
{
    // n must be even: each step reads characters i and i + 1 and writes byte i / 2. Example: "3f"
    // gives (3 << 4) | 15 = 0x3F.
    for (size_t i = 0; i < n; i += 2) {
        int hi = Nibble(get(i));
        int lo = Nibble(get(i + 1));
        if (hi < 0 || lo < 0)
            return false;
        out[i / 2] = static_cast<unsigned char>((hi << 4) | lo);
    }
    return true;
}
}  // namespace

wxString toHexString(const void* data, size_t length, bool upperCase)
{
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(data);
    std::wstring s;
    s.resize(length * 2);
    for (size_t i = 0; i < length; ++i) {
        // p[i] >> 4 picks the first digit and p[i] & 0x0F the second; 0xA5 becomes "a5" in lower
        // case.
        s[2 * i] = static_cast<wchar_t>(digits[p[i] >> 4]);
        s[2 * i + 1] = static_cast<wchar_t>(digits[p[i] & 0x0F]);
    }
    return wxString(s.data(), s.size());
}

wxString toHexString(const wxMemoryBuffer& bytes, bool upperCase)
{
    return toHexString(bytes.GetData(), bytes.GetDataLen(), upperCase);
}

bool fromHexString(const wxString& text, wxMemoryBuffer& out)
{
    out.SetDataLen(0);
    const size_t n = text.length();
    if (n % 2 != 0)
        return false;
    if (n == 0)
        return true;
    const wxStringCharType* s = text.wx_str();
    // Decodes straight into the buffer's storage; UngetWriteBuf then sets the data length, which
    // is 0 on failure.
    auto* dst = static_cast<unsigned char*>(out.GetWriteBuf(n / 2));
    if (!Decode(n, [s](size_t i) { return static_cast<uint32_t>(s[i]); }, dst)) {
        out.UngetWriteBuf(0);
        return false;
    }
    out.UngetWriteBuf(n / 2);
    return true;
}

bool fromHexString(std::string_view text, std::vector<unsigned char>& out)
{
    out.clear();
    const size_t n = text.size();
    if (n % 2 != 0)
        return false;
    std::vector<unsigned char> bytes(n / 2);
    // Going through unsigned char maps bytes above 0x7F to 0x80-0xFF, and Nibble refuses those.
    if (!Decode(n, [text](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(text[i])); },
                bytes.data()))
        return false;
    // out receives the bytes only on success, so after a failure it stays empty.
    out.swap(bytes);
    return true;
}

}  // namespace QoaCore
