// qofc: loads a compiled filter file into the kernel filter driver, or
// clears the driver's filter configuration.
#include <fcntl.h>
#include <libgen.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qox/fc_driver.h"
#include "qox/format.h"

namespace {

const char* prog = "qofc";

[[noreturn]] void help(int status) {
    FILE* out = status == 0 ? stdout : stderr;
    std::fprintf(out,
                 "%s - Korvane Filter Control\n\n%s [-h | -c | -l <file.bin>]\n\n"
                 "  -h               print this help\n"
                 "  -c               clear configuration\n"
                 "  -l               load configuration file\n\n"
                 "Example:\n  %s -l  /var/opt/qo_agent/config.bin\n",
                 prog, prog, prog);
    std::exit(status);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void bail(const char* fmt, ...) {
    const int saved = errno;
    std::fflush(stdout);
    std::fflush(stderr);
    std::fputs("ERROR: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    if (saved != 0) std::fprintf(stderr, "\nERROR: %s", std::strerror(saved));
    std::fputs("\n", stderr);
    std::exit(-1);
}

int open_device() {
    const int fd = fc_dev_open("/dev/qoa", O_RDWR);
    if (fd < 0) bail("open /dev/qoa failed");
    return fd;
}

int request(int fd, unsigned long req, qoa_ioctl_arg* arg) {
    const int rc = fc_dev_ioctl(fd, req, arg);
    return rc == -1 ? errno : rc;
}

[[noreturn]] void clear_config() {
    const int fd = open_device();
    qoa_ioctl_arg arg{};
    const int rc = request(fd, qox::QOA_IOCTL_CLR_FILTER_CONFIG, &arg);
    if (rc != 0 && rc != qox::QOA_DRIVER_NOTHING_LOADED) bail("ioctl QOA_IOCTL_CLR_FILTER_CONFIG, rc=%d", rc);
    fc_dev_close(fd);
    std::printf("success.\n");
    std::exit(0);
}

// Reads exactly n bytes, whatever the size of each read; a file that ends
// early was cut after its size was taken.
void read_whole(int fd, uint8_t* buf, size_t n, const char* path) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) bail("read of %s failed", path);
        if (r == 0) {
            errno = 0;
            bail("%s was cut while reading, %lld of %lld bytes", path, (long long)got, (long long)n);
        }
        got += size_t(r);
    }
}

[[noreturn]] void load_config(const char* path) {
    using namespace qox;
    if (!path) bail("need to specify a file to load");
    // Non-blocking open: a pipe put in the file's place must not hold the
    // tool (it then shows up as too small).
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) bail("open %s failed", path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) bail("fstat on %s failed", path);
    const long long size = st.st_size;
    if (size < (long long)QOX_HEADER_SIZE) bail("%s seems too small, %d bytes", path, int(size));
    // The driver takes a 32-bit length: a larger file cannot be passed whole.
    if (size > 0xffffffffLL) bail("%s is too large, %lld bytes", path, size);
    // Past the size check: the reads may wait again (a locked file).
    if (const int fl = ::fcntl(fd, F_GETFL); fl != -1) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    // The contents are copied into a private read-only mapping rather than
    // mapping the file itself: a file cut by someone else while it is mapped
    // would end the tool (or the driver's copy) with SIGBUS, and a file
    // rewritten in place would reach the driver half old, half new.
    void* map = ::mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) bail("mmap of %s (%d) failed", path, int(size));
    read_whole(fd, static_cast<uint8_t*>(map), size_t(size), path);
    if (::mprotect(map, size_t(size), PROT_READ) != 0) bail("mmap of %s (%d) failed", path, int(size));
    const auto* b = static_cast<const uint8_t*>(map);

    const uint32_t rev = get_be32(b + hdr::revision);
    uint32_t ver[4];
    bool match = rev == QOX_CONFIG_REVISION;
    for (int i = 0; i < 4; ++i) {
        ver[i] = get_be32(b + hdr::version + 4 * i);
        if (ver[i] != QOX_CONFIG_VERSION[i]) match = false;
    }
    if (match)
        std::printf("R%u.%u.%u.%u (%d)\n", ver[0], ver[1], ver[2], ver[3], int(QOX_CONFIG_REVISION));
    else
        std::printf("config revision %d (expected %u)\n", int(rev), QOX_CONFIG_REVISION);

    const int dev = open_device();
    qoa_ioctl_arg arg{};
    arg.addr = uint64_t(uintptr_t(map));
    arg.len = uint32_t(size);
    const int rc = request(dev, QOA_IOCTL_SET_FILTER_CONFIG, &arg);
    if (rc != 0) {
        if (match)
            bail("ioctl(QOA_IOCTL_SET_FILTER_CONFIG) returned error %d.\n"
                 "ERROR: driver R%u.%u.%u.%u didn't accept configuration.\n"
                 "       The file %s could be corrupt.\n"
                 "       Please reactivate your DE Vazur.\n",
                 rc, QOX_CONFIG_VERSION[0], QOX_CONFIG_VERSION[1], QOX_CONFIG_VERSION[2], QOX_CONFIG_VERSION[3], path);
        std::fprintf(stderr,
                     "WARNING: driver R%u.%u.%u.%u didn't accept R%u.%u.%u.%u configuration.\n"
                     "         It's normal to see this when upgrading QOA.  The DE Vazur will\n"
                     "         start shortly and configure the driver.\n",
                     QOX_CONFIG_VERSION[0], QOX_CONFIG_VERSION[1], QOX_CONFIG_VERSION[2], QOX_CONFIG_VERSION[3], ver[0],
                     ver[1], ver[2], ver[3]);
    }
    fc_dev_close(dev);
    ::close(fd);
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    static char name[4096];
    std::snprintf(name, sizeof name, "%s", argc > 0 && argv[0] ? argv[0] : "qofc");
    prog = ::basename(name);
    errno = 0;
    if (argc < 2) help(1);
    const char* opt = argv[1];
    if (opt[0] != '-' || opt[1] == '\0' || opt[2] != '\0') help(1);
    switch (opt[1]) {
    case 'h':
        help(0);
    case 'c':
        clear_config();
    case 'l':
        load_config(argc > 2 ? argv[2] : nullptr);
    default:
        bail("unknown option %s; try -h", opt);
    }
}
