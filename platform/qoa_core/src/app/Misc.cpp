/*
 * Restricts a file, or a folder tree, to its owner; also gives wall-clock milliseconds and counts
 * OpenSSL thread setups.
 */
#include "QoaCore/Misc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

namespace QoaCore {

namespace {

std::atomic<int> g_sslThreadSetups{0};

bool SecurePath(const std::string& path, bool recursive, int depth)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return false;
    // A file keeps only its owner bits: 0644 becomes 0600, 0755 becomes 0700.
    if (!S_ISDIR(st.st_mode))
        return ::chmod(path.c_str(), st.st_mode & 0700) == 0;
    bool ok = ::chmod(path.c_str(), 0700) == 0;
    // A folder more than 64 levels down is set to 0700 but not entered.
    if (!recursive || depth > 64)
        return ok;
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return false;
    while (struct dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string child = path + "/" + name;
        struct stat cst;
        if (::lstat(child.c_str(), &cst) == 0 && S_ISLNK(cst.st_mode))
            continue; // links are left alone: their targets may lie elsewhere
        // The recursive call comes first, so every child is processed even after a failure; the
        // result is false if any child failed.
        ok = SecurePath(child, true, depth + 1) && ok;
    }
    ::closedir(dir);
    return ok;
}

} // namespace

bool SecureFileOrDirectory(const wxString& path, bool recursive)
{
    return SecurePath(std::string(path.utf8_str()), recursive, 0);
}

int64_t TimeNowMillis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void OpenSSLThreadSetup() { ++g_sslThreadSetups; }

void OpenSSLThreadShutdown()
{
    if (g_sslThreadSetups > 0)
        --g_sslThreadSetups;
}

} // namespace QoaCore
