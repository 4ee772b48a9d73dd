// Pattern files, the signature automaton and content sources.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <utility>

#include "zenta_internal.h"

namespace zenta {

// ---- sources -----------------------------------------------------------------

namespace {

class FileSource : public Source {
public:
    FileSource(int fd, bool w) : fd_(fd), writable_(w) {}
    ~FileSource() override { ::close(fd_); }
    uint64_t size() const override
    {
        struct stat st;
        return fstat(fd_, &st) == 0 ? uint64_t(st.st_size) : 0;
    }
    int read(uint64_t off, void *buf, uint32_t len, uint32_t *got) override
    {
        ssize_t n;
        do n = ::pread(fd_, buf, len, off_t(off));
        while (n < 0 && errno == EINTR);
        if (n < 0) return XQ_RC_IO;
        *got = uint32_t(n);
        return 0;
    }
    int write(uint64_t off, const void *buf, uint32_t len) override
    {
        if (!writable_) return XQ_RC_NOT_SUPPORTED;
        const char *p = static_cast<const char *>(buf);
        while (len > 0) {
            ssize_t n = ::pwrite(fd_, p, len, off_t(off));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return XQ_RC_IO;
            p += n;
            off += uint64_t(n);
            len -= uint32_t(n);
        }
        return 0;
    }
    bool writable() const override { return writable_; }

private:
    int fd_;
    bool writable_;
};

class PluginSource : public Source {
public:
    PluginSource(const XQIOPlugIn *io, bool w) : io_(io), writable_(w && io->cf_Write) {}
    uint64_t size() const override
    {
        uint32_t sz = 0;
        if (io_->cf_GetSize && io_->cf_GetSize(io_->handle, &sz) == 0) return sz;
        // Without a size operation the end is found by seeking.
        uint32_t pos = 0;
        if (io_->cf_Seek && io_->cf_Seek(io_->handle, 0, &pos, SEEK_END) == 0) return pos;
        return 0;
    }
    int read(uint64_t off, void *buf, uint32_t len, uint32_t *got) override
    {
        if (off > 0xFFFFFFFFull) return XQ_RC_IO;   // the plug-in positions are 32-bit
        uint32_t pos = 0;
        int rc = io_->cf_Seek(io_->handle, int64_t(off), &pos, SEEK_SET);
        if (rc != 0 || pos != off) return rc != 0 ? rc : XQ_RC_IO;
        uint32_t n = 0;
        rc = io_->cf_Read(io_->handle, buf, len, &n);
        if (rc != 0) return rc;
        // More than asked is no count of bytes read: an I/O error, not a
        // buffer of stale bytes and a read that never reports the end.
        if (n > len) return XQ_RC_IO;
        *got = n;
        return 0;
    }
    int write(uint64_t off, const void *buf, uint32_t len) override
    {
        if (!writable_) return XQ_RC_NOT_SUPPORTED;
        uint32_t pos = 0;
        int rc = io_->cf_Seek(io_->handle, int64_t(off), &pos, SEEK_SET);
        if (rc != 0 || pos != off) return rc != 0 ? rc : XQ_RC_IO;
        const char *p = static_cast<const char *>(buf);
        while (len > 0) {
            uint32_t n = 0;
            rc = io_->cf_Write(io_->handle, p, len, &n);
            if (rc != 0) return rc;
            if (n == 0) return XQ_RC_IO;
            p += n;
            len -= std::min(n, len);
        }
        return 0;
    }
    bool writable() const override { return writable_; }

private:
    const XQIOPlugIn *io_;
    bool writable_;
};

class WindowSource : public Source {
public:
    WindowSource(Source *parent, uint64_t base, uint64_t len) : parent_(parent), base_(base), len_(len) {}
    uint64_t size() const override { return len_; }
    int read(uint64_t off, void *buf, uint32_t len, uint32_t *got) override
    {
        if (off >= len_) {
            *got = 0;
            return 0;
        }
        uint64_t room = len_ - off;
        return parent_->read(base_ + off, buf, uint32_t(std::min<uint64_t>(len, room)), got);
    }
    int write(uint64_t off, const void *buf, uint32_t len) override
    {
        if (off + len > len_) return XQ_RC_BAD_PARAM;
        return parent_->write(base_ + off, buf, len);
    }
    bool writable() const override { return parent_->writable(); }

private:
    Source *parent_;
    uint64_t base_, len_;
};

} // namespace

namespace {

// The calling thread's spare head buffer. `spare_gone` (no destructor of its
// own) tells a buffer given back while the thread ends that the spare is
// already destroyed.
struct SpareHead {
    uint8_t *p = nullptr;
    size_t cap = 0;
    ~SpareHead();
};
thread_local bool spare_gone = false;
thread_local SpareHead spare_head;
SpareHead::~SpareHead()
{
    delete[] p;
    p = nullptr;
    cap = 0;
    spare_gone = true;
}

} // namespace

void HeadBuffer::take(size_t n)
{
    if (p_ && cap_ >= n) return;
    release();
    if (!spare_gone && spare_head.p && spare_head.cap >= n) {
        p_ = std::exchange(spare_head.p, nullptr);
        cap_ = std::exchange(spare_head.cap, 0);
        return;
    }
    p_ = new uint8_t[n];
    cap_ = n;
}

void HeadBuffer::release()
{
    if (!p_) return;
    if (!spare_gone && cap_ > spare_head.cap) {
        delete[] spare_head.p;
        spare_head.p = p_;
        spare_head.cap = cap_;
    } else {
        delete[] p_;
    }
    p_ = nullptr;
    cap_ = 0;
}

HeadSource::HeadSource(std::unique_ptr<Source> inner) : inner_(std::move(inner)), size_(inner_->size()) {}

void HeadSource::load()
{
    loaded_ = true;
    // Up to the reported size, so the end costs no extra read; an unknown
    // (zero) size reads on until the plug-in says the end.
    const size_t want = size_ > 0 ? size_t(std::min<uint64_t>(size_, kHead)) : kHead;
    head_.take(want);   // not cleared: only what is read is used
    head_len_ = 0;
    size_t done = 0;
    bool end = false;
    while (done < want) {
        uint32_t got = 0;
        if (inner_->read(done, head_.get() + done, uint32_t(want - done), &got) != 0) {
            // Left to the reads themselves to report.
            head_.release();
            whole_ = false;
            return;
        }
        if (got == 0) {
            end = true;
            break;
        }
        done += got;
    }
    head_len_ = done;
    whole_ = end || (size_ > 0 && done == size_);
}

int HeadSource::read(uint64_t off, void *buf, uint32_t len, uint32_t *got)
{
    if (!loaded_) load();
    if (off < head_len_) {
        const uint32_t n = uint32_t(std::min<uint64_t>(len, head_len_ - off));
        std::memcpy(buf, head_.get() + off, n);
        *got = n;
        return 0;
    }
    if (whole_ || (size_ > 0 && off >= size_)) {
        *got = 0;
        return 0;
    }
    // Bytes a growing file gained meanwhile are not read, however the reads fall.
    if (size_ > 0) len = uint32_t(std::min<uint64_t>(len, size_ - off));
    return inner_->read(off, buf, len, got);
}

int HeadSource::write(uint64_t off, const void *buf, uint32_t len)
{
    int rc = inner_->write(off, buf, len);
    forget();
    return rc;
}

void HeadSource::forget()
{
    head_.release();
    head_len_ = 0;
    loaded_ = whole_ = typed_ = false;
    size_ = inner_->size();
}

const uint8_t *HeadSource::whole(uint64_t *len)
{
    if (!loaded_) load();
    if (!whole_) return nullptr;
    *len = head_len_;
    static const uint8_t empty = 0;
    return head_len_ ? head_.get() : &empty;
}

void HeadSource::data_type(int16_t *type, int16_t *sub)
{
    if (!typed_) {
        if (!loaded_) load();
        if (head_len_ == 0 && !whole_) {
            detect_type(*inner_, &type_, &sub_);   // the head could not be read: the reads say why
        } else {
            detect_type(head_.get(), head_len_, &type_, &sub_);
        }
        typed_ = true;
    }
    *type = type_;
    *sub = sub_;
}

std::unique_ptr<Source> open_file_source(const char *path, bool want_write, int *rc)
{
    int fd = -1;
    bool w = false;
    if (want_write) {
        fd = ::open(path, O_RDWR | O_CLOEXEC);
        w = fd >= 0;
    }
    if (fd < 0) fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *rc = errno == ENOENT ? XQ_RC_NOT_FOUND : XQ_RC_IO;
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *rc = XQ_RC_IO;
        return nullptr;
    }
    *rc = 0;
    return std::make_unique<FileSource>(fd, w);
}

