/*
 * Encrypts and decrypts buffers with AES-256-GCM under one 32-byte key kept in a file, and writes
 * the result to a wxWidgets stream as raw bytes or as hex text. GetKey serializes every key access
 * through a process-wide cache. It returns the cached key while the current path is unchanged;
 * otherwise it reads the file, and when the file is missing it creates one from random bytes and
 * reads it again. Encrypt lays its output out as a 12-byte IV, then the ciphertext, then a 16-byte
 * tag, and Decrypt expects exactly that layout. Crypt_SetKeyFilePath drops the cached key so the
 * next operation reloads it, and Crypt_KeyFileProblem reports why the last load found no key.
 */
#include "QoaCore/Crypt.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <wx/log.h>

#include "QoaCore/Hex.h"

namespace QoaCore {

namespace {

// Sizes of an AES-256 key, of the GCM IV stored in front of each ciphertext, and of the GCM tag
// stored after it.
constexpr size_t kKeyLen = 32;
constexpr size_t kIvLen = 12;
constexpr size_t kTagLen = 16;
// Largest length handed to one EVP update call, whose length parameter is an int; 1 << 30 is
// 1073741824 bytes.
constexpr int kChunk = 1 << 30;

// State shared by every key lookup; each field is read and written only while mutex is held.
struct KeyCache {
    std::mutex mutex;
    std::string overridePath;  // empty: default
    // Path the cached key was read from; when CurrentPath returns something else, the cache misses
    // even though loaded is true.
    std::string loadedPath;
    bool loaded = false;
    std::string problem;  // why the last attempt found no key
    // The cached key bytes, meaningful only while loaded is true; Crypt_SetKeyFilePath wipes them.
    unsigned char key[kKeyLen] = {};
};

KeyCache& Cache()
{
    // Built on the first call through the language's thread-safe static initialization, and never
    // deleted.
    static KeyCache* cache = new KeyCache;  // lives for the process
    return *cache;
}

std::string DefaultPath()
{
    // A set, non-empty QOA_CORE_KEY_FILE wins; an unset or empty variable gives the relative name
    // qoa_symm.key, which is resolved against the working directory.
    const char* env = std::getenv("QOA_CORE_KEY_FILE");
    return env && *env ? std::string(env) : std::string("qoa_symm.key");
}

std::string CurrentPath(const KeyCache& c)
{
    // An override set by Crypt_SetKeyFilePath wins; otherwise the environment is read again on
    // every call.
    return c.overridePath.empty() ? DefaultPath() : c.overridePath;
}

const char* FileKind(mode_t mode)
{
    // Completes the "is not a regular file (...)" message with the kind of file that was found
    // instead.
    switch (mode & S_IFMT) {
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFDIR: return "a folder";
    case S_IFSOCK: return "a socket";
    case S_IFLNK: return "a symbolic link";
    default: return "of an unknown kind";
    }
}

// 1 read, 0 missing, -1 unusable (*problem says why, after the file's name).
// Opened without waiting and read only as a regular file: a FIFO's open
// would block until a writer came, and a device is no key.
int ReadKeyFile(const std::string& path, unsigned char* key, std::string* problem)
{
    // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic link,
    // O_NONBLOCK keeps a FIFO from blocking the open, and O_NOCTTY keeps a terminal from becoming
    // the controlling terminal.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // A missing file is not an error: GetKey answers it by creating the file.
        if (errno == ENOENT)
            return 0;
        // errno is saved here because lstat and the log call below may overwrite it.
        const int err = errno;
        struct stat st;
        // ELOOP also has other causes, so lstat must confirm that the path really is a link before
        // the message says so.
        if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            *problem = "is not a regular file (a symbolic link)";
        else
            *problem = std::string("can not be opened: ") + std::strerror(err);
        wxLogWarning(wxS("crypt: cannot open key file %s: %s"), wxString::FromUTF8(path),
                     wxString::FromUTF8(std::strerror(err)));
        return -1;
    }
    struct stat st;
    // fstat checks the descriptor that was actually opened, so the type test and the read concern
    // the same file.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *problem = std::string("is not a regular file (") + FileKind(st.st_mode) + ")";
        ::close(fd);
        wxLogWarning(wxS("crypt: key file %s %s"), wxString::FromUTF8(path), wxString::FromUTF8(*problem));
        return -1;
    }
    // One byte more than a key, so a longer file can be told from an exact one: any file over 32
    // bytes fills all 33 bytes and is then refused.
    unsigned char buf[kKeyLen + 1];
    size_t total = 0;
    for (;;) {
        // Reads until end of file, an error, or a full buffer; short reads add up, and EINTR
        // retries the read.
        ssize_t n = ::read(fd, buf + total, sizeof buf - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
        if (total == sizeof buf)
            break;
    }
    ::close(fd);
    // Example: a 31-byte file gives total 31 and a 40-byte file gives total 33, and both are
    // refused. The message shows st_size, the size on disk, while the log shows the count of bytes
    // read.
    if (total != kKeyLen) {
        // Any partial key bytes are wiped from the stack before returning.
        OPENSSL_cleanse(buf, sizeof buf);
        *problem = "is damaged (" + std::to_string(st.st_size) + " bytes, not " + std::to_string(kKeyLen) + ")";
        wxLogWarning(wxS("crypt: key file %s is damaged (%zu bytes)"), wxString::FromUTF8(path), total);
        return -1;
    }
    std::memcpy(key, buf, kKeyLen);
    OPENSSL_cleanse(buf, sizeof buf);
    return 1;
}

// Writes a new key under a temporary name and links it into place, so the
// key file appears whole or not at all; a concurrent creator that wins the
// link makes ours a no-op and both then read the same file.
bool CreateKeyFile(const std::string& path)
{
    // mkostemp needs a writable, NUL-terminated template, hence the vector copy; it replaces the
    // six X characters and creates the file exclusively.
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> tmp(tmpl.begin(), tmpl.end());
    tmp.push_back('\0');
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        wxLogWarning(wxS("crypt: cannot create key file %s: %s"), wxString::FromUTF8(path),
                     wxString::FromUTF8(std::strerror(errno)));
        return false;
    }
    ::fchmod(fd, 0600);
    unsigned char key[kKeyLen];
    // When RAND_bytes does not return 1, the write loop is skipped and creation fails.
    bool ok = RAND_bytes(key, sizeof key) == 1;
    size_t done = 0;
    // Loops over partial writes; an error other than EINTR, or a write of zero bytes, fails the
    // creation.
    while (ok && done < sizeof key) {
        ssize_t n = ::write(fd, key + done, sizeof key - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // The key is wiped from memory whatever the outcome; GetKey reads it back from the file.
    OPENSSL_cleanse(key, sizeof key);
    // The bytes are flushed to disk before the file receives its real name.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    // link fails with EEXIST when another creator has already installed a key; that counts as
    // success, and the existing file is the one read afterwards. Unlike rename, link never
    // replaces a key that is already in place.
    if (ok && ::link(tmp.data(), path.c_str()) != 0 && errno != EEXIST) {
        wxLogWarning(wxS("crypt: cannot install key file %s: %s"), wxString::FromUTF8(path),
                     wxString::FromUTF8(std::strerror(errno)));
        ok = false;
    }
    ::unlink(tmp.data());
    return ok;
}

// Copies the key for the current path into key, reading or creating the file when needed; on
// false, problem holds the reason.
bool GetKey(unsigned char* key)
{
    KeyCache& c = Cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    const std::string path = CurrentPath(c);
    // A hit requires the cached key to have been loaded from the path that is current now.
    if (c.loaded && c.loadedPath == path) {
        std::memcpy(key, c.key, kKeyLen);
        return true;
    }
    c.problem.clear();
    // At most three rounds of read-then-create. Example: round one finds no file and creates it,
    // and round two reads it and returns. A file that keeps disappearing before it can be read
    // ends as "keeps vanishing".
    for (int attempt = 0; attempt < 3; ++attempt) {
        int r = ReadKeyFile(path, c.key, &c.problem);
        // An unusable file is never replaced; ReadKeyFile has already stored the reason.
        if (r < 0)
            return false;
        if (r > 0) {
            c.loaded = true;
            c.loadedPath = path;
            std::memcpy(key, c.key, kKeyLen);
            return true;
        }
        if (!CreateKeyFile(path)) {
            c.problem = "can not be made";
            return false;
        }
    }
    c.problem = "keeps vanishing";
    return false;
}

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Feeds len bytes through ctx in pieces of at most kChunk, because EVP lengths are int; written
// sums the output. Example: 3 GiB goes through as three calls of 1 GiB each.
bool Update(EVP_CIPHER_CTX* ctx, bool enc, const unsigned char* in, size_t len, unsigned char* out, size_t& written)
{
    written = 0;
    while (len > 0) {
        int chunk = len > static_cast<size_t>(kChunk) ? kChunk : static_cast<int>(len);
        int outl = 0;
        int rc = enc ? EVP_EncryptUpdate(ctx, out + written, &outl, in, chunk)
                     : EVP_DecryptUpdate(ctx, out + written, &outl, in, chunk);
        if (rc != 1)
            return false;
        written += static_cast<size_t>(outl);
        in += chunk;
        len -= static_cast<size_t>(chunk);
    }
    return true;
}

bool Encrypt(const unsigned char* key, const unsigned char* in, size_t len, std::vector<unsigned char>& out)
{
    // Output layout is IV (12), ciphertext (len), tag (16); for len 100 the vector holds 128
    // bytes. It is sized and zeroed up front, so every offset written below already exists.
    out.assign(kIvLen + len + kTagLen, 0);
    // Draws a fresh random IV for every message, since GCM must not reuse an IV under the same
    // key.
    if (RAND_bytes(out.data(), kIvLen) != 1)
        return false;
    CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, out.data()) != 1)
        return false;
    size_t written = 0;
    if (!Update(ctx.get(), true, in, len, out.data() + kIvLen, written))
        return false;
    int fin = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + kIvLen + written, &fin) != 1)
        return false;
    written += static_cast<size_t>(fin);
    // GCM produces one output byte for each input byte, so any other total refuses the result.
    if (written != len)
        return false;
    // The tag fills the last kTagLen bytes, right after the ciphertext.
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + kIvLen + len) == 1;
}

