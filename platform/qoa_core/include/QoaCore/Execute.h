// Runs a program without a shell and collects its output.
#pragma once

#include <string>
#include <vector>

#include <wx/string.h>

namespace QoaCore {

// Runs `command` with `args` (fork and exec, no shell), standard output and
// error captured into `output`. True when the program ran and exited normally
// with code 0; otherwise `error` tells why (exec failure, exit code, signal).
bool Execute(const wxString& command, const std::vector<wxString>& args, wxString& output, int& exitCode,
             wxString& error);

} // namespace QoaCore