std::unique_ptr<Source> open_plugin_source(const XQIOPlugIn *io, bool want_write, int *rc)
{
    if (!io || io->cb_Size < sizeof(XQIOPlugIn) || !io->cf_Seek || !io->cf_Read) {
        *rc = XQ_RC_BAD_PARAM;
        return nullptr;
    }
    *rc = 0;
    return std::make_unique<PluginSource>(io, want_write);
}

std::unique_ptr<Source> window_source(Source *parent, uint64_t base, uint64_t len)
{
    return std::make_unique<WindowSource>(parent, base, len);
}

int64_t read_full(Source &src, uint64_t off, void *buf, size_t len)
{
    size_t done = 0;
    char *p = static_cast<char *>(buf);
    while (done < len) {
        uint32_t want = uint32_t(std::min<size_t>(len - done, 1u << 20));
        uint32_t got = 0;
        int rc = src.read(off + done, p + done, want, &got);
        if (rc != 0) return rc < 0 ? rc : XQ_RC_IO;
        if (got == 0) break;
        done += got;
    }
    return int64_t(done);
}

// ---- data types --------------------------------------------------------------

namespace {

// Text: no control bytes other than white space, and valid UTF-8 (a
// sequence cut by the end of the sample is allowed).
// True when none of the 16 bytes at p is a control byte, DEL or above 0x7F:
// runs of plain printable ASCII are passed over 16 bytes at a time (as
// signed bytes, everything above 0x7F is below the space).
inline bool printable16(const char *p)
{
    typedef signed char v16 __attribute__((vector_size(16)));
    v16 w;
    std::memcpy(&w, p, 16);
    const v16 bad = (w < ' ') | (w == 0x7F);
    uint64_t lanes[2];
    std::memcpy(lanes, &bad, 16);
    return (lanes[0] | lanes[1]) == 0;
}

bool looks_like_text(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        if (i + 16 <= s.size() && printable16(s.data() + i)) {
            i += 16;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
            if (c == 0x7F) return false;
            ++i;
            continue;
        }
        int need = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c <= 0xDF ? 1 : -1;
        if (need < 0 || c > 0xF4) return false;
        for (int k = 1; k <= need; ++k) {
            if (i + size_t(k) >= s.size()) return true;
            unsigned char d = static_cast<unsigned char>(s[i + size_t(k)]);
            if (d < 0x80 || d > 0xBF) return false;
        }
        i += size_t(need) + 1;
    }
    return true;
}

