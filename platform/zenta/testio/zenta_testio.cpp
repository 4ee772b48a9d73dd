// Test I/O plug-ins over a file and over memory.
#include "zenta_testio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// ---- file -------------------------------------------------------------------------

// The plug-in keeps its own position and reads and writes with pread and
// pwrite, and it learns the file's size once: a scan seeks before every read
// and asks for the size more than once, and each system call counts. The
// size is first asked before any read, so the plug-in reads the file's head
// then: a short read is the end of the file, which gives a small file's size
// and content in one call (larger files ask fstat as well).
constexpr uint32_t kHead = 32 * 1024;

struct FileIo {
    XQIOPlugIn io{};
    int fd = -1;
    std::string path;
    uint64_t pos = 0;
    int64_t size = -1;   // -1: not asked yet, or changed behind the cache
    std::unique_ptr<uint8_t[]> head;   // the first head_len bytes, while valid
    uint32_t head_len = 0;
    bool wrote = false;                // a write went through the name check
};

FileIo *file_of(int64_t h) { return reinterpret_cast<FileIo *>(static_cast<intptr_t>(h)); }

ssize_t pread_full(int fd, void *buf, size_t len, off_t off)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, static_cast<uint8_t *>(buf) + done, len - done, off + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? ssize_t(done) : -1;
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

void drop_head(FileIo *f)
{
    f->head.reset();
    f->head_len = 0;
}

// Whether the path still names the file this plug-in has open. A plug-in
// opened through a link, or whose path was renamed over or had a folder on
// the way swapped for a link, must not empty, rewrite or remove a file the
// caller never named.
bool names_open_file(const FileIo *f)
{
    struct stat open_st, path_st;
    return fstat(f->fd, &open_st) == 0 && lstat(f->path.c_str(), &path_st) == 0 &&
           open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

int64_t file_size(FileIo *f)
{
    if (f->size >= 0) return f->size;
    if (!f->head) {
        auto head = std::make_unique_for_overwrite<uint8_t[]>(kHead);
        ssize_t n = pread_full(f->fd, head.get(), kHead, 0);
        if (n >= 0) {
            f->head = std::move(head);
            f->head_len = uint32_t(n);
            if (uint32_t(n) < kHead) {
                f->size = n;
                return n;
            }
        }
    }
    struct stat st;
    if (fstat(f->fd, &st) != 0) return -1;
    f->size = st.st_size;
    return f->size;
}

int f_getsize(int64_t h, uint32_t *size)
{
    int64_t n = file_size(file_of(h));
    if (n < 0 || uint64_t(n) > 0xFFFFFFFFull) return -1;
    *size = uint32_t(n);
    return 0;
}

int f_seek(int64_t h, int64_t off, uint32_t *pos, int whence)
{
    FileIo *f = file_of(h);
    int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = int64_t(f->pos);
    } else if (whence == SEEK_END) {
        base = file_size(f);
        if (base < 0) return -1;
    } else if (whence != SEEK_SET) {
        return -1;
    }
    int64_t to = base + off;
    if (to < 0 || to > 0xFFFFFFFFll) return -1;
    f->pos = uint64_t(to);
    if (pos) *pos = uint32_t(to);
    return 0;
}

int f_read(int64_t h, void *buf, uint32_t len, uint32_t *count)
{
    FileIo *f = file_of(h);
    uint32_t done = 0;
    if (f->head && f->head_len < kHead && f->pos >= f->head_len) {
        *count = 0;
        return 0;
    }
    if (f->head && f->pos < f->head_len) {
        done = std::min<uint32_t>(len, uint32_t(f->head_len - f->pos));
        std::memcpy(buf, f->head.get() + f->pos, done);
        f->pos += done;
        // A head shorter than asked for ended at the end of the file.
        if (done == len || f->head_len < kHead) {
            *count = done;
            return 0;
        }
    }
    ssize_t n;
    do n = pread(f->fd, static_cast<uint8_t *>(buf) + done, len - done, off_t(f->pos));
    while (n < 0 && errno == EINTR);
    if (n < 0 && done == 0) return -1;
    if (n > 0) f->pos += uint64_t(n);
    *count = done + uint32_t(n > 0 ? n : 0);
    return 0;
}

