// The real driver: the device node and its ioctl requests.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "qox/fc_driver.h"

extern "C" int fc_dev_open(const char* path, int flags) { return ::open(path, flags); }
extern "C" int fc_dev_ioctl(int fd, unsigned long request, struct qoa_ioctl_arg* arg) {
    return ::ioctl(fd, request, arg);
}
extern "C" int fc_dev_close(int fd) { return ::close(fd); }
