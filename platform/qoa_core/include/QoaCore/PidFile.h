// Pid files: one decimal process id and a newline.
#pragma once

#include <sys/types.h>

#include <wx/string.h>

namespace QoaCore {

// Pid stored in the file; 0 when it is missing, unreadable or not a positive number.
pid_t ReadPidFile(const wxString& path);
// Writes the calling process's pid (mode 0644, replaced atomically). True on success.
bool WritePidFile(const wxString& path);

} // namespace QoaCore
