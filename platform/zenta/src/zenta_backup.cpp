// Engine version, encoded backups and the telemetry service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "zenta_internal.h"

namespace {

constexpr uint32_t kMajor = 1, kMinor = 5, kBuild = 1003;
constexpr char kMagic[4] = {'Z', 'Q', 'B', 'K'};
constexpr char kPlatform[] = "Linux";

// Keystream of the backup encoding; XOR twice gives the original back.
struct Keystream {
    uint32_t x = 0x9E3779B9u;
    uint8_t next()
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return uint8_t(x >> 24);
    }
    void apply(uint8_t *p, size_t n)
    {
        for (size_t i = 0; i < n; ++i) p[i] ^= next();
    }
};

void put16(std::string &s, uint16_t v)
{
    s.push_back(char(v >> 8));
    s.push_back(char(v));
}
void put32(std::string &s, uint32_t v)
{
    for (int i = 3; i >= 0; --i) s.push_back(char(v >> (8 * i)));
}
void put64(std::string &s, uint64_t v)
{
    for (int i = 7; i >= 0; --i) s.push_back(char(v >> (8 * i)));
}

struct Reader {
    const uint8_t *p;
    size_t n, at = 0;
    bool ok = true;
    uint64_t get(int bytes)
    {
        if (at + size_t(bytes) > n) {
            ok = false;
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | p[at++];
        return v;
    }
    std::string text()
    {
        size_t len = size_t(get(2));
        if (!ok || at + len > n) {
            ok = false;
            return "";
        }
        std::string s(reinterpret_cast<const char *>(p + at), len);
        at += len;
        return s;
    }
};

struct Header {
    std::string name, platform;
    uint32_t mode = 0, uid = 0, gid = 0, unicode = 0, crc = 0;
    int64_t time = 0;
    uint64_t size = 0;
    size_t length = 0;   // bytes before the content
};

// Reads and checks the header of a backup file open on fd.
int read_header(int fd, Header *h)
{
    uint8_t buf[4096 + 64];
    ssize_t n = pread(fd, buf, sizeof(buf), 0);
    if (n < 0) return XQ_RC_IO;
    if (n < 6 || std::memcmp(buf, kMagic, 4) != 0) return XQ_RC_BAD_FORMAT;
    Reader r{buf, size_t(n), 4};
    if (r.get(2) != 1) return XQ_RC_BAD_FORMAT;
    h->name = r.text();
    h->platform = r.text();
    h->mode = uint32_t(r.get(4));
    h->uid = uint32_t(r.get(4));
    h->gid = uint32_t(r.get(4));
    h->unicode = uint32_t(r.get(1));
    h->time = int64_t(r.get(8));
    h->size = r.get(8);
    h->crc = uint32_t(r.get(4));
    if (!r.ok) return XQ_RC_BAD_FORMAT;
    h->length = r.at;
    struct stat st;
    if (fstat(fd, &st) != 0 || uint64_t(st.st_size) != h->length + h->size) return XQ_RC_BAD_FORMAT;
    return 0;
}

bool write_all(int fd, const void *p, size_t n)
{
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= size_t(w);
    }
    return true;
}

bool valid_utf8(const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int extra = c < 0x80 ? 0 : (c >= 0xC2 && c <= 0xDF) ? 1 : (c >= 0xE0 && c <= 0xEF) ? 2 : (c >= 0xF0 && c <= 0xF4) ? 3 : -1;
        if (extra < 0) return false;
        for (int k = 1; k <= extra; ++k)
            if (i + size_t(k) >= s.size() || (static_cast<unsigned char>(s[i + size_t(k)]) & 0xC0) != 0x80) return false;
        i += size_t(extra) + 1;
    }
    return true;
}

// Moves tmp to target unless target exists (a hard link and an unlink where
// the file system cannot rename so).
int place_noreplace(const char *tmp, const char *target)
{
    if (renameat2(AT_FDCWD, tmp, AT_FDCWD, target, RENAME_NOREPLACE) == 0) return 0;
    if (errno == EINVAL || errno == ENOSYS) {
        if (link(tmp, target) == 0) {
            unlink(tmp);
            return 0;
        }
    }
    return errno == EEXIST ? XQ_RC_EXISTS : XQ_RC_IO;
}

std::mutex g_service_mutex;
int g_workers = 0;

// Test hooks: while a stall is on, backups wait before they start, and
// restores wait once the file is decoded beside its target, before it takes
// its name (as the decode of a large file keeps a restore busy).
struct Stall {
    bool on = false;
    int waiting = 0;
};
std::mutex g_stall_mutex;
std::condition_variable g_stall_cond;
Stall g_backup_stall, g_restore_stall;

