// Inner pieces of the engine stand-in shared by its sources.
#ifndef ZENTA_INTERNAL_H
#define ZENTA_INTERNAL_H

#include <sched.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zenta.h"

namespace zenta {

// ---- failure injection ----------------------------------------------------
bool take_injected(const char *function, int *code);
#define ZENTA_INJECT()                                                       \
    do {                                                                     \
        int injected_rc_;                                                    \
        if (::zenta::take_injected(__func__, &injected_rc_)) return injected_rc_; \
    } while (0)

// ---- content --------------------------------------------------------------
// Random-access bytes of one object: a file, a plug-in, or a member window.
class Source {
public:
    virtual ~Source() = default;
    virtual uint64_t size() const = 0;
    // Reads up to len bytes at off; *got 0 means the end.
    virtual int read(uint64_t off, void *buf, uint32_t len, uint32_t *got) = 0;
    virtual int write(uint64_t off, const void *buf, uint32_t len) = 0;
    virtual bool writable() const = 0;
    // The content changed behind the source's back (replaced through the plug-in).
    virtual void forget() {}
    // The whole content when it is already in memory (*len bytes), else null.
    virtual const uint8_t *whole(uint64_t *len) { (void)len; return nullptr; }
};

// A head's bytes. A thread keeps the largest buffer given back to it and
// hands it out again, so scanning one object after another allocates no
// head: a fresh block of a few KiB per object also made the allocator sweep
// every small block freed since the last one.
class HeadBuffer {
public:
    HeadBuffer() = default;
    ~HeadBuffer() { release(); }
    HeadBuffer(const HeadBuffer &) = delete;
    HeadBuffer &operator=(const HeadBuffer &) = delete;
    // Room for at least n bytes (not cleared); the old bytes go.
    void take(size_t n);
    void release();
    uint8_t *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    uint8_t *p_ = nullptr;
    size_t cap_ = 0;
};

// An opened object: its first bytes are read once and kept, since typing it
// and scanning it both start at offset 0 and every plug-in read costs a seek
// and a read; its data type is worked out once. Writes drop what is kept.
// Reads stop at the size the object reported when it was opened.
class HeadSource : public Source {
public:
    static constexpr size_t kHead = size_t(1) << 16;

    explicit HeadSource(std::unique_ptr<Source> inner);
    uint64_t size() const override { return size_; }
    int read(uint64_t off, void *buf, uint32_t len, uint32_t *got) override;
    int write(uint64_t off, const void *buf, uint32_t len) override;
    bool writable() const override { return inner_->writable(); }
    void forget() override;
    const uint8_t *whole(uint64_t *len) override;
    void data_type(int16_t *type, int16_t *sub);

private:
    void load();

    std::unique_ptr<Source> inner_;
    uint64_t size_;
    HeadBuffer head_;
    size_t head_len_ = 0;
    bool loaded_ = false;
    bool whole_ = false;        // head_ holds the whole content
    bool typed_ = false;
    int16_t type_ = -1, sub_ = -1;
};

std::unique_ptr<Source> open_file_source(const char *path, bool want_write, int *rc);
std::unique_ptr<Source> open_plugin_source(const XQIOPlugIn *io, bool want_write, int *rc);
std::unique_ptr<Source> window_source(Source *parent, uint64_t base, uint64_t len);

// Reads exactly len bytes (fewer only at the end); returns bytes read or a negative code.
int64_t read_full(Source &src, uint64_t off, void *buf, size_t len);

// Data type by magic bytes.
void detect_type(Source &src, int16_t *type, int16_t *sub);
void detect_type(const uint8_t *head, size_t n, int16_t *type, int16_t *sub);

// ---- patterns ---------------------------------------------------------------
struct Signature {
    std::string name;
    std::string type = "Virus";
    std::string prefix;     // pattern file prefix it came from
    std::string bytes;
    int level = 0;
    int act1 = 3, act2 = 2;
    int status = 0;         // forced engine status, 0 = a normal detection
    bool cleanable = true;
};

struct PatternFile {
    std::string prefix;
    std::string file;
    uint32_t number = 0;
    long version = 0;
};

struct ListEntry {
    std::array<uint8_t, 20> sha1{};
    std::string name;
    uint32_t action = 0;
    uint32_t crc = 0;
    int source = 0;         // 1 CDF, 2 UDF
};

// Aho-Corasick automaton over every signature: one pass over the content
// reports every signature that occurs, whatever their number.
//
// States are numbered breadth-first. The shallow ones, where a walk spends
// nearly all its time, keep a full row of the transition table; the deep
// ones (most states: the tails of the signatures) keep only their children
// and their failure state, so the table stays small at 100,000 signatures.
// Bytes that occur in no signature share one column (byte classes).
//
// Where the walk is near the root it skips ahead over content that cannot
// begin a signature: a shift table over 2-byte blocks of the signatures' first
// `window` bytes says how far the next possible start lies (the shifts of a
// multi-pattern Boyer-Moore-Horspool over blocks). Restarting at the root
// there is exact: the walk reports the same occurrences as one that steps
// every byte. Where the shift is 0, a start there is possible only when the
// two bytes there begin some signature; if they begin none, the walk moves
// on by one without stepping the automaton.
struct Automaton {
    static constexpr size_t kDenseEntries = size_t(1) << 17;   // full rows: at most 512 KiB

