// Hexadecimal text of bytes and back.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <wx/buffer.h>
#include <wx/string.h>

namespace QoaCore {

wxString toHexString(const void* data, size_t length, bool upperCase = false);
wxString toHexString(const wxMemoryBuffer& bytes, bool upperCase = false);

// Accepts either case. An odd length or any non-hex character (white space
// included) gives false and leaves `out` empty.
bool fromHexString(const wxString& text, wxMemoryBuffer& out);
bool fromHexString(std::string_view text, std::vector<unsigned char>& out);

}  // namespace QoaCore
