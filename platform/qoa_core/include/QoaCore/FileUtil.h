// File helpers of the agent core.
#pragma once

#include <cstdio>

#include <wx/string.h>

namespace QoaCore {

// fopen with the same modes ("r", "w", "a", with "+", "b", "x", "e"), except
// that a file it creates is owner-only (0600) whatever the umask allows, and
// the descriptor is close-on-exec. Returns null with errno set on failure.
FILE* qoFopen(const char* path, const char* mode);
FILE* qoFopen(const wxString& path, const wxString& mode);

}  // namespace QoaCore