// Every open and every scan types its sample, so the marks are compared only
// where a '<' is, found with memchr.
bool is_html(std::string_view s)
{
    static const char *marks[] = {"<html", "<!doctype html", "<script", "<body", "<head", "<iframe"};
    const char *p = s.data(), *end = p + s.size();
    while ((p = static_cast<const char *>(std::memchr(p, '<', size_t(end - p))))) {
        for (const char *m : marks) {
            size_t k = 1;
            while (m[k] && p + k < end && std::tolower(static_cast<unsigned char>(p[k])) == m[k]) ++k;
            if (!m[k]) return true;
        }
        ++p;
    }
    return false;
}

} // namespace

namespace {
constexpr size_t kTypeSample = 4096;
}

void detect_type(Source &src, int16_t *type, int16_t *sub)
{
    uint8_t head[kTypeSample];
    int64_t n = read_full(src, 0, head, sizeof head);
    detect_type(head, n > 0 ? size_t(n) : 0, type, sub);
}

void detect_type(const uint8_t *sample, size_t n, int16_t *type, int16_t *sub)
{
    *type = XQDT_UNKNOWN;
    *sub = XQDT_UNKNOWN;
    if (n == 0) return;
    const std::string_view head(reinterpret_cast<const char *>(sample), std::min(n, kTypeSample));
    auto starts = [&](const char *m, size_t len) { return head.size() >= len && std::memcmp(head.data(), m, len) == 0; };
    int16_t t = XQDT_UNKNOWN, st = 0;
    if (starts("%PDF-", 5)) {
        t = XQDT_PDF;
    } else if (starts("GIF87a", 6) || starts("GIF89a", 6)) {
        t = XQDT_GIF;
    } else if (starts("\xFF\xD8\xFF", 3)) {
        t = XQDT_JPEG;
    } else if (starts("PK\x03\x04", 4)) {
        t = head.find("META-INF/") != std::string_view::npos ? XQDT_JAR : XQDT_ZIP;
    } else if (head.size() >= 263 && std::memcmp(head.data() + 257, "ustar", 5) == 0) {
        t = XQDT_TAR;
    } else if (starts("MZ", 2)) {
        t = XQDT_EXE;
    } else if (starts("\xFF\xFE", 2) || starts("\xFE\xFF", 2)) {
        // UTF-16 text: look at the low bytes of its units.
        size_t lo = head[0] == '\xFF' ? 0 : 1;
        std::string narrow;
        for (size_t i = 2 + lo; i < head.size(); i += 2) narrow.push_back(head[i]);
        t = is_html(narrow) ? XQDT_HTML : XQDT_TEXT;
        st = t == XQDT_HTML ? 1 : 0;
    } else if (looks_like_text(head)) {
        t = is_html(head) ? XQDT_HTML : XQDT_TEXT;
        st = t == XQDT_HTML ? 1 : 0;
    }
    *type = t;
    *sub = t == XQDT_UNKNOWN ? int16_t(XQDT_UNKNOWN) : st;
}

