// ZIP archive extraction with a per-entry decision callback.
#pragma once

#include <wx/string.h>

class wxZipEntry;

namespace QoaCore {

// Called once per entry with the entry and the path it would be written to;
// true extracts it there, false skips it. Entries whose target does not lie
// inside the destination folder never reach the callback: they are logged and
// skipped.
using UnzipCallback = bool (*)(void* user, const wxZipEntry* entry, const wxString& target);

// True when the archive could be read to its end and every accepted entry was
// written. Accepted entries replace their targets only when all of them were
// written whole: otherwise no file is changed (missing folders of accepted
// entries are still created).
bool Unzip(const wxString& archive, const wxString& destDir, UnzipCallback callback, void* user);

// Target path of an archive entry name below destDir, or empty when the name
// is absolute, climbs out with "..", or leads through a symbolic link that
// points outside destDir.
wxString UnzipTargetPath(const wxString& destDir, const wxString& entryName);

} // namespace QoaCore
