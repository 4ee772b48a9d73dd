/*
 * Reads a whole file into memory under a byte bound and gives a readable reason whenever it
 * refuses. open_checked opens the path and refuses missing or unreadable paths, non-regular files,
 * links when they are not followed, and files whose stat size is over the bound. tarn_read_fd then
 * reads until end of file. tarn_read_file runs both steps in turn, while tarn_read_refusal runs
 * only the checks and returns the reason.
 */
#include "tarn_read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "tarn_folder_rule.h"

namespace {

// Closes on scope exit, so every return path releases the descriptor.
struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

/* Opens and judges the file; on success the descriptor and its size. */
bool open_checked(const std::string &path, size_t bound, bool follow_links, tarn_read_result &r, Fd &fd,
                  off_t &size)
{
    const std::string shown = tarn_shown_name(path);
    /* Non-blocking: a FIFO's open returns at once, writer or not. */
    fd.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (fd.fd < 0) {
        r.err = errno;
        struct stat st;
        // With O_NOFOLLOW, ELOOP means the last name is a link. lstat confirms it, and the error
        // code is cleared so the result reads as a refusal, not an I/O failure.
        if (r.err == ELOOP && !follow_links && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            r.err = 0;
            r.why = shown + " is not a regular file (a symbolic link)";
        } else if (r.err == ENOENT)
            r.why = shown + " is missing";
        else
            r.why = shown + " can not be read: " + strerror(r.err);
        return false;
    }
    struct stat st;
    if (fstat(fd.fd, &st) != 0) {
        r.err = errno;
        r.why = shown + " can not be read: " + strerror(r.err);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        r.why = shown + " is not a regular file (" + tarn_file_kind(st.st_mode) + ")";
        return false;
    }
    // For example, a 5000-byte file against a bound of 4096 is refused here before any read.
    if (static_cast<unsigned long long>(st.st_size) > bound) {
        r.why = shown + " is larger than " + std::to_string(bound) + " bytes";
        return false;
    }
    size = st.st_size;
    return true;
}

} // namespace

std::string tarn_file_kind(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return "a regular file";
    case S_IFIFO:
        return "a FIFO";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFDIR:
        return "a folder";
    case S_IFSOCK:
        return "a socket";
    case S_IFLNK:
        return "a symbolic link";
    default:
        return "of an unknown kind";
    }
}

tarn_read_result tarn_read_fd(int fd, const std::string &path, size_t bound)
{
    tarn_read_result r;
    struct stat st;
    /* The size only sizes the first buffer: a file may grow or shrink. */
    const size_t size = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    /* One byte past the bound tells a file that grew past it. */
    const size_t limit = bound < SIZE_MAX ? bound + 1 : bound;
    std::string buf;
    // For bound 10 and a 4-byte file, limit is 11 and the buffer is 5. The fifth byte gives the
    // end-of-file read room without a resize.
    buf.resize(std::min(limit, size < SIZE_MAX ? size + 1 : size));
    size_t got = 0;
    for (;;) {
        if (got == buf.size()) {
            if (buf.size() >= limit)
                break;
            // If stat gave no size, the buffer starts empty and grows to 4096 bytes, then doubles,
            // never past limit.
            buf.resize(std::min(limit, std::max(buf.size() * 2, size_t(4096))));
        }
        const ssize_t n = read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            r.err = errno;
            r.why = tarn_shown_name(path) + " can not be read: " + strerror(r.err);
            return r;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    // With bound 10, a file that grew to 20 bytes stops at 11 bytes read and is refused here.
    if (got > bound) {
        r.why = tarn_shown_name(path) + " is larger than " + std::to_string(bound) + " bytes";
        return r;
    }
    buf.resize(got);
    r.content = std::move(buf);
    r.ok = true;
    return r;
}

tarn_read_result tarn_read_file(const std::string &path, size_t bound, bool follow_links)
{
    tarn_read_result r;
    Fd fd{-1};
    off_t size = 0;
    if (!open_checked(path, bound, follow_links, r, fd, size))
        return r;
    return tarn_read_fd(fd.fd, path, bound);
}

std::string tarn_read_refusal(const std::string &path, size_t bound, bool *missing)
{
    tarn_read_result r;
    Fd fd{-1};
    off_t size = 0;
    // Unlike tarn_read_file, links are followed here; an empty result means the file passed every
    // check.
    const bool ok = open_checked(path, bound, true, r, fd, size);
    if (missing)
        *missing = r.missing();
    return ok ? std::string() : r.why;
}