// ---- pattern files --------------------------------------------------------------

bool find_newest(const std::string &dir, const std::string &prefix, std::string *file, uint32_t *number)
{
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return false;
    bool found = false;
    uint32_t best = 0;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() != prefix.size() + 3 || name.compare(0, prefix.size(), prefix) != 0) continue;
        const char *digits = name.c_str() + prefix.size();
        if (!std::isdigit(static_cast<unsigned char>(digits[0])) || !std::isdigit(static_cast<unsigned char>(digits[1])) ||
            !std::isdigit(static_cast<unsigned char>(digits[2])))
            continue;
        uint32_t num = uint32_t(std::atoi(digits));
        if (!found || num > best) {
            best = num;
            *file = name;
            found = true;
        }
    }
    closedir(d);
    if (found) *number = best;
    return found;
}

namespace {

int hexdigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool unescape(const std::string &in, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out->push_back(in[i]);
            continue;
        }
        if (++i >= in.size()) return false;
        switch (in[i]) {
        case '\\': out->push_back('\\'); break;
        case 'n': out->push_back('\n'); break;
        case 't': out->push_back('\t'); break;
        case 'r': out->push_back('\r'); break;
        case 'x': {
            if (i + 2 >= in.size()) return false;
            int a = hexdigit(in[i + 1]), b = hexdigit(in[i + 2]);
            if (a < 0 || b < 0) return false;
            out->push_back(char(a * 16 + b));
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

bool parse_int(const std::string &s, int *v)
{
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long x = std::strtol(s.c_str(), &end, 10);
    if (*end || errno || x < -1000000 || x > 1000000) return false;
    *v = int(x);
    return true;
}

} // namespace

namespace {

// The file's bytes, when it is a regular file within XQ_PATTERN_FILE_MAX.
// Opened without waiting: a FIFO's open would block until a writer came.
int read_pattern_text(const std::string &path, std::string *text, std::string *err)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *err = "cannot open " + path + ": " + std::strerror(errno);
        return XQ_RC_NOT_FOUND;
    }
    struct stat st;
    int rc = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = path + ": not a regular file";
        rc = XQ_RC_IO;
    } else if (uint64_t(st.st_size) > XQ_PATTERN_FILE_MAX) {
        *err = path + ": larger than the pattern file bound";
        rc = XQ_RC_BAD_FORMAT;
    } else {
        // One byte past the bound tells a file that grew while it is read.
        const size_t limit = XQ_PATTERN_FILE_MAX + 1;
        text->assign(std::min(limit, size_t(st.st_size) + 1), '\0');
        size_t got = 0;
        for (;;) {
            if (got == text->size()) {
                if (got >= limit) break;
                text->resize(std::min(limit, std::max(got * 2, size_t(4096))));
            }
            ssize_t n = ::read(fd, text->data() + got, text->size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *err = path + ": " + std::strerror(errno);
                rc = XQ_RC_IO;
                break;
            }
            if (n == 0) break;
            got += size_t(n);
        }
        if (rc == 0 && got > XQ_PATTERN_FILE_MAX) {
            *err = path + ": larger than the pattern file bound";
            rc = XQ_RC_BAD_FORMAT;
        }
        text->resize(rc == 0 ? got : 0);
    }
    ::close(fd);
    return rc;
}

} // namespace