bool Decrypt(const unsigned char* key, const unsigned char* in, size_t len, std::vector<unsigned char>& out)
{
    // Input shorter than an IV plus a tag cannot come from Encrypt; exactly 28 bytes means an
    // empty plaintext.
    if (len < kIvLen + kTagLen)
        return false;
    const size_t ctLen = len - kIvLen - kTagLen;
    out.assign(ctLen + 1, 0);  // +1 keeps data() valid for an empty text
    CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // The first kIvLen input bytes are the IV.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, in) != 1)
        return false;
    size_t written = 0;
    if (!Update(ctx.get(), false, in + kIvLen, ctLen, out.data(), written))
        return false;
    unsigned char tag[kTagLen];
    // The tag must be set before DecryptFinal, which checks it against all the data processed.
    std::memcpy(tag, in + len - kTagLen, kTagLen);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag) != 1)
        return false;
    int fin = 0;
    // Final fails when the tag does not match; the plaintext already written is unauthenticated,
    // so it is wiped before returning.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &fin) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return false;
    }
    // Drops the spare byte, leaving exactly the plaintext.
    out.resize(ctLen);
    return true;
}

// Writes all of data or reports failure; an empty buffer is not written, and the stream's state
// alone decides the result.
bool WriteAll(wxOutputStream& out, const void* data, size_t len)
{
    if (len == 0)
        return out.IsOk();
    out.Write(data, len);
    return out.LastWrite() == len && out.IsOk();
}

}  // namespace

