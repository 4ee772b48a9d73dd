// qoc: compiles the (encrypted) network-security policy into the compiled
// filter file.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qox/filter_file.h"
#include "qox/globals.h"
#include "qox/qoc_compile.h"
#include "qox/qoc_payload.h"

namespace {

constexpr const char* QOC_VERSION = "12.6.0.5894";
constexpr size_t QOC_PATH_MAX = 1024;

const char* const options_text =
    "\nOptions:\n  -h               print this help\n  -v               print version\n  -r               raw mode, no "
    "BIO (compression or encryption)\n  -s               dump statistics to qoc.stats\n  -g               guest "
    "mode\n  -o <outfile>     specify output file\n  -c <infile>      specify input file\n\nversion: %s\n";

void usage_line(const char* prog) {
    std::fprintf(stderr, "%s: [-g] [-h] [-r] [-s] [-o <outfile>] -c <infile>\n", prog);
}

[[noreturn]] void usage_error(const char* prog) {
    usage_line(prog);
    std::exit(1);
}

// Serialises concurrent guest-mode runs; failures are ignored.
void guest_lock() {
    const int fd = open("/tmp/qoc.lck", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) return;
    if (lockf(fd, F_LOCK, 0) != 0) {
        close(fd);
        return;
    }
    // Held until the process ends.
}

// "qoc.stats" in the current folder, truncated. Only a regular file is
// written: a link planted under that name is not followed (a run as root
// would truncate whatever it points at), and a pipe or device is not
// waited on. Any failure leaves the statistics off.
FILE* open_stats() {
    const int fd = open("qoc.stats", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st {};
    FILE* f = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "w") : nullptr;
    if (!f) close(fd);
    return f;
}

// Opens the temporary file under an exclusive lock, emptied. Runs for the
// same output take turns: none writes into a file that another is writing,
// nor into one that another has just renamed into place (the name then
// points at a new file, which is opened again). A leftover of a run that
// died is taken over.
int open_part_locked(const std::string& partpath) {
    for (;;) {
        const int fd = open(partpath.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return -1;
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat held {}, named {};
        if (fstat(fd, &held) == 0 && lstat(partpath.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            if (ftruncate(fd, 0) == 0) return fd;
            const int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        close(fd);
    }
}

// Makes a rename in the file's folder durable; best effort.
void sync_folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Whether the output is replaced through a temporary file and a rename: only
// when the name is free or holds a regular file. A link is written through,
// and a FIFO or a device is written into: renaming over them would replace
// the name instead of feeding what it stands for.
bool replace_by_rename(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Compiles into an output that is not replaced: it is opened as it is (a
// FIFO waits for its reader). The writer goes back to the header when it is
// done, which a pipe cannot do, so the file is made whole in an anonymous
// temporary first and copied out after; a regular file reached through a
// link is emptied only then, so a failed compile leaves it as it was.
int write_through(const std::string& outpath, qox_config_header& header) {
    const int fd = open(outpath.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    FILE* tmp = fd >= 0 ? std::tmpfile() : nullptr;
    if (!tmp) {
        const int err = errno;
        if (fd >= 0) close(fd);
        std::fprintf(stderr, "can't open %s for writing: %s\n", outpath.c_str(), std::strerror(err));
        return 1;
    }
    int rc = qox_write_filters(header, tmp);
    if (rc == 0 && (std::fflush(tmp) != 0 || std::ferror(tmp) || std::fseek(tmp, 0, SEEK_SET) != 0)) rc = -1;
    if (rc == 0) {
        // Diagnostics go out first: when the output is standard output
        // itself, they can then neither land inside the file nor, for a
        // regular file, be written over its start later.
        std::fflush(stdout);
        struct stat st {};
        const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        bool ok = !regular || ftruncate(fd, 0) == 0;
        char buf[65536];
        size_t n;
        while (ok && (n = std::fread(buf, 1, sizeof buf, tmp)) > 0) ok = write_all(fd, buf, n);
        if (ok && std::ferror(tmp)) ok = false;
        if (ok && regular && fsync(fd) != 0) ok = false;
        if (!ok) {
            std::fprintf(stderr, "can't write %s: %s\n", outpath.c_str(), std::strerror(errno));
            rc = -1;
        }
    }
    std::fclose(tmp);
    if (close(fd) != 0 && rc == 0) {
        std::fprintf(stderr, "can't write %s: %s\n", outpath.c_str(), std::strerror(errno));
        rc = -1;
    }
    if (rc != 0) {
        // The usual line, but nothing is removed: the name is a link, a FIFO
        // or a device, not a file of this run.
        std::fprintf(stderr, "qox_write_filters failed, deleting %s\n", outpath.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

extern "C" {
void wq_panic(void) {
    std::fputs("internal error...exiting", stderr);
    std::exit(1);
}

void wq_warn(const char* fmt, ...) {
    if (!fmt) return;
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
}

void WQ_Fingerprint_Debug(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

void produce_output(void*, const unsigned char* bytes, size_t len, const int* on) {
    if (on && *on) {
        std::fwrite(bytes, 1, len, stdout);
        std::fflush(stdout);
    }
}
}

int main(int argc, char** argv) {
    qoc_build_case_tables();
    const char* prog = argv[0] ? argv[0] : "qoc";

    const char* infile = nullptr;
    const char* outfile = nullptr;
    if (argc < 2) usage_error(prog);
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "-h") == 0) {
            usage_line(prog);
            std::printf(options_text, QOC_VERSION);
            return 0;
        } else if (std::strcmp(a, "-v") == 0) {
            std::printf("%s\n", QOC_VERSION);
            return 0;
        } else if (std::strcmp(a, "-g") == 0) {
            qoc_is_guest = 1;
            guest_lock();
        } else if (std::strcmp(a, "-r") == 0) {
            qoc_use_bio = 0;
        } else if (std::strcmp(a, "-s") == 0) {
            if (qoc_statsfp) std::fclose(qoc_statsfp);
            qoc_statsfp = open_stats();
        } else if (std::strcmp(a, "-c") == 0) {
            if (i + 1 >= argc) usage_error(prog);
            infile = argv[++i];
        } else if (std::strcmp(a, "-o") == 0) {
            if (i + 1 >= argc) usage_error(prog);
            outfile = argv[++i];
        } else {
            std::fprintf(stderr, "%s: invalid option '%s'\n\n", prog, a);
            usage_error(prog);
        }
    }
    if (!infile) usage_error(prog);

    FILE* in = std::fopen(infile, "rb");
    if (!in) {
        std::fprintf(stderr, "can't open %s\n", infile);
        return 1;
    }

    std::string dir = infile;
    size_t cut = dir.rfind('/');
    if (cut == std::string::npos) cut = dir.rfind('\\');
    dir = cut == std::string::npos ? std::string() : dir.substr(0, cut);

    qox_config_header header{};

    OpenSSL_add_all_ciphers();
    OpenSSL_add_all_digests();
    ERR_load_crypto_strings();

    BIO* bio = qoc_crypto_setup(in);
    if (!bio) {
        std::fprintf(stderr, "%s: error setting up bio\n", prog);
        return 1;
    }
    parsefilters(dir.c_str(), bio, header);
    qoc_crypto_cleanup(bio);
    std::fclose(in);

    std::string outpath;
    if (outfile) {
        outpath = outfile;
    } else {
        outpath = infile;
        if (size_t dot = outpath.rfind('.'); dot != std::string::npos) outpath.resize(dot);
        outpath += ".wqf";
    }
    if (outpath.size() >= QOC_PATH_MAX) {
        // Never write to a cut-down name that points somewhere else.
        std::fprintf(stderr, "output path too long: %s\n", outpath.c_str());
        return 1;
    }

    if (!replace_by_rename(outpath)) {
        const int rc = write_through(outpath, header);
        if (rc == 0) {
            if (qoc_statsfp) std::fclose(qoc_statsfp);
            OPENSSL_thread_stop();
        }
        return rc;
    }

    // Written beside the output under a temporary name, synced and renamed
    // over it: a compile that fails or dies while writing leaves the earlier
    // compiled file whole (the next compile may preload it), never a cut one.
    // A temporary file left by a run that died is taken over by the next.
    const std::string partpath = outpath + ".part";
    const int fd = open_part_locked(partpath);
    // The lock stays with this second descriptor until the rename is done.
    const int lock_fd = fd >= 0 ? dup(fd) : -1;
    FILE* out = lock_fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!out) {
        const int err = errno;
        if (fd >= 0) close(fd);
        if (lock_fd >= 0) close(lock_fd);
        std::fprintf(stderr, "can't open %s for writing: %s\n", outpath.c_str(), std::strerror(err));
        return 1;
    }
    int rc = qox_write_filters(header, out);
    if (rc == 0 && (std::fflush(out) != 0 || std::ferror(out) || fsync(fileno(out)) != 0)) rc = -1;
    if (std::fclose(out) != 0) rc = -1;
    if (rc == 0 && std::rename(partpath.c_str(), outpath.c_str()) != 0) {
        std::fprintf(stderr, "can't rename %s to %s: %s\n", partpath.c_str(), outpath.c_str(), std::strerror(errno));
        rc = -1;
    }
    if (rc != 0) {
        std::fprintf(stderr, "qox_write_filters failed, deleting %s\n", partpath.c_str());
        std::remove(partpath.c_str());
        close(lock_fd);
        return 1;
    }
    close(lock_fd);
    sync_folder_of(outpath);
    if (qoc_statsfp) std::fclose(qoc_statsfp);
    OPENSSL_thread_stop();
    return 0;
}
