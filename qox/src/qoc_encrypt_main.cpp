// qoc_encrypt: enciphers a plain network policy into the form qoc reads
// without -r.
//   qoc_encrypt <plain.xml> <out> [seed]
// Without a seed the salt is random; with one it is derived from the seed, so
// the same input gives the same bytes.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qox/qoc_crypt.h"

namespace {

void usage(FILE* to, const char* prog) {
    std::fprintf(to,
                 "usage: %s <plain.xml> <out> [seed]\n"
                 "Enciphers a plain policy for qoc (AES-256-CBC, salted, under qoc's key).\n"
                 "Without a seed the salt is random; a seed makes the output repeatable.\n",
                 prog);
}

bool write_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

// A regular or absent output is written beside itself and renamed into place,
// so a failed run leaves an earlier file whole; anything else (a link, a FIFO,
// /dev/stdout) is opened and written as it is.
int write_output(const std::string& path, const std::vector<uint8_t>& bytes) {
    struct stat st {};
    const bool replace = ::lstat(path.c_str(), &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode);
    if (!replace) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0 || !write_all(fd, bytes)) {
            std::fprintf(stderr, "can't write %s: %s\n", path.c_str(), std::strerror(errno));
            if (fd >= 0) ::close(fd);
            return 1;
        }
        return ::close(fd) == 0 ? 0 : 1;
    }
    const std::string part = path + ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "can't write %s: %s\n", part.c_str(), std::strerror(errno));
        return 1;
    }
    const bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
    const int err = errno;
    if (::close(fd) != 0 || !ok || ::rename(part.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "can't write %s: %s\n", path.c_str(), std::strerror(ok ? errno : err));
        ::unlink(part.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        usage(stdout, argv[0]);
        return 0;
    }
    if (argc < 3 || argc > 4) {
        usage(stderr, argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "can't open %s\n", argv[1]);
        return 1;
    }
    const std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> bytes;
    try {
        if (argc > 3) {
            char* end = nullptr;
            const unsigned long seed = std::strtoul(argv[3], &end, 0);
            if (!*argv[3] || *end) {
                std::fprintf(stderr, "invalid seed '%s'\n", argv[3]);
                return 2;
            }
            bytes = qox::encrypt_policy(plain, unsigned(seed));
        } else {
            uint8_t salt[16];
            if (RAND_bytes(salt, sizeof salt) != 1) {
                std::fprintf(stderr, "no random salt\n");
                return 1;
            }
            bytes = qox::encrypt_policy(plain, salt);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "encryption failed: %s\n", e.what());
        return 1;
    }
    return write_output(argv[2], bytes);
}
