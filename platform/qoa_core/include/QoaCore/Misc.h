// Small process helpers of the agent core.
#pragma once

#include <cstdint>

#include <wx/string.h>

namespace QoaCore {

// Restricts a file (owner bits kept, group and others cleared) or a folder
// (0700) to its owner. `recursive` also
// restricts the folder's content. True on success.
bool SecureFileOrDirectory(const wxString& path, bool recursive);
// Milliseconds since the epoch.
int64_t TimeNowMillis();
// Thread set-up of OpenSSL; OpenSSL 3 locks itself, so these only count calls.
void OpenSSLThreadSetup();
void OpenSSLThreadShutdown();

} // namespace QoaCore
