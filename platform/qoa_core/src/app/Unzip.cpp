/*
 * Extracts a ZIP archive into an existing folder while keeping every written path inside it. Parts
 * left by an earlier run are swept first. Each entry name is split and checked, resolved to a
 * target under the folder's real path, and may be skipped by the caller's callback. Its folders
 * are then made, and its data is written beside the target under a part suffix. Only when every
 * entry was written and the archive was read without error are the parts renamed onto their
 * targets and the folders synced; otherwise all parts are removed.
 */
#include "QoaCore/Unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

namespace QoaCore {

namespace {

std::string RealPath(const std::string& path)
{
    char buf[PATH_MAX];
    // An empty result means the path could not be resolved, and callers treat it as a refusal.
    if (!::realpath(path.c_str(), buf))
        return {};
    return buf;
}

bool Inside(const std::string& base, const std::string& path)
{
    if (base == "/")
        return !path.empty() && path[0] == '/';
    // The character after the prefix must be a slash: with base "/opt/app", "/opt/app/x" is inside
    // and "/opt/app2/x" is not.
    return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                            path[base.size()] == '/');
}

bool MakeDirs(const std::string& base, const std::vector<std::string>& parts, size_t count)
{
    std::string path = base;
    // Only the first count parts are made, so a file entry passes one fewer and leaves out its own
    // name.
    for (size_t i = 0; i < count; ++i) {
        path += "/" + parts[i];
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) {
            // A link to a folder inside the destination (lib -> lib64) is
            // followed, as UnzipTargetPath allows; any other is refused.
            if (S_ISLNK(st.st_mode)) {
                struct stat to;
                if (::stat(path.c_str(), &to) != 0 || !S_ISDIR(to.st_mode) || !Inside(base, RealPath(path)))
                    return false;
                continue;
            }
            // An existing non-folder in the way fails the call and is not replaced.
            if (!S_ISDIR(st.st_mode))
                return false;
            continue;
        }
        if (::mkdir(path.c_str(), 0755) != 0)
            return false;
    }
    return true;
}

// Components of an entry name, or empty when it is absolute or climbs out.
bool SplitEntryName(const std::string& name, std::vector<std::string>& parts)
{
    parts.clear();
    if (name.empty() || name[0] == '/' || name[0] == '\\')
        return false;
    if (name.size() >= 2 && name[1] == ':') // a drive letter
        return false;
    size_t start = 0;
    // Slash and backslash both separate parts, and ".." drops the part before it: "a/./b//c" gives
    // a, b, c; "a/../b" gives b; "../x" is refused.
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = name.size();
        std::string part = name.substr(start, end - start);
        if (part == "..") {
            if (parts.empty())
                return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    // A name that resolves to nothing, such as "a/..", is refused as well.
    return !parts.empty();
}

// An accepted entry is written beside its target under this suffix; the
// targets are replaced only once every entry was written whole, so a damaged
// archive leaves what is installed as it was.
constexpr char kPartSuffix[] = ".unzip-part";

bool WriteEntry(wxZipInputStream& zip, const std::string& path, mode_t mode)
{
    // A file left by an extraction that died is taken over; O_EXCL and
    // O_NOFOLLOW: never write through a link that was planted there.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        wxLogSysError("Unable to replace %s", path);
        return false;
    }
    // mode applies only because the file is created here, and the process umask still masks it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        wxLogSysError("Unable to create %s", path);
        return false;
    }
    bool ok = true;
    char buf[65536];
    while (ok) {
        zip.Read(buf, sizeof buf);
        const size_t got = zip.LastRead();
        if (got > 0) {
            size_t done = 0;
            // write may take fewer bytes than offered, so the loop resumes at done until the whole
            // block is written.
            while (done < got) {
                ssize_t w = ::write(fd, buf + done, got - done);
                if (w <= 0) {
                    wxLogSysError("Unable to write %s", path);
                    ok = false;
                    break;
                }
                done += static_cast<size_t>(w);
            }
        }
        // The loop stops at the entry's end; a read error is found afterwards from the stream
        // state.
        if (got == 0 || zip.Eof())
            break;
    }
    if (zip.GetLastError() == wxSTREAM_READ_ERROR) {
        wxLogError("Unable to read the archive entry for %s", path);
        ok = false;
    }
    // The data reaches the disk before the part is renamed over its target.
    if (ok && ::fsync(fd) != 0) {
        wxLogSysError("Unable to write %s", path);
        ok = false;
    }
    if (::close(fd) != 0)
        ok = false;
    if (!ok)
        ::unlink(path.c_str());
    return ok;
}

// Removes what extractions that died left below the folder.
void SweepParts(const std::string& base)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // Any error ends the walk quietly; links to folders are not followed.
    for (fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        // Only regular files that are not links and whose names end in the part suffix are
        // removed.
        if (it->path().filename().string().ends_with(kPartSuffix) && it->is_regular_file(kind) &&
            !it->is_symlink(kind) && ::unlink(it->path().c_str()) == 0)
            wxLogWarning("Removed %s, left by an extraction that did not end", it->path().string());
    }
}

} // namespace