void stall_point(Stall &s)
{
    std::unique_lock<std::mutex> lock(g_stall_mutex);
    if (!s.on) return;
    ++s.waiting;
    g_stall_cond.wait(lock, [&s] { return !s.on; });
    --s.waiting;
}

void set_stall(Stall &s, int on)
{
    {
        std::lock_guard<std::mutex> lock(g_stall_mutex);
        s.on = on != 0;
    }
    g_stall_cond.notify_all();
}

int stalled(const Stall &s)
{
    std::lock_guard<std::mutex> lock(g_stall_mutex);
    return s.waiting;
}

// The same across processes, for tests that drive a daemon: while the file
// that ZENTA_TEST_HOLD_BACKUP names exists, a backup waits before it starts,
// with "<that name>.held" made for as long as it waits.
void hold_point()
{
    static const char *const hold = getenv("ZENTA_TEST_HOLD_BACKUP");
    struct stat st;
    if (!hold || !*hold || stat(hold, &st) != 0) return;
    const std::string held = std::string(hold) + ".held";
    int fd = open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    while (stat(hold, &st) == 0) usleep(10000);
    unlink(held.c_str());
}

} // namespace

extern "C" {

int XQGetVersion(XQVERSION *out)
{
    ZENTA_INJECT();
    if (!out) return XQ_RC_BAD_PARAM;
    out->v_Major = kMajor;
    out->v_Minor = kMinor;
    out->v_Build = kBuild;
    return 0;
}

int XQEncBackupFile(const char *src, const char *backup)
{
    ZENTA_INJECT();
    stall_point(g_backup_stall);
    hold_point();
    if (!src || !backup) return XQ_RC_BAD_PARAM;
    // Only a regular file named without a link is backed up: opening a FIFO
    // must not wait for a writer, nor a terminal become the caller's own.
    int in = open(src, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0) return -1;
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return -1;
    }
    int out = open(backup, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return -2;
    }
    // One pass over the source: the header goes out with size and CRC zero,
    // the content is encoded while its CRC is taken, and size and CRC are
    // written into the header at the end. A source that changes meanwhile
    // still gives a backup whose CRC matches what it holds.
    std::string name = src;
    if (name.size() > 1023) name.resize(1023);
    std::string hdr(kMagic, 4);
    put16(hdr, 1);
    put16(hdr, uint16_t(name.size()));
    hdr += name;
    put16(hdr, uint16_t(sizeof(kPlatform) - 1));
    hdr += kPlatform;
    put32(hdr, uint32_t(st.st_mode));
    put32(hdr, uint32_t(st.st_uid));
    put32(hdr, uint32_t(st.st_gid));
    hdr.push_back(valid_utf8(name) ? 1 : 0);
    put64(hdr, uint64_t(time(nullptr)));
    const size_t tail_at = hdr.size();   // size (8) and CRC (4) follow
    put64(hdr, 0);
    put32(hdr, 0);
    bool ok = write_all(out, hdr.data(), hdr.size());
    std::vector<uint8_t> buf(1 << 16);
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t size = 0;
    Keystream ks;
    while (ok) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(in);
            close(out);
            unlink(backup);
            return -1;
        }
        if (n == 0) break;
        crc = crc32(crc, buf.data(), uInt(n));
        size += uint64_t(n);
        ks.apply(buf.data(), size_t(n));
        ok = write_all(out, buf.data(), size_t(n));
    }
    close(in);
    if (ok) {
        std::string tail;
        put64(tail, size);
        put32(tail, uint32_t(crc));
        ok = pwrite(out, tail.data(), tail.size(), off_t(tail_at)) == ssize_t(tail.size());
    }
    if (close(out) != 0) ok = false;
    if (!ok) {
        unlink(backup);
        return -3;
    }
    return 0;
}