int f_write(int64_t h, const void *buf, uint32_t len, uint32_t *count)
{
    FileIo *f = file_of(h);
    // Checked on the first write only: a clean writes back in small blocks.
    if (!f->wrote && !names_open_file(f)) return -1;
    f->wrote = true;
    drop_head(f);
    ssize_t n;
    do n = pwrite(f->fd, buf, len, off_t(f->pos));
    while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    f->pos += uint64_t(n);
    if (f->size >= 0 && f->pos > uint64_t(f->size)) f->size = int64_t(f->pos);
    *count = uint32_t(n);
    return 0;
}

int f_setsize(int64_t h, uint32_t size)
{
    FileIo *f = file_of(h);
    if (!names_open_file(f)) return -1;
    drop_head(f);
    f->size = -1;
    if (ftruncate(f->fd, off_t(size)) != 0) return -1;
    f->size = size;
    return 0;
}

std::atomic<void (*)(const char *)> g_remove_hook{nullptr};

// Whether the open file has no name left (it was removed, or replaced by a
// rename over it): there is nothing left to remove then.
bool has_no_name(const FileIo *f)
{
    struct stat st;
    return fstat(f->fd, &st) == 0 && st.st_nlink == 0;
}

// Removes the path's name while it names the open file. The folder is opened
// once (only a folder opens so: nothing to wait on, no terminal to take), and
// the name is checked and removed in it, so a folder on the path swapped for
// a link meanwhile cannot send the removal elsewhere. Only a rename inside
// that folder between the check and the removal could put another name
// there, one its renamer could remove as well. A name that names another
// file now is left to it. 0, or -1 while the file lives on under another
// name.
int remove_name(FileIo *f)
{
    const size_t slash = f->path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : f->path.substr(0, slash);
    const std::string name = slash == std::string::npos ? f->path : f->path.substr(slash + 1);
    struct stat open_st;
    if (name.empty() || name == "." || name == ".." || fstat(f->fd, &open_st) != 0) return -1;
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (dir < 0) return has_no_name(f) ? 0 : -1;
    struct stat st;
    int rc = -1;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == open_st.st_dev &&
        st.st_ino == open_st.st_ino) {
        if (auto hook = g_remove_hook.load()) hook(f->path.c_str());
        if (unlinkat(dir, name.c_str(), 0) == 0) rc = 0;
    }
    // Another scan of the file may have removed it meanwhile.
    if (rc != 0 && has_no_name(f)) rc = 0;
    close(dir);
    return rc;
}

int f_replace(int64_t h, RESOURCE *res)
{
    FileIo *f = file_of(h);
    if (!res) return remove_name(f);
    if (!names_open_file(f)) return -1;
    drop_head(f);
    f->size = -1;
    if (ftruncate(f->fd, 0) != 0) return -1;
    std::vector<uint8_t> buf(1 << 16);
    uint64_t off = 0;
    for (;;) {
        uint32_t got = 0;
        if (XQReadResource(res, off, buf.data(), uint32_t(buf.size()), &got) != 0) return -1;
        if (got == 0) break;
        if (pwrite(f->fd, buf.data(), got, off_t(off)) != ssize_t(got)) return -1;
        off += got;
    }
    return 0;
}

void fill_state(XQFILEATTR *attr, uint64_t size, const timespec &mtime, const timespec &ctime)
{
    attr->fa_Valid = XQ_FA_STATE;
    attr->fa_Size = size;
    attr->fa_MtimeSec = mtime.tv_sec;
    attr->fa_MtimeNsec = mtime.tv_nsec;
    attr->fa_CtimeSec = ctime.tv_sec;
    attr->fa_CtimeNsec = ctime.tv_nsec;
}

// The caller asks for the file's state to read the file as it is now (the
// quarantine copies it, then asks again before it removes the name): the
// head and size kept since the scan's first read go, and reads from here on
// come from the file.
int f_getattr(int64_t h, XQFILEATTR *attr)
{
    FileIo *f = file_of(h);
    struct stat st;
    if (fstat(f->fd, &st) != 0) return -1;
    drop_head(f);
    f->size = st.st_size;
    attr->fa_Uid = st.st_uid;
    attr->fa_Gid = st.st_gid;
    attr->fa_Mode = st.st_mode;
    fill_state(attr, uint64_t(st.st_size), st.st_mtim, st.st_ctim);
    return 0;
}

// ---- memory ------------------------------------------------------------------------

XQFILEATTR default_attr()
{
    XQFILEATTR a{};
    a.fa_Mode = 0100644;
    return a;
}