wxString UnzipTargetPath(const wxString& destDir, const wxString& entryName)
{
    std::vector<std::string> parts;
    if (!SplitEntryName(std::string(entryName.utf8_str()), parts))
        return {};
    const std::string base = RealPath(std::string(destDir.utf8_str()));
    if (base.empty())
        return {};
    // Every part that already exists must still resolve inside the folder, so
    // a link planted in the tree cannot carry an entry elsewhere.
    std::string path = base == "/" ? "" : base;
    for (const std::string& part : parts) {
        path += "/" + part;
        struct stat st;
        // A missing component cannot be a link, and nothing below it exists either.
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            const std::string real = RealPath(path);
            if (real.empty() || !Inside(base, real))
                return {};
        }
    }
    return wxString::FromUTF8(path);
}

bool Unzip(const wxString& archive, const wxString& destDir, UnzipCallback callback, void* user)
{
    wxFFileInputStream file(archive);
    if (!file.IsOk()) {
        wxLogError("Unable to open archive %s", archive);
        return false;
    }
    wxZipInputStream zip(file);
    if (!zip.IsOk()) {
        wxLogError("%s is not a ZIP archive", archive);
        return false;
    }
    const std::string base = RealPath(std::string(destDir.utf8_str()));
    if (base.empty()) {
        wxLogError("Destination folder %s does not exist", destDir);
        return false;
    }

    SweepParts(base);

    bool ok = true;
    // Written entries and their targets, in archive order; a later entry for
    // the same target replaces an earlier one.
    std::vector<std::pair<std::string, std::string>> staged;
    std::unique_ptr<wxZipEntry> entry;
    while (entry.reset(zip.GetNextEntry()), entry) {
        const wxString name = entry->GetName(wxPATH_UNIX);
        const wxString target = UnzipTargetPath(destDir, entry->GetInternalName());
        if (target.empty()) {
            wxLogWarning("Refusing entry '%s' of %s: it does not resolve inside %s", entry->GetInternalName(),
                         archive, destDir);
            continue;
        }
        // A false return from the callback skips the entry without failing the extraction.
        if (callback && !callback(user, entry.get(), target))
            continue;

        std::vector<std::string> parts;
        // This split succeeds here because UnzipTargetPath accepted the same name, so parts holds
        // at least one element and parts.size() - 1 does not wrap.
        SplitEntryName(std::string(entry->GetInternalName().utf8_str()), parts);
        if (entry->IsDir()) {
            if (!MakeDirs(base, parts, parts.size())) {
                wxLogError("Unable to create folder %s", target);
                // The failure is recorded and the loop goes on, so every bad entry is logged
                // before anything is discarded.
                ok = false;
            }
            continue;
        }
        if (!MakeDirs(base, parts, parts.size() - 1)) {
            wxLogError("Unable to create the folder of %s", target);
            ok = false;
            continue;
        }
        // Group and other lose write, and the owner always gets read and write: 0444 becomes 0644,
        // 0777 becomes 0755.
        mode_t mode = static_cast<mode_t>(entry->GetMode()) & 0755;
        if ((mode & 0600) != 0600)
            mode |= 0600;
        const std::string to = std::string(target.utf8_str());
        const std::string part = to + kPartSuffix;
        if (!WriteEntry(zip, part, mode)) {
            ok = false;
            continue;
        }
        // A repeated target keeps one pair: WriteEntry already replaced its part file, so the
        // older pair is dropped and the new one appended.
        std::erase_if(staged, [&](const auto& s) { return s.second == to; });
        staged.emplace_back(part, to);
    }
    if (zip.GetLastError() != wxSTREAM_EOF && zip.GetLastError() != wxSTREAM_NO_ERROR) {
        wxLogError("Archive %s is damaged", archive);
        ok = false;
    }
    if (!ok) {
        // Only part files are removed; no target has been touched at this point.
        for (const auto& s : staged)
            ::unlink(s.first.c_str());
        if (!staged.empty())
            wxLogError("Nothing of %s was installed: the files stay as they were", archive);
        return false;
    }
    std::vector<std::string> folders;
    for (const auto& s : staged) {
        // A failed rename drops only that entry; the others are still renamed and the result
        // becomes false.
        if (::rename(s.first.c_str(), s.second.c_str()) != 0) {
            wxLogSysError("Unable to replace %s", s.second);
            ::unlink(s.first.c_str());
            ok = false;
            continue;
        }
        folders.push_back(std::filesystem::path(s.second).parent_path().string());
    }
    // The new names are on disk before the caller marks the package as done.
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::string& folder : folders) {
        // Syncing a folder's descriptor puts its renamed entries on disk; a folder that cannot be
        // opened is skipped.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    return ok;
}

} // namespace QoaCore
