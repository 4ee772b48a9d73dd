#include "tarn_aside_name.h"

#include <cerrno>
#include <climits>
#include <sys/stat.h>

namespace {

/* Bytes of a component the file system takes (NAME_MAX on every one the
 * daemon runs on). */
constexpr size_t kNameMax = NAME_MAX;

/* Cut at most `keep` bytes of `name`, never inside a UTF-8 sequence, so the
 * shortened name stays as readable as the original. */
std::string cut(const std::string &name, size_t keep)
{
    if (name.size() <= keep)
        return name;
    size_t end = keep;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    return name.substr(0, end);
}

} // namespace

std::string tarn_aside_candidate(const std::string &path, unsigned n)
{
    std::string whole = path;
    while (whole.size() > 1 && whole.back() == '/')
        whole.pop_back();
    const size_t slash = whole.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : whole.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? whole : whole.substr(slash + 1);
    const std::string suffix = ".untrusted" + (n ? "." + std::to_string(n) : std::string());
    return folder + cut(base, kNameMax - suffix.size()) + suffix;
}

std::string tarn_free_aside_name(const std::string &path)
{
    for (unsigned n = 0; n < TARN_ASIDE_TRIES; ++n) {
        const std::string name = tarn_aside_candidate(path, n);
        struct stat st;
        if (lstat(name.c_str(), &st) == 0)
            continue;
        if (errno == ENOENT)
            return name;
        return "";
    }
    errno = EEXIST;
    return "";
}