    std::array<uint16_t, 256> byte_class{};
    uint32_t classes = 0;
    int32_t dense = 0;                         // states [0, dense) have a full row
    std::vector<int32_t> delta;                // dense * classes
    std::vector<int32_t> first_child;          // children of s: ids [first_child[s], first_child[s + 1])
    std::vector<uint16_t> in_class;            // class of the byte that leads into a state
    std::vector<int32_t> fail;
    std::vector<uint8_t> has_out;              // a signature ends here or on the failure chain
    std::vector<uint8_t> depth;                // trie depth, 255 for deeper
    std::vector<uint32_t> own_begin;           // signatures that are exactly the state's
    std::vector<uint32_t> own_ids;             //   string: own_ids[own_begin[s], own_begin[s + 1])
    std::vector<int32_t> out_link;             // nearest failure state with signatures of its own, or -1
    uint32_t window = 0;                       // 0: no skipping
    std::vector<uint8_t> shift;                // 65536 entries when window >= 2
    std::vector<uint64_t> first_pair;          // bit set of the signatures' first two bytes (window >= 2)

    // dense_entries bounds the full rows (at least the root's and its children's).
    void build(const std::vector<Signature> &sigs, size_t dense_entries = kDenseEntries);
    bool empty() const { return has_out.empty(); }
    size_t states() const { return has_out.size(); }

    int32_t next(int32_t s, size_t c) const
    {
        while (s >= dense) {
            const int32_t first = first_child[size_t(s)];
            const int32_t end = first_child[size_t(s) + 1];
            for (int32_t t = first; t < end; ++t)
                if (in_class[size_t(t)] == c) return t;
            s = fail[size_t(s)];
        }
        return delta[size_t(s) * classes + c];
    }

