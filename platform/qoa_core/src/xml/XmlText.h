// Character-level helpers of the XML object base: UTF-8 in and out, attribute
// escaping and element/attribute name matching between wide and UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace QoaCore::XmlText {

// Decodes one code point at s[i..n); returns false on an ill-formed sequence
// (overlong, surrogate, above U+10FFFF, truncated). Advances i on success.
bool DecodeOne(const unsigned char* s, size_t n, size_t& i, uint32_t& cp);

// Invalid sequences become U+FFFD, one per offending byte.
void DecodeLenient(const char* s, size_t n, std::wstring& out);
// False (and `out` cleared) when any sequence is ill-formed.
bool DecodeStrict(const char* s, size_t n, std::wstring& out);

void AppendUtf8(std::string& out, uint32_t cp);
// Plain UTF-8 of a wide text; code points UTF-8 cannot carry become U+FFFD.
void AppendWide(std::string& out, const wchar_t* s, size_t n);
void AppendWide(std::string& out, const wchar_t* s);
// Attribute value: markup characters and tab/LF/CR/DEL/C1 controls as
// references, other C0 controls and non-characters as U+FFFD.
void AppendEscaped(std::string& out, const wchar_t* s, size_t n);

// Input for a parser that reads UTF-8 XML: every byte that is not part of
// valid UTF-8 (one U+FFFD per byte, as DecodeLenient does), every C0 control
// but tab, LF and CR, and U+FFFE/U+FFFF become U+FFFD, so that what the
// setters would have replaced anyway does not refuse the whole document.
// The length of the leading part of s[0..n) that needs no change.
size_t XmlCleanPrefix(const char* s, size_t n);
// Appends the repaired s[0..n) to out. Unless `final`, a sequence cut at the
// end is not repaired but returned in `cut` (prepend it to the next bytes).
void RepairForXml(const char* s, size_t n, std::string& out, std::string& cut, bool final);

uint32_t HashWide(const wchar_t* s);
uint32_t HashUtf8(const char* s);
bool NameEquals(const wchar_t* w, const char* utf8);

}  // namespace QoaCore::XmlText
