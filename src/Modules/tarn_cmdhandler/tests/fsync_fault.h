/* Test fixture: this test binary's fsync, which can be made to fail (a disk
 * that cannot make the bytes durable) and counts the folders it syncs.
 * Include it in one source file of a test binary only. */
#ifndef CMD_TEST_FSYNC_FAULT_H
#define CMD_TEST_FSYNC_FAULT_H

#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace fsync_fault {
/* The errno of every fsync while not 0. */
inline std::atomic<int> fail_with{0};
/* Folders synced so far. */
inline std::atomic<int> folder_syncs{0};

/* Fails every fsync with err while it lives. */
struct Failing {
    explicit Failing(int err) { fail_with = err; }
    ~Failing() { fail_with = 0; }
};
} // namespace fsync_fault

extern "C" int fsync(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        ++fsync_fault::folder_syncs;
    if (int err = fsync_fault::fail_with.load()) {
        errno = err;
        return -1;
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

#endif
