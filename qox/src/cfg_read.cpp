// Compiled filter file reader: checks the frame, the marks and the digest and
// decodes the sections into native records. Every count read from the file is
// checked against the bytes that remain before anything is read with it.
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "qox/codec.h"
#include "qox/filter_file.h"
#include "qox/globals.h"

namespace qox {
namespace {

// Owns the EVP context. If allocation failed, ctx is null and init returns false.
struct sha1 {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~sha1() {
        if (ctx) EVP_MD_CTX_free(ctx);
    }
    bool init() { return ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1; }
};

// A bounds-checked cursor over a caller-owned buffer. While hashing is set, each span the cursor
// passes over is fed to sha.
class file_reader {
public:
    file_reader(uint8_t* buf, size_t len) : buf_(buf), len_(len) {}

    bool hashing = false;
    sha1 sha;

    size_t pos() const { return pos_; }
    // Yields 0 instead of wrapping if the cursor is ever past the end.
    size_t remaining() const { return pos_ <= len_ ? len_ - pos_ : 0; }

    void hash(size_t from, size_t n) {
        if (hashing && n) EVP_DigestUpdate(sha.ctx, buf_ + from, n);
    }

    // Room for count elements of size bytes at the cursor? Refuses negative
    // counts and products that do not fit in what remains.
    bool room(int64_t count, size_t size) const {
        if (count < 0) return false;
        if (size && uint64_t(count) > remaining() / size) return false;
        return true;
    }

    // Skips the padding after the data that starts at the cursor and the mark
    // that closes it; accepts only {0xacfeedac, tag}. Hashes the whole span.
    bool checkmark(size_t size, uint32_t tag) {
        if (size > remaining()) return fail();
        size_t end = pos_ + size;
        const size_t padded = (end + 7) & ~size_t(7);
        if (qox_debug && padded != end) std::printf("pad @%lx pad=%d\n", (unsigned long)end, int(padded - end));
        // Testing padded > len_ first keeps len_ - padded from wrapping. The mark needs 8 bytes.
        if (padded > len_ || len_ - padded < 8) return fail();
        const uint32_t magic = get_be32(buf_ + padded);
        const uint32_t got = get_be32(buf_ + padded + 4);
        if (qox_debug) std::printf("check @%lx magic=%x tag=%d\n", (unsigned long)padded, magic, int(got));
        if (magic != QOX_SECTION_MARK || got != tag) {
            if (qox_debug) std::printf("structure integrity check failed at tag %d\n", int(tag));
            return fail();
        }
        hash(pos_, padded + 8 - pos_);
        pos_ = padded + 8;
        return true;
    }

    template <class T>
    bool vecread(std::vector<T>& out, int64_t count, uint32_t tag) {
        if (qox_debug)
            std::printf("vecread @%lx sz %d n=%ld tag %d\n", (unsigned long)pos_, int(codec::image_size_v<T>),
                        long(count), int(tag));
        if (!elements(out, count, false)) return false;
        return checkmark(size_t(count) * codec::image_size_v<T>, tag);
    }

    // Unmarked data: decoded and, with advance, hashed and stepped over.
    template <class T>
    bool elements(std::vector<T>& out, int64_t count, bool advance = true) {
        constexpr size_t es = codec::image_size_v<T>;
        if (!room(count, es)) return fail();
        out.resize(size_t(count));
        const uint8_t* p = buf_ + pos_;
        for (int64_t j = 0; j < count; ++j) codec::decode(p + size_t(j) * es, out[size_t(j)]);
        if (advance) {
            hash(pos_, size_t(count) * es);
            pos_ += size_t(count) * es;
        }
        return true;
    }

    // Returns a pointer into buf at the data start, or null. The pointer is taken before checkmark
    // moves the cursor.
    const uint8_t* ptrread(size_t size, uint32_t tag) {
        if (qox_debug) std::printf("ptrread @%lx sz %d tag %d\n", (unsigned long)pos_, int(size), int(tag));
        if (size > remaining()) {
            fail();
            return nullptr;
        }
        const uint8_t* p = buf_ + pos_;
        if (!checkmark(size, tag)) return nullptr;
        return p;
    }

    // Aligns the cursor to 8 with no mark, hashing the skipped bytes.
    bool pad() {
        const size_t padded = (pos_ + 7) & ~size_t(7);
        if (padded > len_) return fail();
        if (qox_debug && padded != pos_) std::printf("pad @%lx pad=%d\n", (unsigned long)pos_, int(padded - pos_));
        hash(pos_, padded - pos_);
        pos_ = padded;
        return true;
    }