int parse_pattern_file(const std::string &path, const std::string &prefix, std::vector<Signature> *sigs, int *major,
                       int *build, std::string *err)
{
    std::string text;
    if (int rc = read_pattern_text(path, &text, err); rc != 0) return rc;
    std::istringstream in(std::move(text));
    *major = 1;
    *build = 0;
    std::string line;
    bool header = false, ended = false;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        std::istringstream ls(line.substr(start));
        std::string word;
        ls >> word;
        // Where the last token read ends in the line, so the literal of a
        // "str:" token is taken from that token and not from an earlier
        // "str:" inside the name or a value.
        size_t cursor = start + word.size();
        auto locate = [&](const std::string &tok) {
            size_t at = line.find(tok, cursor);
            cursor = at + tok.size();
            return at;
        };
        auto fail = [&](const std::string &why) {
            *err = path + ":" + std::to_string(lineno) + ": " + why;
            return XQ_RC_BAD_FORMAT;
        };
        if (!header) {
            std::string ver;
            ls >> ver;
            if (word != "zenta-pattern" || ver != "1") return fail("not a pattern file");
            header = true;
            continue;
        }
        if (ended) return fail("item after the end line");
        if (word == "end") {
            std::string rest;
            if (ls >> rest) return fail("text after end");
            ended = true;
            continue;
        }
        if (word == "version") {
            std::string a, b;
            ls >> a >> b;
            if (!parse_int(a, major) || !parse_int(b, build) || *major < 0 || *build < 0 || *build > 99)
                return fail("bad version");
            continue;
        }
        if (word != "sig") return fail("unknown item " + word);
        Signature sig;
        sig.prefix = prefix;
        ls >> sig.name;
        if (!sig.name.empty()) locate(sig.name);
        if (sig.name.empty() || sig.name.size() > 63 || sig.name.find("hex:") == 0 || sig.name.find("str:") == 0)
            return fail("bad signature name");
        // key=value tokens up to the content token.
        std::string tok;
        bool have_content = false;
        while (ls >> tok) {
            const size_t tok_at = locate(tok);
            if (tok.compare(0, 4, "hex:") == 0) {
                std::string hex = tok.substr(4);
                std::string rest;
                if (ls >> rest) return fail("text after hex content");
                if (hex.empty() || hex.size() % 2) return fail("bad hex content");
                for (size_t i = 0; i < hex.size(); i += 2) {
                    int a = hexdigit(hex[i]), b = hexdigit(hex[i + 1]);
                    if (a < 0 || b < 0) return fail("bad hex content");
                    sig.bytes.push_back(char(a * 16 + b));
                }
                have_content = true;
                break;
            }
            if (tok.compare(0, 4, "str:") == 0) {
                // The literal runs to the end of the line, spaces included.
                std::string raw = line.substr(tok_at + 4);
                if (!unescape(raw, &sig.bytes) || sig.bytes.empty()) return fail("bad string content");
                have_content = true;
                break;
            }
            size_t eq = tok.find('=');
            if (eq == std::string::npos) return fail("bad key " + tok);
            std::string key = tok.substr(0, eq), val = tok.substr(eq + 1);
            if (key == "type") {
                if (val.empty() || val.size() > 17) return fail("bad type");
                sig.type = val;
            } else if (key == "level") {
                if (!parse_int(val, &sig.level)) return fail("bad level");
            } else if (key == "act") {
                size_t slash = val.find('/');
                if (slash == std::string::npos || !parse_int(val.substr(0, slash), &sig.act1) ||
                    !parse_int(val.substr(slash + 1), &sig.act2))
                    return fail("bad act");
            } else if (key == "status") {
                if (!parse_int(val, &sig.status) || sig.status >= 0) return fail("bad status");
            } else if (key == "clean") {
                if (val != "no" && val != "yes") return fail("bad clean");
                sig.cleanable = val == "yes";
            } else {
                return fail("unknown key " + key);
            }
        }
        if (!have_content) return fail("signature without content");
        if (sig.bytes.size() > 4096) return fail("signature too long");
        sigs->push_back(std::move(sig));
    }
    if (!header) {
        *err = path + ": empty pattern file";
        return XQ_RC_BAD_FORMAT;
    }
    // A file cut short (a copy or download stopped half-way) lacks its
    // last line: a cut at a line's end, or inside a literal, parses.
    if (!ended) {
        *err = path + ": cut short (no end line)";
        return XQ_RC_BAD_FORMAT;
    }
    return 0;
}