struct MemIo {
    XQIOPlugIn io{};
    std::vector<uint8_t> data;
    uint64_t pos = 0;
    uint32_t max_read = 0;
    uint32_t max_write = 0;
    uint32_t read_excess = 0;
    bool removed = false;
    XQFILEATTR attr = default_attr();
    // Changes made through the plug-in, reported in place of times.
    uint64_t changes = 0;
    std::array<int, ZENTA_IO_OPS> fail_code{};
    std::array<unsigned, ZENTA_IO_OPS> fail_after{};
    // Bumped by whichever thread drives the plug-in while a test reads them.
    std::array<std::atomic<unsigned>, ZENTA_IO_OPS> calls{};
};

MemIo *mem_of(int64_t h) { return reinterpret_cast<MemIo *>(static_cast<intptr_t>(h)); }

// Counts the call and gives the injected failure, if one is due.
int injected(MemIo *m, int op)
{
    unsigned n = m->calls[size_t(op)].fetch_add(1);
    return m->fail_code[size_t(op)] != 0 && n >= m->fail_after[size_t(op)] ? m->fail_code[size_t(op)] : 0;
}

int m_getsize(int64_t h, uint32_t *size)
{
    MemIo *m = mem_of(h);
    if (int rc = injected(m, ZENTA_IO_GETSIZE)) return rc;
    *size = uint32_t(m->data.size());
    return 0;
}

int m_seek(int64_t h, int64_t off, uint32_t *pos, int whence)
{
    MemIo *m = mem_of(h);
    if (int rc = injected(m, ZENTA_IO_SEEK)) return rc;
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(m->pos) : int64_t(m->data.size());
    int64_t to = base + off;
    if (to < 0 || to > 0xFFFFFFFFll) return -1;
    m->pos = uint64_t(to);
    if (pos) *pos = uint32_t(to);
    return 0;
}

int m_read(int64_t h, void *buf, uint32_t len, uint32_t *count)
{
    MemIo *m = mem_of(h);
    if (int rc = injected(m, ZENTA_IO_READ)) return rc;
    uint64_t left = m->pos < m->data.size() ? m->data.size() - m->pos : 0;
    uint64_t n = std::min<uint64_t>(len, left);
    if (m->max_read) n = std::min<uint64_t>(n, m->max_read);
    if (n) std::memcpy(buf, m->data.data() + m->pos, size_t(n));
    m->pos += n;
    *count = m->read_excess ? len + m->read_excess : uint32_t(n);
    return 0;
}

int m_write(int64_t h, const void *buf, uint32_t len, uint32_t *count)
{
    MemIo *m = mem_of(h);
    if (int rc = injected(m, ZENTA_IO_WRITE)) return rc;
    if (m->max_write) len = std::min(len, m->max_write);
    if (m->pos + len > m->data.size()) m->data.resize(size_t(m->pos + len));
    if (len) std::memcpy(m->data.data() + m->pos, buf, len);
    m->pos += len;
    ++m->changes;
    *count = len;
    return 0;
}

int m_setsize(int64_t h, uint32_t size)
{
    MemIo *m = mem_of(h);
    if (int rc = injected(m, ZENTA_IO_SETSIZE)) return rc;
    m->data.resize(size);
    ++m->changes;
    return 0;
}

int m_replace(int64_t h, RESOURCE *res)
{
    MemIo *m = mem_of(h);
    if (int rc = injected(m, ZENTA_IO_REPLACE)) return rc;
    ++m->changes;
    if (!res) {
        m->data.clear();
        m->removed = true;
        return 0;
    }
    std::vector<uint8_t> fresh;
    uint8_t buf[4096];
    for (uint64_t off = 0;;) {
        uint32_t got = 0;
        if (XQReadResource(res, off, buf, sizeof(buf), &got) != 0) return -1;
        if (got == 0) break;
        fresh.insert(fresh.end(), buf, buf + got);
        off += got;
    }
    m->data.swap(fresh);
    return 0;
}

int m_getattr(int64_t h, XQFILEATTR *attr)
{
    MemIo *m = mem_of(h);
    if (int rc = injected(m, ZENTA_IO_GETATTR)) return rc;
    *attr = m->attr;
    const timespec changed{time_t(m->changes / 1000000000u), long(m->changes % 1000000000u)};
    fill_state(attr, m->data.size(), changed, changed);
    return 0;
}

void be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

} // namespace

