// I/O plug-in over a file opened read-only on a path.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "metainv_helpers.h"
#include "tarn_log.h"

namespace {

int IoGetSize(int64_t handle, uint32_t *size)
{
    struct stat st;
    int rc = fstat(int(handle), &st);
    if (rc < 0) {
        TARN_LOG(3, "fstat(%ld) = %d", long(handle), rc);
        return -1;
    }
    if (size)
        *size = uint32_t(st.st_size);
    return 0;
}

int IoSeek(int64_t handle, int64_t offset, uint32_t *new_pos, int whence)
{
    off_t rc = lseek(int(handle), off_t(offset), whence);
    // A position past 2 GiB is a success; only the call's own result says failure.
    if (rc < 0) {
        TARN_LOG(3, "lseek() = %d", int(rc));
        return -1;
    }
    if (new_pos)
        *new_pos = uint32_t(rc);
    return 0;
}

int IoRead(int64_t handle, void *buf, uint32_t len, uint32_t *count)
{
    ssize_t rc;
    do
        rc = read(int(handle), buf, len);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        TARN_LOG(3, "read() = %d", int(rc));
        return -1;
    }
    if (count)
        *count = uint32_t(rc);
    return 0;
}

int IoWrite(int64_t handle, const void *buf, uint32_t len, uint32_t *count)
{
    ssize_t rc = write(int(handle), buf, len);
    if (rc < 0) {
        TARN_LOG(3, "write() = %d", int(rc));
        return -1;
    }
    if (count)
        *count = uint32_t(rc);
    return 0;
}

} // namespace

extern "C" XQIOPlugIn *CreateMetaInvIOPlugin(const char *path)
{
    if (!path) {
        TARN_LOG(3, "Invalid parameter");
        return nullptr;
    }
    // Regular files only: a device is not even opened (an open may act) and
    // never reports the end of its content; a FIFO would block the open
    // (hence O_NONBLOCK, cleared once the descriptor is checked too).
    struct stat st;
    int fd = stat(path, &st) == 0 && S_ISREG(st.st_mode) ? open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)
                                                         : -1;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0)) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        TARN_LOG(3, "open(%s) failed", path);
        return nullptr;
    }
    auto *io = static_cast<XQIOPlugIn *>(calloc(1, sizeof(XQIOPlugIn)));
    if (!io) {
        close(fd);
        return nullptr;
    }
    io->cb_Size = sizeof(XQIOPlugIn);
    io->handle = fd;
    io->cf_GetSize = IoGetSize;
    io->cf_Seek = IoSeek;
    io->cf_Read = IoRead;
    io->cf_Write = IoWrite;
    return io;
}

extern "C" void FreeMetaInvIOPlugin(XQIOPlugIn *io)
{
    if (!io)
        return;
    if (io->handle >= 0)
        close(int(io->handle));
    free(io);
}