// ---- automaton ------------------------------------------------------------------

void Automaton::build(const std::vector<Signature> &sigs, size_t dense_entries)
{
    // Byte classes: class 0 for bytes in no signature, one class for each other
    // byte in byte order (so children and the breadth-first order follow bytes).
    std::array<bool, 256> used{};
    size_t min_len = SIZE_MAX;
    for (const Signature &sig : sigs) {
        for (unsigned char c : sig.bytes) used[c] = true;
        min_len = std::min(min_len, sig.bytes.size());
    }
    classes = 1;
    for (int b = 0; b < 256; ++b) byte_class[size_t(b)] = used[size_t(b)] ? uint16_t(classes++) : 0;
    const size_t nc = classes;

    // The trie, counted first and then made in one allocation: with the
    // signatures in byte order each adds its length less the prefix it shares
    // with the one before, and its path continues from that prefix.
    std::vector<uint32_t> order(sigs.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return sigs[a].bytes < sigs[b].bytes; });
    std::vector<uint32_t> shared(order.size(), 0);
    size_t n = 1;
    for (size_t k = 0; k < order.size(); ++k) {
        const std::string &cur = sigs[order[k]].bytes;
        if (k > 0) {
            const std::string &prev = sigs[order[k - 1]].bytes;
            uint32_t l = 0;
            while (l < prev.size() && l < cur.size() && prev[l] == cur[l]) ++l;
            shared[k] = l;
        }
        n += cur.size() - shared[k];
    }
    // Creation order: parent, incoming class and depth of each trie node.
    std::vector<int32_t> parent(n, -1);
    std::vector<uint16_t> edge(n, 0);
    std::vector<uint32_t> level(n, 0);
    std::vector<int32_t> terminal(sigs.size(), 0);
    std::vector<int32_t> path{0};
    int32_t made = 1;
    for (size_t k = 0; k < order.size(); ++k) {
        const std::string &cur = sigs[order[k]].bytes;
        path.resize(size_t(shared[k]) + 1);
        for (size_t j = shared[k]; j < cur.size(); ++j) {
            parent[size_t(made)] = path.back();
            edge[size_t(made)] = byte_class[static_cast<unsigned char>(cur[j])];
            level[size_t(made)] = uint32_t(j + 1);
            path.push_back(made++);
        }
        terminal[order[k]] = path[cur.size()];
    }
    // Breadth-first numbering. Children were made in byte order, so each
    // node's children get consecutive ids in that order.
    std::vector<uint32_t> kids(n + 1, 0);
    for (size_t v = 1; v < n; ++v) ++kids[size_t(parent[v]) + 1];
    for (size_t v = 0; v < n; ++v) kids[v + 1] += kids[v];
    std::vector<int32_t> kid_list(n > 0 ? n - 1 : 0);
    {
        std::vector<uint32_t> fill(kids.begin(), kids.end() - 1);
        for (size_t v = 1; v < n; ++v) kid_list[fill[size_t(parent[v])]++] = int32_t(v);
    }
    std::vector<int32_t> bfs{0};
    bfs.reserve(n);
    std::vector<int32_t> id_of(n, 0);
    first_child.assign(n + 1, 0);
    in_class.assign(n, 0);
    depth.assign(n, 0);
    for (size_t head = 0; head < bfs.size(); ++head) {
        const int32_t v = bfs[head];
        id_of[size_t(v)] = int32_t(head);
        first_child[head] = int32_t(bfs.size());
        in_class[head] = edge[size_t(v)];
        depth[head] = uint8_t(std::min<uint32_t>(level[size_t(v)], 255));
        for (uint32_t e = kids[size_t(v)]; e < kids[size_t(v) + 1]; ++e) bfs.push_back(kid_list[e]);
    }
    first_child[n] = int32_t(n);
    // Full rows for the shallowest whole levels that fit the budget (the root
    // and depth 1 always).
    size_t rows = 1;
    while (rows < n) {
        const uint32_t lv = level[size_t(bfs[rows])];
        size_t end = rows;
        while (end < n && level[size_t(bfs[end])] == lv) ++end;
        if (lv > 1 && end * nc > dense_entries) break;
        rows = end;
    }
    dense = int32_t(rows);

    // Each state's own signatures, in id order.
    own_begin.assign(n + 1, 0);
    for (uint32_t id = 0; id < sigs.size(); ++id) ++own_begin[size_t(id_of[size_t(terminal[id])]) + 1];
    for (size_t s = 0; s < n; ++s) own_begin[s + 1] += own_begin[s];
    own_ids.assign(sigs.size(), 0);
    {
        std::vector<uint32_t> fill(own_begin.begin(), own_begin.end() - 1);
        for (uint32_t id = 0; id < sigs.size(); ++id) own_ids[fill[size_t(id_of[size_t(terminal[id])])]++] = id;
    }
    auto has_own = [&](int32_t s) { return own_begin[size_t(s) + 1] > own_begin[size_t(s)]; };

    // Breadth-first: each child's failure state is the parent's failure state's
    // transition; full rows take a missing transition from the failure state's
    // row. A state reports its own signatures, then those along its output
    // links (the failure states that have signatures of their own).
    fail.assign(n, 0);
    out_link.assign(n, -1);
    delta.assign(size_t(dense) * nc, 0);
    for (size_t s = 0; s < n; ++s) {
        const int32_t first = first_child[s];
        const int32_t end = first_child[s + 1];
        if (s < size_t(dense)) {
            int32_t *row = &delta[s * nc];
            if (s != 0) {
                const int32_t *fail_row = &delta[size_t(fail[s]) * nc];
                std::copy(fail_row, fail_row + nc, row);
            }
            for (int32_t t = first; t < end; ++t) row[in_class[size_t(t)]] = t;
        }
        for (int32_t t = first; t < end; ++t) {
            const int32_t f = s == 0 ? 0 : next(fail[s], in_class[size_t(t)]);
            fail[size_t(t)] = f;
            out_link[size_t(t)] = has_own(f) ? f : out_link[size_t(f)];
        }
    }
    has_out.assign(n, 0);
    for (size_t s = 0; s < n; ++s) has_out[s] = has_own(int32_t(s)) || out_link[s] >= 0 ? 1 : 0;

    // Shift table over 2-byte blocks of the first `window` bytes of every
    // signature: a block ending q bytes into that prefix allows a start
    // window - 1 - q bytes before the window's end; a block in none allows none
    // within window - 1.
    window = (sigs.empty() || min_len < 2) ? 0 : uint32_t(std::min<size_t>(min_len, 16));
    shift.clear();
    first_pair.clear();
    if (window >= 2) {
        shift.assign(65536, uint8_t(window - 1));
        first_pair.assign(65536 / 64, 0);
        for (const Signature &sig : sigs) {
            const auto *b = reinterpret_cast<const unsigned char *>(sig.bytes.data());
            const size_t pair = block_at(b);
            first_pair[pair >> 6] |= uint64_t(1) << (pair & 63);
            for (uint32_t q = 1; q < window; ++q) {
                uint8_t &sh = shift[block_at(b + q - 1)];
                sh = std::min<uint8_t>(sh, uint8_t(window - 1 - q));
            }
        }
    }
}

namespace {

// Cells of living threads; beyond kCells threads share cells in turn.
class CellTable {
public:
    size_t take()
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (size_t i = 0; i < kCount; ++i)
            if (!taken_[i]) {
                taken_[i] = true;
                return i;
            }
        return kCount + overflow_++ % kCount;   // shared, never given back
    }
    void give_back(size_t cell)
    {
        if (cell >= kCount) return;
        std::lock_guard<std::mutex> lock(mu_);
        taken_[cell] = false;
    }
    static constexpr size_t kCount = Counter::kCells;

private:
    std::mutex mu_;
    bool taken_[kCount] = {};
    size_t overflow_ = 0;
};

CellTable &cell_table()
{
    static auto *table = new CellTable;   // never destroyed: threads may end during exit
    return *table;
}

struct ThreadCell {
    size_t taken = cell_table().take();
    ~ThreadCell() { cell_table().give_back(taken); }
};

} // namespace

size_t Counter::cell_index()
{
    thread_local const ThreadCell cell;
    return cell.taken % kCells;
}

Metrics &metrics()
{
    static Metrics m;
    return m;
}

} // namespace zenta
