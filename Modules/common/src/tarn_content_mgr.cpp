#include "tarn_content_mgr.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "tarn_log.h"

namespace {

/* Key (32 bytes) and right after it the IV (12 bytes), kept together in the
 * library's constant data. */
const unsigned char kContentKeyIV[32 + 12] = {
    0x9d, 0x04, 0xe7, 0xb1, 0xc3, 0x5a, 0x28, 0xf6, 0x01, 0x7e, 0x4b, 0xd9, 0xa2, 0xc8, 0x6f, 0x13,
    0x5b, 0xe0, 0xd7, 0x4a, 0x19, 0xc3, 0xf8, 0x62, 0x7a, 0xd5, 0xe0, 0x4b, 0x91, 0xf3, 0xc6, 0xa8,
    0x4f, 0x2c, 0x91, 0xe0, 0x7a, 0xb3, 0x5d, 0x68, 0xc1, 0xe0, 0xf7, 0x9a,
};
const unsigned char *const kContentKey = kContentKeyIV;
const unsigned char *const kContentIV = kContentKeyIV + 32;

/* The output buffer of the file functions is this much larger than the input. */
constexpr int kOutputSlack = 32;

const char *LastSslError()
{
    unsigned long e = ERR_peek_last_error();
    const char *s = e ? ERR_reason_error_string(e) : nullptr;
    return s ? s : "unknown error";
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct FileClose {
    void operator()(FILE *f) const { fclose(f); }
};
struct MemFree {
    void operator()(unsigned char *p) const { free(p); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;
using BufPtr = std::unique_ptr<unsigned char, MemFree>;

/* An input file opened without waiting on a FIFO (the feature-set mapping
 * is read at the daemon's start); what is not a regular file is refused
 * when it is read. */
FILE *OpenInput(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    FILE *fp = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!fp && fd >= 0)
        close(fd);
    return fp;
}

} // namespace

ContentMgr *ContentMgr::GetInstance()
{
    static ContentMgr instance;
    return &instance;
}

ContentMgr::~ContentMgr() = default;

bool ContentMgr::Transform(bool encrypt, const unsigned char *in, int inLen, unsigned char *out, int &outLen)
{
    const char *initName = encrypt ? "EVP_EncryptInit_ex" : "EVP_DecryptInit_ex";
    const char *updateName = encrypt ? "EVP_EncryptUpdate" : "EVP_DecryptUpdate";

    if (inLen < 0 || outLen < 0 || outLen > inLen || (inLen > 0 && (!in || !out))) {
        TARN_LOG(3, "Invalid content buffer: inLen=%d, outLen=%d", inLen, outLen);
        return false;
    }

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        TARN_LOG(3, "EVP_CIPHER_CTX_new() failed: %s", LastSslError());
        return false;
    }
    int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kContentKey, kContentIV)
                     : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kContentKey, kContentIV);
    if (ok != 1) {
        TARN_LOG(3, "%s() failed: %s", initName, LastSslError());
        return false;
    }

    int pos = outLen;
    while (pos < inLen) {
        int chunk = inLen - pos < 16 ? inLen - pos : 16;
        int produced = 0;
        ok = encrypt ? EVP_EncryptUpdate(ctx.get(), out + pos, &produced, in + pos, chunk)
                     : EVP_DecryptUpdate(ctx.get(), out + pos, &produced, in + pos, chunk);
        if (ok != 1) {
            TARN_LOG(3, "%s() failed: %s", updateName, LastSslError());
            return false;
        }
        outLen += produced;
        pos = outLen;
    }

    /* GCM produces no bytes at the end. No tag is stored, so the decrypting
     * side's final check fails by design and is ignored. */
    int tail = 0;
    if (encrypt) {
        EVP_EncryptFinal_ex(ctx.get(), out ? out + outLen : nullptr, &tail);
        outLen += tail;
    } else {
        EVP_DecryptFinal_ex(ctx.get(), out ? out + outLen : nullptr, &tail);
    }
    ERR_clear_error();
    return true;
}

bool ContentMgr::EncryptContentAES256GCM(const unsigned char *in, int inLen, unsigned char *out, int &outLen)
{
    return Transform(true, in, inLen, out, outLen);
}

bool ContentMgr::DecryptContentAES256GCM(const unsigned char *in, int inLen, unsigned char *out, int &outLen)
{
    return Transform(false, in, inLen, out, outLen);
}

namespace {

/* Reads the whole of an open input file into a buffer of its size, and makes
 * an output buffer of that size plus the slack. Lengths are ints, so files
 * too large for one are refused. */
bool ReadInput(FILE *fp, const char *path, BufPtr &data, BufPtr &outBuf, int &size)
{
    struct stat st;
    if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) {
        TARN_LOG(3, "Open input file %s failed", path);
        return false;
    }
    if (fseeko(fp, 0, SEEK_END) != 0) {
        TARN_LOG(3, "Open input file %s failed", path);
        return false;
    }
    off_t end = ftello(fp);
    if (end < 0 || fseeko(fp, 0, SEEK_SET) != 0) {
        TARN_LOG(3, "Open input file %s failed", path);
        return false;
    }
    if (end > static_cast<off_t>(INT_MAX - kOutputSlack)) {
        TARN_LOG(3, "Input file %s too large: %lld bytes", path, static_cast<long long>(end));
        return false;
    }
    size = static_cast<int>(end);

