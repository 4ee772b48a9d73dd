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

std::string tarn_suffixed_candidate(const std::string &path, const std::string &suffix, unsigned n)
{
    std::string whole = path;
    while (whole.size() > 1 && whole.back() == '/')
        whole.pop_back();
    const size_t slash = whole.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : whole.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? whole : whole.substr(slash + 1);
    /* Appended piece by piece: GCC 12 at -O3 takes "." + to_string(n) for
     * an overlapping copy (-Wrestrict). */
    std::string tail = suffix;
    if (n)
        tail.append(1, '.').append(std::to_string(n));
    std::string out = folder;
    return out.append(cut(base, kNameMax - tail.size())).append(tail);
}

std::string tarn_free_suffixed_name(const std::string &path, const std::string &suffix,
                                    const std::function<bool(const std::string &name)> &usable)
{
    for (unsigned n = 0; n < TARN_ASIDE_TRIES; ++n) {
        const std::string name = tarn_suffixed_candidate(path, suffix, n);
        struct stat st;
        if (lstat(name.c_str(), &st) == 0) {
            if (usable && usable(name))
                return name;
            continue;
        }
        if (errno == ENOENT)
            return name;
        return "";
    }
    errno = EEXIST;
    return "";
}

std::string tarn_aside_candidate(const std::string &path, unsigned n)
{
    return tarn_suffixed_candidate(path, ".untrusted", n);
}

std::string tarn_free_aside_name(const std::string &path)
{
    return tarn_free_suffixed_name(path, ".untrusted");
}