    // Walks len bytes on from *state and calls on_match(signature, end) for
    // every occurrence ending in them (end: index just past its last byte).
    // With skip false every byte is stepped, the reference the skip must equal.
    template <class OnMatch>
    void walk(const uint8_t *buf, size_t len, int32_t *state, OnMatch &&on_match, bool skip = true) const
    {
        const uint8_t *hit = has_out.data();
        const uint8_t *dep = depth.data();
        const size_t w = window;
        const bool may_skip = skip && w >= 2;
        int32_t s = *state;
        size_t i = 0;
        while (i < len) {
            if (may_skip && dep[s] <= kSkipDepth && i >= dep[s]) {
                // Live partial matches start at i - depth or later.
                size_t start = i - dep[s];
                size_t need = dep[s];
                const size_t most = w - 1;
                while (start + w <= len) {
                    // Mostly the shift is the longest: four windows a longest
                    // shift apart are looked up at once (the lookups do not
                    // wait for each other), and passed over when all four
                    // allow it; the first that does not is taken one by one.
                    while (need == 0 && start + 3 * most + w <= len) {
                        const size_t at = start + w - 2;
                        if ((shift[block_at(buf + at)] & shift[block_at(buf + at + most)] &
                             shift[block_at(buf + at + 2 * most)] & shift[block_at(buf + at + 3 * most)]) != most)
                            break;
                        start += 4 * most;
                    }
                    if (start + w > len) break;
                    uint8_t sh = shift[block_at(buf + start + w - 2)];
                    if (sh == 0 && need == 0) {
                        // A signature may end in this window only if one
                        // begins at start: its first two bytes say.
                        const size_t pair = block_at(buf + start);
                        if (first_pair[pair >> 6] >> (pair & 63) & 1) break;
                        sh = 1;
                    }
                    if (sh == 0 || sh < need) break;
                    start += sh;
                    need = 0;
                }
                if (need == 0 && start > i - dep[s]) {
                    s = 0;
                    i = start;
                    if (i >= len) break;
                }
            }
            s = next(s, byte_class[buf[i]]);
            if (hit[s])
                for (int32_t u = s; u >= 0; u = out_link[size_t(u)])
                    for (uint32_t k = own_begin[size_t(u)]; k < own_begin[size_t(u) + 1]; ++k)
                        on_match(own_ids[k], i + 1);
            ++i;
        }
        *state = s;
    }

    static constexpr uint8_t kSkipDepth = 2;

    // The 2-byte block at p as a table index, its first byte low.
    static size_t block_at(const uint8_t *p) { return size_t(p[0]) | size_t(p[1]) << 8; }
};

// What contexts share: immutable once built; loading makes a new one.
struct Store {
    std::vector<Signature> sigs;
    std::vector<PatternFile> files;
    std::vector<ListEntry> lists;
    std::unordered_map<std::string, size_t> by_name;
    std::shared_ptr<const Automaton> ac;
};

// Parses a pattern file; returns 0 or a negative code (message in err).
int parse_pattern_file(const std::string &path, const std::string &prefix, std::vector<Signature> *sigs,
                       int *major, int *build, std::string *err);
// Newest "<prefix>NNN" in dir.
bool find_newest(const std::string &dir, const std::string &prefix, std::string *file, uint32_t *number);

// ---- telemetry ------------------------------------------------------------------
// A lock for the short table sections every scanning thread passes
// through, mostly on a line of the thread's own: taking it is one atomic
// exchange and giving it back one store (a mutex's unlock is a second atomic
// step on the line, and a scan passes through several of these sections). A
// waiter spins a little, then yields the processor until the lock is free.
class ShortMutex {
public:
    ShortMutex() = default;
    ShortMutex(const ShortMutex &) = delete;
    ShortMutex &operator=(const ShortMutex &) = delete;
    void lock()
    {
        unsigned spins = 0;
        while (held_.exchange(true, std::memory_order_acquire)) {
            while (held_.load(std::memory_order_relaxed)) {
                if (++spins < 100) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                } else {
                    sched_yield();
                }
            }
        }
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

// A count bumped by every scanning thread: each thread adds to a cell of its
// own cache line, and a read sums the cells.
class Counter {
public:
    void operator++(int) { add(1); }
    Counter &operator+=(uint64_t n)
    {
        add(n);
        return *this;
    }
    uint64_t load() const
    {
        uint64_t sum = 0;
        for (const Cell &c : cells_) sum += c.v.load(std::memory_order_relaxed);
        return sum;
    }

    static constexpr size_t kCells = 64;
    // The calling thread's cell, 0 to kCells - 1: a thread takes the lowest
    // cell no living thread has (so up to kCells threads have one each) and
    // gives it back when it ends.
    static size_t cell_index();

private:
    struct alignas(64) Cell {
        std::atomic<uint64_t> v{0};
    };
    void add(uint64_t n) { cells_[cell_index()].v.fetch_add(n, std::memory_order_relaxed); }
    Cell cells_[kCells];
};

struct Metrics {
    Counter scans, objects, detections, bytes, errors;
};
Metrics &metrics();

} // namespace zenta

#endif