extern "C" {

XQIOPlugIn *zenta_testio_file_open(const char *path, int writable)
{
    if (!path) return nullptr;
    int fd = open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return zenta_testio_file_adopt(fd, path);
}

XQIOPlugIn *zenta_testio_file_adopt(int fd, const char *path)
{
    if (fd < 0) return nullptr;
    if (!path) {
        close(fd);
        return nullptr;
    }
    auto *f = new FileIo;
    f->fd = fd;
    f->path = path;
    f->io.cb_Size = sizeof(XQIOPlugIn);
    f->io.handle = int64_t(reinterpret_cast<intptr_t>(f));
    f->io.cf_GetSize = f_getsize;
    f->io.cf_Seek = f_seek;
    f->io.cf_Read = f_read;
    f->io.cf_Write = f_write;
    f->io.cf_SetSize = f_setsize;
    f->io.cf_Replace = f_replace;
    f->io.cf_GetAttr = f_getattr;
    return &f->io;
}

void zenta_testio_file_close(XQIOPlugIn *io)
{
    if (!io) return;
    FileIo *f = file_of(io->handle);
    close(f->fd);
    delete f;
}

XQIOPlugIn *zenta_testio_mem_new(const void *data, size_t len)
{
    auto *m = new MemIo;
    if (len) m->data.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
    m->io.cb_Size = sizeof(XQIOPlugIn);
    m->io.handle = int64_t(reinterpret_cast<intptr_t>(m));
    m->io.cf_GetSize = m_getsize;
    m->io.cf_Seek = m_seek;
    m->io.cf_Read = m_read;
    m->io.cf_Write = m_write;
    m->io.cf_SetSize = m_setsize;
    m->io.cf_Replace = m_replace;
    m->io.cf_GetAttr = m_getattr;
    return &m->io;
}

void zenta_testio_mem_free(XQIOPlugIn *io)
{
    if (io) delete mem_of(io->handle);
}

void zenta_testio_mem_set_max_read(XQIOPlugIn *io, uint32_t max) { mem_of(io->handle)->max_read = max; }
void zenta_testio_mem_set_max_write(XQIOPlugIn *io, uint32_t max) { mem_of(io->handle)->max_write = max; }

void zenta_testio_mem_set_read_excess(XQIOPlugIn *io, uint32_t extra) { mem_of(io->handle)->read_excess = extra; }

void zenta_testio_mem_fail(XQIOPlugIn *io, int op, int code, unsigned after)
{
    if (op < 0 || op >= ZENTA_IO_OPS) return;
    MemIo *m = mem_of(io->handle);
    m->fail_code[size_t(op)] = code;
    m->fail_after[size_t(op)] = m->calls[size_t(op)].load() + after;
}

const uint8_t *zenta_testio_mem_data(XQIOPlugIn *io, size_t *len)
{
    MemIo *m = mem_of(io->handle);
    if (len) *len = m->data.size();
    return m->data.data();
}

int zenta_testio_mem_removed(XQIOPlugIn *io) { return mem_of(io->handle)->removed ? 1 : 0; }

unsigned zenta_testio_mem_calls(XQIOPlugIn *io, int op)
{
    return op >= 0 && op < ZENTA_IO_OPS ? mem_of(io->handle)->calls[size_t(op)].load() : 0;
}

void zenta_testio_mem_set_attr(XQIOPlugIn *io, uint32_t uid, uint32_t gid, uint32_t mode)
{
    XQFILEATTR &a = mem_of(io->handle)->attr;
    a.fa_Uid = uid;
    a.fa_Gid = gid;
    a.fa_Mode = mode;
}

void zenta_testio_set_remove_hook(void (*hook)(const char *path)) { g_remove_hook.store(hook); }

int zenta_testio_write_bramble_file(const char *path, const XQBRAMBLEENTRY *entries, uint32_t count)
{
    std::vector<uint8_t> out(4 + size_t(count) * XQ_BRAMBLE_FILE_ENTRY, 0);
    be32(out.data(), count);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t *e = out.data() + 4 + size_t(i) * XQ_BRAMBLE_FILE_ENTRY;
        be32(e + 0, entries[i].be_FilterCrc);
        be32(e + 8, entries[i].be_Action);
        std::memcpy(e + 24, entries[i].be_Sha1, 20);
        std::memcpy(e + 44, entries[i].be_VirusName, 17);
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    bool ok = write(fd, out.data(), out.size()) == ssize_t(out.size());
    if (close(fd) != 0) ok = false;
    return ok ? 0 : -1;
}

} // extern "C"
