// Stand-in filter driver for tests: it checks a loaded image with the filter
// file reader and records what it saw in a folder a test can read.
//
// Environment:
//   QOFC_FAKE_DIR         folder for the records: "image.wqf" (the bytes
//                         passed), "load.rc" (the reader's result), "loaded"
//                         (present while a configuration is loaded)
//   QOFC_FAKE_OPEN_ERRNO  opening the device fails with this errno
//   QOFC_FAKE_LOAD_RC     the load request answers this value (-1: errno EIO)
//   QOFC_FAKE_CLEAR_RC    the clear request answers this value (-1: errno EIO)
//   QOFC_FAKE_CUT         a file that opening the device truncates to zero
//                         bytes: someone else cutting the filter file after
//                         the tool took its size
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qox/fc_driver.h"
#include "qox/filter_file.h"
#include "qox/format.h"

namespace {

std::string state_path(const char* name) {
    const char* dir = std::getenv("QOFC_FAKE_DIR");
    if (!dir || !*dir) return {};
    return std::string(dir) + "/" + name;
}

void write_file(const char* name, const void* data, size_t n) {
    const std::string p = state_path(name);
    if (p.empty()) return;
    if (FILE* f = std::fopen(p.c_str(), "wb")) {
        std::fwrite(data, 1, n, f);
        std::fclose(f);
    }
}

bool forced(const char* var, int* rc) {
    const char* v = std::getenv(var);
    if (!v || !*v) return false;
    *rc = int(std::strtol(v, nullptr, 0));
    return true;
}

int answer(int rc) {
    if (rc == -1) errno = EIO;
    return rc;
}

}  // namespace

extern "C" int fc_dev_open(const char* path, int flags) {
    int e = 0;
    if (forced("QOFC_FAKE_OPEN_ERRNO", &e)) {
        errno = e;
        return -1;
    }
    if (const char* cut = std::getenv("QOFC_FAKE_CUT"); cut && *cut && ::truncate(cut, 0) != 0) return -1;
    if (std::strcmp(path, "/dev/qoa") != 0) {
        errno = ENOENT;
        return -1;
    }
    // A real descriptor, so that closing it behaves like closing the device.
    return ::open("/dev/null", flags & O_ACCMODE);
}

extern "C" int fc_dev_ioctl(int fd, unsigned long request, struct qoa_ioctl_arg* arg) {
    if (fd < 0 || !arg) {
        errno = EBADF;
        return -1;
    }
    int rc = 0;
    if (request == qox::QOA_IOCTL_SET_FILTER_CONFIG) {
        if (arg->resv1 || arg->resv2 || !arg->addr) {
            errno = EINVAL;
            return -1;
        }
        const auto* src = reinterpret_cast<const unsigned char*>(uintptr_t(arg->addr));
        std::vector<unsigned char> copy(src, src + arg->len);
        write_file("image.wqf", copy.data(), copy.size());
        const int check = qox_read_filters(copy.size(), copy.data());
        const std::string text = std::to_string(check) + "\n";
        write_file("load.rc", text.data(), text.size());
        if (check == 0) write_file("loaded", "1\n", 2);
        if (forced("QOFC_FAKE_LOAD_RC", &rc)) return answer(rc);
        if (check != 0) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    if (request == qox::QOA_IOCTL_CLR_FILTER_CONFIG) {
        if (arg->addr || arg->resv1 || arg->len || arg->resv2) {
            errno = EINVAL;
            return -1;
        }
        if (forced("QOFC_FAKE_CLEAR_RC", &rc)) return answer(rc);
        const std::string loaded = state_path("loaded");
        if (!loaded.empty() && ::unlink(loaded.c_str()) == 0) return 0;
        return qox::QOA_DRIVER_NOTHING_LOADED;
    }
    errno = ENOTTY;
    return -1;
}

extern "C" int fc_dev_close(int fd) { return ::close(fd); }