int XQGetBackupFileInfo(const char *backup, XQBACKUPINFO *out)
{
    ZENTA_INJECT();
    if (!backup || !out) return XQ_RC_BAD_PARAM;
    int fd = open(backup, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return XQ_RC_NOT_FOUND;
    Header h;
    int rc = read_header(fd, &h);
    close(fd);
    if (rc != 0) return rc;
    std::memset(out, 0, sizeof(*out));
    std::snprintf(out->bi_FileName, sizeof(out->bi_FileName), "%s", h.name.c_str());
    std::snprintf(out->bi_Platform, sizeof(out->bi_Platform), "%s", h.platform.c_str());
    out->bi_Attributes = h.mode;
    out->bi_Uid = h.uid;
    out->bi_Gid = h.gid;
    out->bi_Unicode = h.unicode;
    out->bi_Time = h.time;
    out->bi_Size = h.size;
    return 0;
}

int XQRestoreFile(const char *backup, const char *target)
{
    ZENTA_INJECT();
    if (!backup || !target) return XQ_RC_BAD_PARAM;
    int in = open(backup, O_RDONLY | O_CLOEXEC);
    if (in < 0) return XQ_RC_NOT_FOUND;
    Header h;
    int rc = read_header(in, &h);
    if (rc != 0) {
        close(in);
        return rc;
    }
    // Decode into a temporary file beside the target and move it into place
    // only once the content proved whole; an existing target is never
    // replaced, not even one that appears meanwhile.
    std::string tmp = std::string(target) + ".zqrXXXXXX";
    int out = mkstemp(tmp.data());
    if (out < 0) {
        close(in);
        return XQ_RC_IO;
    }
    std::vector<uint8_t> buf(1 << 16);
    Keystream ks;
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t done = 0;
    bool ok = true;
    while (ok && done < h.size) {
        size_t want = size_t(std::min<uint64_t>(buf.size(), h.size - done));
        ssize_t n = pread(in, buf.data(), want, off_t(h.length + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        ks.apply(buf.data(), size_t(n));
        crc = crc32(crc, buf.data(), uInt(n));
        ok = write_all(out, buf.data(), size_t(n));
        done += uint64_t(n);
    }
    close(in);
    if (ok && uint32_t(crc) != h.crc) rc = XQ_RC_BAD_FORMAT;
    else if (!ok) rc = XQ_RC_IO;
    if (rc == 0 && fchmod(out, h.mode & 07777) != 0) rc = XQ_RC_IO;
    if (close(out) != 0 && rc == 0) rc = XQ_RC_IO;
    if (rc == 0) stall_point(g_restore_stall);
    if (rc == 0) rc = place_noreplace(tmp.c_str(), target);
    if (rc != 0) unlink(tmp.c_str());
    return rc;
}

void zenta_test_stall_backup(int on)
{
    set_stall(g_backup_stall, on);
}

int zenta_test_stalled_backups(void)
{
    return stalled(g_backup_stall);
}

void zenta_test_stall_restore(int on)
{
    set_stall(g_restore_stall, on);
}

int zenta_test_stalled_restores(void)
{
    return stalled(g_restore_stall);
}

int XQStartService(int workers)
{
    ZENTA_INJECT();
    if (workers < 1 || workers > 64) return XQ_RC_BAD_PARAM;
    std::lock_guard<std::mutex> lock(g_service_mutex);
    g_workers = workers;
    return workers;
}

int XQStopService(int timeout_ms)
{
    ZENTA_INJECT();
    (void)timeout_ms;
    std::lock_guard<std::mutex> lock(g_service_mutex);
    if (g_workers == 0) return XQ_RC_NOT_RUNNING;
    g_workers = 0;
    return 0;
}

int XQGetGenericData(int kind, int reserved, XQGENERICDATA *data)
{
    ZENTA_INJECT();
    (void)reserved;
    if (!data || !data->gd_Buffer) return XQ_RC_BAD_PARAM;
    int workers;
    {
        std::lock_guard<std::mutex> lock(g_service_mutex);
        workers = g_workers;
    }
    if (workers == 0) return XQ_RC_NOT_RUNNING;
    auto &m = zenta::metrics();
    char text[512];
    int n;
    if (kind == 1) {
        n = std::snprintf(text, sizeof(text),
                          "{\"scans\":%llu,\"objects\":%llu,\"detections\":%llu,\"errors\":%llu,\"bytes\":%llu}",
                          (unsigned long long)m.scans.load(), (unsigned long long)m.objects.load(),
                          (unsigned long long)m.detections.load(), (unsigned long long)m.errors.load(),
                          (unsigned long long)m.bytes.load());
    } else if (kind == 2) {
        n = std::snprintf(text, sizeof(text), "{\"service\":\"running\",\"workers\":%d,\"engine\":\"%u.%u.%u\"}",
                          workers, kMajor, kMinor, kBuild);
    } else {
        return XQ_RC_BAD_PARAM;
    }
    data->gd_Length = uint32_t(n);
    if (uint32_t(n) + 1 > data->gd_Capacity) return XQ_RC_BUFFER_TOO_SMALL;
    std::memcpy(data->gd_Buffer, text, size_t(n) + 1);
    return 0;
}

} // extern "C"