    // Public so read_tables can hold it by reference. Tag 1 is used for the header.
    uint32_t next_tag_ = 1;

private:
    bool fail() { return false; }
    uint8_t* buf_;
    size_t len_;
    size_t pos_ = 0;
};

// Returns from the enclosing function, so it can only be used where QOX_READ_BAD is a valid
// result.
#define QOX_TRY(x)                    \
    do {                              \
        if (!(x)) return QOX_READ_BAD; \
    } while (0)

// Reads the sections in a fixed order, and each marked section expects the next tag number.
// Unmarked sections use no tag. The order must match the writer exactly.
int read_tables(file_reader& rd, uint8_t* buf, size_t len, int mini, qox_config_header& h) {
    auto& p = *h.program;
    auto& r = *h.rules;
    uint32_t& tag = rd.next_tag_;
    tag = 2;
    QOX_TRY(h.ut_count <= uint32_t(QOX_MAX_MICROTABLES));
    QOX_TRY(rd.vecread(h.inbound, h.ut_count, tag++));
    QOX_TRY(rd.vecread(h.outbound, h.ut_count, tag++));
    // Read as signed, so a value with the top bit set becomes negative and room refuses it.
    const int64_t nlog = int32_t(get_be32(buf + hdr::num_log_policies));
    QOX_TRY(rd.vecread(h.log_policies, nlog, tag++));

    // With hashing off, the program and rule-set images are not part of the digest.
    rd.hashing = false;
    const uint8_t* prog_image = rd.ptrread(img::program, tag++);
    QOX_TRY(prog_image);
    codec::program_counts pc{};
    // pc receives the counts that size the program tables below.
    codec::decode_program(prog_image, p, pc);
    // The block loop indexes p.blocks by tag, so ntags is bounded first.
    QOX_TRY(p.ntags <= uint32_t(QOX_MAX_TAGS));
    const uint8_t* rules_image = rd.ptrread(img::rule_set, tag++);
    QOX_TRY(rules_image);
    int64_t rc[10];
    codec::decode_rule_set_counts(rules_image, rc);
    rd.hashing = true;

    QOX_TRY(rd.vecread(p.ct_first_filter, pc.ct_count, tag++));
    QOX_TRY(rd.vecread(p.ct_nfilters, pc.ct_count, tag++));
    QOX_TRY(rd.vecread(p.ct_nvars, pc.ct_count, tag++));
    QOX_TRY(rd.vecread(p.gvars, pc.gvar_count, tag++));
    QOX_TRY(rd.vecread(p.contypes, pc.contype_count, tag++));
    QOX_TRY(rd.vecread(p.dports, pc.dport_count, tag++));
    QOX_TRY(rd.vecread(r.interfaces, rc[rset::interfaces], tag++));
    QOX_TRY(rd.vecread(r.packet_rules, rc[rset::packet_rules], tag++));
    QOX_TRY(rd.vecread(r.schedules, rc[rset::schedules], tag++));
    QOX_TRY(rd.vecread(r.macs, rc[rset::macs], tag++));
    QOX_TRY(rd.vecread(r.ports, rc[rset::ports], tag++));
    QOX_TRY(rd.vecread(r.ip_ranges, rc[rset::ip_ranges], tag++));
    QOX_TRY(rd.vecread(r.ip_masks, rc[rset::ip_masks], tag++));
    QOX_TRY(rd.vecread(p.contexts, pc.context_count, tag++));
    QOX_TRY(rd.vecread(p.fwd_first_byte, int64_t(img::first_byte_rows) * 8, tag++));
    QOX_TRY(rd.vecread(p.bwd_first_byte, int64_t(img::first_byte_rows) * 8, tag++));

    // Tags 2 through 22 have been read by this point. Setting ntags to 0 keeps callers away from
    // the per-tag blocks, which are not loaded.
    if (mini) {
        // The mini part ends here: nothing after tag 22 is known.
        p.ntags = 0;
        return QOX_READ_OK;
    }

    std::vector<uint32_t> end_of_mini;
    // One word is stepped over and hashed. mini_len then records the cursor and is written back
    // into buf big-endian.
    QOX_TRY(rd.elements(end_of_mini, 1));
    h.mini_len = uint32_t(rd.pos());
    put_be32(buf + hdr::mini_len, h.mini_len);
    // Unmarked pools end on an 8-byte boundary through pad, not a mark.
    QOX_TRY(rd.elements(r.strpool, rc[rset::strpool]));
    QOX_TRY(rd.pad());
    QOX_TRY(rd.vecread(r.users, rc[rset::users], tag++));
    QOX_TRY(rd.vecread(r.processes, rc[rset::processes], tag++));
    QOX_TRY(rd.elements(p.strpool, pc.strpool_len));
    QOX_TRY(rd.pad());
    // pair_count counts pairs, so twice as many elements are read.
    QOX_TRY(rd.elements(p.pairs, pc.pair_count * 2));
    QOX_TRY(rd.elements(p.uriopt, pc.uriopt_len));
    QOX_TRY(rd.pad());
    QOX_TRY(rd.vecread(p.event_index, pc.event_count, tag++));
    QOX_TRY(rd.vecread(p.event_rules, pc.event_rule_count, tag++));
    QOX_TRY(rd.vecread(p.instrs, pc.instr_count, tag++));
    QOX_TRY(rd.vecread(p.type_nodes, pc.type_node_count, tag++));
    QOX_TRY(rd.vecread(p.class_sets, pc.class_set_count, tag++));
    QOX_TRY(rd.vecread(p.regexes, pc.regex_count, tag++));
    QOX_TRY(rd.vecread(p.bmhs, pc.bmh_count, tag++));
    QOX_TRY(rd.vecread(p.filters, pc.filter_count, tag++));

    for (uint32_t t = 0; t < p.ntags; ++t) {
        qox_pattern_block& b = p.blocks[t];
        if (b.n_states == 0) continue;
        // Bounds n_full so that n_full * 256 stays within int32. For example 8388607 * 256 =
        // 2147483392.
        QOX_TRY(b.n_full >= 0 && b.n_full <= int32_t(0x7fffffff / 256));
        QOX_TRY(rd.elements(b.rows, int64_t(b.n_full) * 256));
        QOX_TRY(rd.elements(b.sparse_start, b.n_states2));
        QOX_TRY(rd.elements(b.sparse, b.n_sparse));
        QOX_TRY(rd.elements(b.fail, b.n_states));
        QOX_TRY(rd.elements(b.first_rule, b.n_states));
        QOX_TRY(b.n_auto_rules >= 0 && b.n_further >= 0 && b.n_ext >= 0);
        // The rule tables hold one element more than the two counts together.
        const int64_t nrules = int64_t(b.n_auto_rules) + b.n_further + 1;
        QOX_TRY(rd.elements(b.rules, nrules));
        QOX_TRY(rd.elements(b.side, nrules));
        QOX_TRY(rd.elements(b.ext_index, int64_t(b.n_ext) + 1));
    }
    // Nothing may sit between the last table and the trailer.
    QOX_TRY(rd.pos() + 4 == len);
    return QOX_READ_OK;
}

}  // namespace
}  // namespace qox

