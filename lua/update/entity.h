// Entity id strings and their display texts, shared by the Lua binding and its tests.
#pragma once

#include <ekwrelay.h>

#include <cstddef>
#include <string>

namespace update {

// Parses an id string ("c3t4v9.1234l1p-1") into *item. Returns nullptr on
// success, else the error text. Every decimal field is bounded by the width
// of the field it fills.
const char* ParseEntity(const char* text, size_t length, EKWRELAY_EntityItem* item);

// Text of the version as scripts see it ("version" field and product names).
std::string VersionText(const EKWRELAY_EntityItem& item, bool product);
// "c%dt%dl%dp%dr%do%d"
std::string ComponentName(const EKWRELAY_EntityItem& item);
// "c%dt%dv<version text>l%dp%dr%do%d"
std::string ProductName(const EKWRELAY_EntityItem& item);
// "c%dt%dv%d.<minor as four digits>.%dl%dp%dr%do%d"
std::string ExtractName(const EKWRELAY_EntityItem& item);
// Friendly name of a known component, or nullptr.
const char* FriendlyName(const EKWRELAY_EntityItem& item);
bool IsScanEngine(const EKWRELAY_EntityItem& item);

// UTF-8 to wide text; a byte that is not part of valid UTF-8 becomes
// U+DC00 + byte, so that any byte string reaches the library intact.
std::wstring Widen(const char* text, size_t length);
// Library text to 8-bit text: characters of 128 and above become '?'.
std::string Narrow(const wchar_t* text);

}  // namespace update
