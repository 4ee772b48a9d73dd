// Inner pieces of the engine stand-in shared by its sources.
#ifndef ZENTA_INTERNAL_H
#define ZENTA_INTERNAL_H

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
};

std::unique_ptr<Source> open_file_source(const char *path, bool want_write, int *rc);
std::unique_ptr<Source> open_plugin_source(const XQIOPlugIn *io, bool want_write, int *rc);
std::unique_ptr<Source> window_source(Source *parent, uint64_t base, uint64_t len);

// Reads exactly len bytes (fewer only at the end); returns bytes read or a negative code.
int64_t read_full(Source &src, uint64_t off, void *buf, size_t len);

// Data type by magic bytes.
void detect_type(Source &src, int16_t *type, int16_t *sub);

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
struct Automaton {
    std::vector<int32_t> delta;                // states * 256
    std::vector<uint8_t> has_out;
    std::vector<std::vector<uint32_t>> out;    // signatures ending in a state
    void build(const std::vector<Signature> &sigs);
    bool empty() const { return has_out.empty(); }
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
struct Metrics {
    std::atomic<uint64_t> scans{0}, objects{0}, detections{0}, bytes{0}, errors{0};
};
Metrics &metrics();

} // namespace zenta

#endif