// Runs one encryption or decryption of data with the file key and writes the whole result to out;
// false on an unsupported algorithm, a missing key, bad input or a short write.
bool Crypt_SymmKeyOp(const void* data, size_t length, wxOutputStream& out, bool encrypt, bool hexText, int algorithm)
{
    if (algorithm != kCryptAes256Gcm) {
        wxLogWarning(wxS("crypt: unsupported algorithm %d"), algorithm);
        return false;
    }
    // A null pointer is accepted only together with a length of zero.
    if (!data && length > 0)
        return false;
    unsigned char key[kKeyLen];
    if (!GetKey(key))
        return false;

    // For an empty input, in points at a static byte, so the cipher calls never receive a null
    // pointer.
    static const unsigned char kNothing = 0;
    const auto* in = length ? static_cast<const unsigned char*>(data) : &kNothing;
    std::vector<unsigned char> result;
    bool ok;
    if (encrypt) {
        ok = Encrypt(key, in, length, result);
        if (ok && hexText) {
            // Hex doubles the size: a 5-byte plaintext gives 12 + 5 + 16 = 33 bytes, written as 66
            // characters.
            const std::string hex = std::string(toHexString(result.data(), result.size()).utf8_str());
            ok = WriteAll(out, hex.data(), hex.size());
        } else if (ok) {
            ok = WriteAll(out, result.data(), result.size());
        }
    } else {
        std::vector<unsigned char> raw;
        if (hexText) {
            // Hex input is decoded first; an odd length or a non-hex character fails the whole
            // operation.
            ok = fromHexString(std::string_view(reinterpret_cast<const char*>(in), length), raw);
            in = raw.data();
            length = raw.size();
        } else {
            ok = true;
        }
        // Each step runs only when the previous one succeeded, so nothing is written unless the
        // tag checked out.
        ok = ok && Decrypt(key, in, length, result);
        ok = ok && WriteAll(out, result.data(), result.size());
    }
    // Whatever is left in result is wiped on every path, and so is the local key copy.
    if (!result.empty())
        OPENSSL_cleanse(result.data(), result.size());
    OPENSSL_cleanse(key, sizeof key);
    return ok;
}

// Same as Crypt_SymmKeyOp, then wipes the caller's input buffer whether or not the operation
// succeeded.
bool Crypt_SymmKeyOp_and_Cleanse(void* data, size_t length, wxOutputStream& out, bool encrypt, bool hexText,
                                 int algorithm)
{
    bool ok = Crypt_SymmKeyOp(data, length, out, encrypt, hexText, algorithm);
    if (data && length)
        OPENSSL_cleanse(data, length);
    return ok;
}

void Crypt_SetKeyFilePath(const wxString& path)
{
    KeyCache& c = Cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    // fn_str converts the path to the file-name encoding; an empty path clears the override and
    // falls back to DefaultPath.
    c.overridePath = std::string(path.fn_str().data());
    // Forces the next GetKey to read the file again, even when the new path equals the old one.
    c.loaded = false;
    OPENSSL_cleanse(c.key, sizeof c.key);
}

std::string Crypt_KeyFileProblem()
{
    KeyCache& c = Cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Returns a copy taken under the lock; GetKey clears it each time it starts a load.
    return c.problem;
}

wxString Crypt_GetKeyFilePath()
{
    KeyCache& c = Cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Reports the override, or else the default as the environment gives it at the time of the
    // call.
    return wxString(CurrentPath(c).c_str(), wxConvFile);
}

}  // namespace QoaCore
