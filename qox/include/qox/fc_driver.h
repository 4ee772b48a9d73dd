// The filter control tool's only way to the kernel filter driver. The
// production tool links the system calls; a test build links a stand-in
// driver with the same three functions.
#pragma once

#include <cstdint>

extern "C" {
// Argument record of both driver requests, in host order (the driver reads
// it from the caller's memory).
struct qoa_ioctl_arg {
    uint64_t addr;   // start of the file's contents in the caller's memory
    uint64_t resv1;
    uint32_t len;    // length in bytes
    uint32_t resv2;
};

int fc_dev_open(const char* path, int flags);
int fc_dev_ioctl(int fd, unsigned long request, struct qoa_ioctl_arg* arg);
int fc_dev_close(int fd);
}

static_assert(sizeof(qoa_ioctl_arg) == 24, "driver argument record is 24 bytes");
