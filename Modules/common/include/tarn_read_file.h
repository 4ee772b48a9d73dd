/* Reading a file the daemon takes its settings from, whatever stands at its
 * name: a FIFO is never waited on (its open would block until a writer
 * comes), a device is never read (/dev/zero has no end), and a file larger
 * than the caller's bound is refused rather than held in memory. */
#ifndef TARN_READ_FILE_H
#define TARN_READ_FILE_H

#ifdef __cplusplus
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>

/* What each file read at the start may weigh. */
/* qo_am.ini: a "main" line and a line of arguments for some modules. */
constexpr size_t kTarnSettingsFileMax = size_t(1) << 20;
/* qo_agent.version: one version word. */
constexpr size_t kTarnVersionFileMax = size_t(4) << 10;

struct tarn_read_result {
    bool ok = false;
    /* errno of an open, fstat or read that failed; 0 when the file was
     * refused for what it is or what it weighs. */
    int err = 0;
    std::string content;
    /* Why it was not read, naming the file: "<file> is missing", "<file> is
     * not a regular file (a FIFO)", "<file> is larger than N bytes", "<file>
     * can not be read: <errno text>". */
    std::string why;
    bool missing() const { return !ok && err == ENOENT; }
};

/* The content of a regular file of at most `bound` bytes. A symbolic link
 * at the name is followed unless follow_links is false (then it is refused
 * as not a regular file); what it leads to must be a regular file. A file
 * that grows past the bound while it is read is refused, never read on. */
tarn_read_result tarn_read_file(const std::string &path, size_t bound, bool follow_links = true);

/* What a descriptor opened and judged by the caller leads to, read from
 * where it stands: at most `bound` bytes, or refused as larger than it
 * (never read on past bound + 1). `path` only names it in why. */
tarn_read_result tarn_read_fd(int fd, const std::string &path, size_t bound);

/* The same judgement without reading: empty when the file may be read,
 * else why not (as above). For a file another library reads by its name. */
std::string tarn_read_refusal(const std::string &path, size_t bound, bool *missing = nullptr);

/* "a FIFO", "a character device", "a folder", ... for a file's mode. */
std::string tarn_file_kind(mode_t mode);
#endif

#endif