    /* One byte at least, so an empty file is not taken for a failed allocation. */
    data.reset(static_cast<unsigned char *>(malloc(size > 0 ? size : 1)));
    if (!data) {
        TARN_LOG(3, "Can not allocate memory for input file buffer");
        return false;
    }
    outBuf.reset(static_cast<unsigned char *>(malloc(static_cast<size_t>(size) + kOutputSlack)));
    if (!outBuf) {
        TARN_LOG(3, "Can not allocate memory for output file buffer");
        return false;
    }
    size_t got = size > 0 ? fread(data.get(), 1, static_cast<size_t>(size), fp) : 0;
    if (got != static_cast<size_t>(size)) {
        TARN_LOG(3, "Read input file incompletely: (%d, %d)", static_cast<int>(got), size);
        return false;
    }
    return true;
}

} // namespace

bool ContentMgr::DecryptFileToBuffer(const char *path, unsigned char **buffer, int &length)
{
    if (!path || !buffer) {
        TARN_LOG(3, "Open input file %s failed", path ? path : "(null)");
        return false;
    }
    FilePtr fp(OpenInput(path));
    if (!fp) {
        TARN_LOG(3, "Open input file %s failed", path);
        return false;
    }
    BufPtr data, out;
    int size = 0;
    if (!ReadInput(fp.get(), path, data, out, size))
        return false;
    int outLen = 0;
    if (!DecryptContentAES256GCM(data.get(), size, out.get(), outLen)) {
        TARN_LOG(3, "Decrypt file content failed");
        return false;
    }
    *buffer = out.release();
    length = outLen;
    return true;
}

namespace {

/* The output of a file transform. A regular file (or a new one) is written
 * to a temporary beside it that replaces it only once every byte is written
 * and closed, so a failed run leaves the old output whole. A link is followed
 * first, so the file it names is replaced and the link stays. Anything else
 * (a device, a pipe) cannot be replaced and is written in place. */
class OutputFile {
public:
    ~OutputFile()
    {
        if (m_fd >= 0)
            close(m_fd);
        if (!m_tmp.empty())
            unlink(m_tmp.c_str());
    }

    bool Open(const char *outPath)
    {
        char *real = realpath(outPath, nullptr);
        m_target = real ? real : outPath;
        free(real);
        struct stat st;
        bool exists = stat(m_target.c_str(), &st) == 0;
        if (exists && !S_ISREG(st.st_mode)) {
            m_fd = open(m_target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            return m_fd >= 0;
        }
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 100 && m_fd < 0; attempt++) {
            std::string tmp = m_target + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
            /* Created with the mode a new output gets (0666 less the umask). */
            m_fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (m_fd >= 0)
                m_tmp = tmp;
            else if (errno != EEXIST)
                return false;
        }
        if (m_fd >= 0 && exists)
            fchmod(m_fd, st.st_mode & 07777);
        return m_fd >= 0;
    }

    /* Every byte, the close and the replacement; false when any failed. */
    bool WriteAndCommit(const unsigned char *data, size_t len)
    {
        while (len > 0) {
            ssize_t n = write(m_fd, data, len);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            len -= static_cast<size_t>(n);
        }
        if (!m_tmp.empty() && fsync(m_fd) != 0)
            return false;
        int fd = m_fd;
        m_fd = -1;
        if (close(fd) != 0)
            return false;
        if (m_tmp.empty())
            return true;
        if (rename(m_tmp.c_str(), m_target.c_str()) != 0)
            return false;
        m_tmp.clear();
        return true;
    }

private:
    std::string m_target;
    std::string m_tmp;
    int m_fd = -1;
};

} // namespace

bool ContentMgr::TransformFile(bool encrypt, const char *inPath, const char *outPath)
{
    if (!inPath || !outPath) {
        TARN_LOG(3, "Open input file %s failed", inPath ? inPath : "(null)");
        return false;
    }
    FilePtr in(OpenInput(inPath));
    if (!in) {
        TARN_LOG(3, "Open input file %s failed", inPath);
        return false;
    }
    /* The same file under two names (or through a link) would be replaced
     * by its own transform; before the output was written through a
     * temporary it was emptied before it was read. */
    struct stat inSt, outSt;
    if (fstat(fileno(in.get()), &inSt) == 0 && stat(outPath, &outSt) == 0 && inSt.st_dev == outSt.st_dev &&
        inSt.st_ino == outSt.st_ino) {
        TARN_LOG(3, "Open output file %s failed", outPath);
        return false;
    }
    OutputFile outFile;
    if (!outFile.Open(outPath)) {
        TARN_LOG(3, "Open output file %s failed", outPath);
        return false;
    }
    BufPtr data, out;
    int size = 0;
    if (!ReadInput(in.get(), inPath, data, out, size))
        return false;
    int outLen = 0;
    if (!Transform(encrypt, data.get(), size, out.get(), outLen)) {
        if (encrypt)
            TARN_LOG(3, "Encrypt file content failed");
        else
            TARN_LOG(3, "Decrypt file content failed");
        return false;
    }
    if (!outFile.WriteAndCommit(out.get(), static_cast<size_t>(outLen))) {
        TARN_LOG(3, "Write output file %s faield", outPath);
        return false;
    }
    return true;
}

bool ContentMgr::EncryptFile(const char *inPath, const char *outPath)
{
    return TransformFile(true, inPath, outPath);
}

bool ContentMgr::DecryptFile(const char *inPath, const char *outPath)
{
    return TransformFile(false, inPath, outPath);
}