// Validates and decodes buf in place: it overwrites the digest field and descrambles the body.
// *out is freed and replaced only when everything succeeds, and a null out only validates.
int qox_read_filters_into(size_t len, unsigned char* buf, int mini, qox_config_header* out) {
    using namespace qox;
    if (!buf) return QOX_READ_BAD;
    // A mini image is not checked for the trailer here. qox_read_filters_mini checks it
    // afterwards.
    if (!mini && (len < 4 || get_be32(buf + len - 4) != QOX_SECTION_MARK)) return QOX_READ_BAD_TRAILER;
    if (len < QOX_SCRAMBLE_START) return QOX_READ_BAD;

    // The digest is computed with its own field zeroed, so the stored value is saved first and
    // compared at the end.
    uint8_t saved[hdr::digest_len];
    std::memcpy(saved, buf + hdr::digest, sizeof saved);
    std::memset(buf + hdr::digest, 0, sizeof saved);

    file_reader rd(buf, len);
    if (!rd.sha.init()) return QOX_READ_BAD;
    rd.hashing = true;
    // This hashes the header span before descrambling. Everything read later is hashed after
    // descrambling.
    if (!rd.ptrread(img::header, 1)) return QOX_READ_BAD;

    scrambler s;
    s.descramble(buf + QOX_SCRAMBLE_START, len - QOX_SCRAMBLE_START);

    auto h = std::make_unique<qox_config_header>();
    // Decodes from the descrambled buffer. The saved digest then replaces the zeroed field.
    codec::decode_header(buf, *h);
    std::memcpy(h->digest, saved, sizeof saved);
    h->program = std::make_unique<qox_program>();
    h->rules = std::make_unique<qox_rule_set>();

    int rc = read_tables(rd, buf, len, mini, *h);
    if (rc != QOX_READ_OK) return rc;
    // Only a full read finalises and compares the SHA-1. A mini read skips it.
    if (!mini) {
        uint8_t digest[20];
        unsigned n = 0;
        if (EVP_DigestFinal_ex(rd.sha.ctx, digest, &n) != 1 || n != 20) return QOX_READ_BAD;
        if (std::memcmp(digest, saved, 20) != 0) {
            if (qox_debug) std::printf("HASH check failed");
            return QOX_READ_BAD;
        }
    }
    if (out) {
        qox_free_config(*out);
        *out = std::move(*h);
    }
    return QOX_READ_OK;
}

// Passes a null out, so the result is only checked and then discarded.
extern "C" int qox_read_filters_gen(size_t length, unsigned char* buffer, int mini) {
    return qox_read_filters_into(length, buffer, mini, nullptr);
}

extern "C" int qox_read_filters(size_t length, unsigned char* buffer) {
    return qox_read_filters_gen(length, buffer, 0);
}

extern "C" int qox_read_filters_mini(size_t length, unsigned char* buffer) {
    const int rc = qox_read_filters_gen(length, buffer, 1);
    if (rc != 0) return rc;
    // The trailer check skipped for mini images inside the reader is applied here, after a
    // successful read.
    if (length < 4 || qox::get_be32(buffer + length - 4) != qox::QOX_SECTION_MARK) return qox::QOX_READ_BAD_TRAILER;
    return 0;
}
