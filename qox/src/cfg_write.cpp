// Compiled filter file writer.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "qox/codec.h"
#include "qox/filter_file.h"
#include "qox/globals.h"

namespace qox {

// Writes a compiled filter configuration as a run of sections padded to 8 bytes, each closed by a
// mark word and a running tag, then stamps a SHA-1 digest back into the header. qox_write_filters
// drives one file_writer through the sections in a fixed order and flips its hashing and
// scrambling switches between them: the header is stored plain, everything after it is scrambled,
// and the program and rule-set images are kept out of the digest. Every byte goes through
// obfwrite, which feeds the plaintext to the digest and writes a scrambled copy through the
// scrambler, whose running key carries across calls. After an unhashed, unscrambled trailing mark,
// the header is encoded again with the digest and its first 48 bytes are rewritten in place.
void scrambler::scramble(uint8_t* d, size_t n) {
    // Only the low byte of k drives the running key; i is the position in the 9-entry key table,
    // resumed from the previous call.
    uint8_t kk = uint8_t(k);
    unsigned ii = i;
    for (size_t x = 0; x < n; ++x) {
        const uint8_t key = uint8_t(QOX_SCRAMBLE_KEY[ii]);
        const uint8_t p = d[x];
        // Each output byte is the plaintext XOR (running key + table byte), and the running key
        // then takes in both, so each output depends on all earlier plaintext: with kk 0, table
        // byte 5 and plaintext 3, the output is 6 and kk becomes 8.
        d[x] = uint8_t(kk + key) ^ p;
        kk = uint8_t(kk + key + p);
        // The index wraps after 9 entries, so only the first nine table entries are ever read.
        if (++ii == 9) ii = 0;
    }
    // Only the low byte of the running sum ever reaches the output.
    k = (k & ~0xffu) | kk;
    // Keeping the sum and index means data scrambled over several calls comes out the same as if
    // it were scrambled in one call.
    i = ii;
}

// Inverse of scramble: the plaintext is recovered first and then advances the running key exactly
// as scramble did, so starting from the same k and i restores the bytes.
void scrambler::descramble(uint8_t* d, size_t n) {
    uint8_t kk = uint8_t(k);
    unsigned ii = i;
    for (size_t x = 0; x < n; ++x) {
        const uint8_t key = uint8_t(QOX_SCRAMBLE_KEY[ii]);
        const uint8_t p = d[x] ^ uint8_t(kk + key);
        d[x] = p;
        kk = uint8_t(kk + key + p);
        if (++ii == 9) ii = 0;
    }
    // As in scramble, the bits of k above the low byte are kept unchanged.
    k = (k & ~0xffu) | kk;
    i = ii;
}

namespace {

// Wraps the output FILE with an optional SHA-1 context, a scrambler and a byte offset; write
// errors and count mismatches are latched in flags and reported through failed() instead of
// stopping the write.
class file_writer {
public:
    explicit file_writer(FILE* f) : f_(f) {}
    ~file_writer() {
        if (sha_) EVP_MD_CTX_free(sha_);
    }

    // On failure the context is left null, and every later digest update and finish_digest are
    // then skipped or fail.
    bool start_digest() {
        sha_ = EVP_MD_CTX_new();
        if (!sha_ || EVP_DigestInit_ex(sha_, EVP_sha1(), nullptr) != 1) {
            if (sha_) EVP_MD_CTX_free(sha_);
            sha_ = nullptr;
            return false;
        }
        return true;
    }
    bool finish_digest(uint8_t out[20]) {
        unsigned n = 0;
        // Succeeds only with a started context and a result of exactly 20 bytes.
        if (!sha_ || EVP_DigestFinal_ex(sha_, out, &n) != 1 || n != 20) return false;
        return true;
    }

    // Writes size x count bytes: hashed while hashing is on, scrambled while
    // scrambling is on. Returns the bytes written.
    size_t obfwrite(const void* data, size_t size, size_t count) {
        const size_t n = size * count;
        if (n == 0) return 0;
        const auto* src = static_cast<const uint8_t*>(data);
        // The digest covers the plaintext before scrambling, so it does not depend on the
        // scrambler state.
        if (hashing && sha_) EVP_DigestUpdate(sha_, src, n);
        size_t written;
        if (scrambling) {
            // The scrambler starts from its default state at the first scrambled write only;
            // turning scrambling off and on again continues the same running key.
            if (initial_) {
                scr_ = scrambler{};
                initial_ = false;
            }
            // Scrambling works on the copy in buf_, leaving the caller's data unchanged.
            buf_.assign(src, src + n);
            scr_.scramble(buf_.data(), n);
            written = std::fwrite(buf_.data(), 1, n, f_);
        } else {
            written = std::fwrite(src, 1, n, f_);
        }
        // The offset advances by the requested n even when fewer bytes reached the file; pad()
        // aligns from this offset.
        offset_ += n;
        // A short write is latched in short_ and turns into a -1 result at the end; writing
        // carries on.
        if (written != n) {
            short_ = true;
            if (qoc_stdout)
                std::fprintf(stderr, "obfwrite %ld*%ld bytes, but only %ld was written\n", long(size), long(count),
                             long(written));
        }
        return written;
    }

    void pad() {
        static const uint8_t zeros[8] = {};
        // Pads to the next multiple of 8: at offset 20, r is 4 and 4 zero bytes follow. The
        // padding is hashed and scrambled under the current switches like any other data.
        const size_t r = offset_ % 8;
        if (r) obfwrite(zeros, 1, 8 - r);
    }

    void mark(uint32_t tag) {
        uint8_t m[8];
        // Mark word and tag, both big-endian, 8 bytes in all, so a mark written after pad() keeps
        // the 8-byte alignment.
        put_be32(m, QOX_SECTION_MARK);
        put_be32(m + 4, tag);
        obfwrite(m, 8, 1);
    }

    // A section: data, padding, mark with the counter; the counter advances.
    void close_section(uint32_t& tag) {
        // Padding comes first so the mark is aligned; the tag then advances, so sections are
        // numbered from 1 in the order they are written.
        pad();
        mark(tag);
        ++tag;
    }

    // count elements of v in file form. A count the array cannot fill means
    // the model is inconsistent: the write fails (only what exists is written).
    template <class T>
    void elements(const std::vector<T>& v, int64_t count) {
        using codec::image_size_v;
        constexpr size_t es = image_size_v<T>;
        // A negative count, or one larger than the vector, flags the model as inconsistent: count
        // 10 with 7 elements writes 7 and sets the flag.
        if (count < 0 || uint64_t(count) > v.size()) inconsistent_ = true;
        const size_t total = count <= 0 ? 0 : std::min(size_t(count), v.size());
        // Elements are encoded in batches of about 64 KiB: with a 36-byte image that is 1820 per
        // batch, and an image larger than 64 KiB goes one element at a time.
        const size_t per_chunk = std::max<size_t>(1, (64 * 1024) / es);
        std::vector<uint8_t> chunk;
        size_t done = 0;
        while (done < total) {
            const size_t n = std::min(per_chunk, total - done);
            // The batch is zero-filled before encoding, so bytes an encoder does not write reach
            // the file as zero.
            chunk.assign(n * es, 0);
            for (size_t j = 0; j < n; ++j) codec::encode(v[done + j], chunk.data() + j * es);
            obfwrite(chunk.data(), es, n);
            done += n;
        }
    }

    // Writes count elements and closes them as one tagged section; the second overload uses the
    // whole vector.
    template <class T>
    void vecwrite(const std::vector<T>& v, int64_t count, uint32_t& tag) {
        elements(v, count);
        close_section(tag);
    }
    template <class T>
    void vecwrite(const std::vector<T>& v, uint32_t& tag) {
        vecwrite(v, int64_t(v.size()), tag);
    }

    void ptrwrite(const uint8_t* image, size_t size, uint32_t& tag) {
        obfwrite(image, size, 1);
        close_section(tag);
    }

    // Writes four bytes straight to the file, past both digest and scrambler, but still advances
    // the offset.
    void write_plain_u32(uint32_t v) {
        uint8_t b[4];
        put_be32(b, v);
        if (std::fwrite(b, 1, 4, f_) != 4) short_ = true;
        offset_ += 4;
    }

    // Set by qox_write_filters between sections; each applies to every obfwrite call that follows
    // until changed.
    bool hashing = false;
    bool scrambling = false;
    bool failed() const { return short_ || inconsistent_; }
    bool inconsistent() const { return inconsistent_; }

private:
    FILE* f_;
    EVP_MD_CTX* sha_ = nullptr;
    scrambler scr_;
    // True until the first scrambled write resets scr_.
    bool initial_ = true;
    bool short_ = false;
    bool inconsistent_ = false;
    uint64_t offset_ = 0;
    std::vector<uint8_t> buf_;
};

void write_blocks(file_writer& w, const qox_program& p) {
    // At most QOX_MAX_TAGS blocks are written, and a block with no states contributes no bytes at
    // all.
    const uint32_t ntags = std::min<uint32_t>(p.ntags, QOX_MAX_TAGS);
    for (uint32_t t = 0; t < ntags; ++t) {
        const qox_pattern_block& b = p.blocks[t];
        if (b.n_states == 0) continue;
        // Block arrays follow each other with no padding or marks; their lengths come from the
        // block counts held in the program image, here n_full full rows of 256 entries.
        w.elements(b.rows, int64_t(b.n_full) * 256);
        w.elements(b.sparse_start, b.n_states2);
        w.elements(b.sparse, b.n_sparse);
        w.elements(b.fail, b.n_states);
        w.elements(b.first_rule, b.n_states);
        // Rules and side records share one count, one above n_auto_rules + n_further; ext_index
        // likewise holds n_ext + 1 entries.
        const int64_t nrules = int64_t(b.n_auto_rules) + b.n_further + 1;
        w.elements(b.rules, nrules);
        w.elements(b.side, nrules);
        w.elements(b.ext_index, int64_t(b.n_ext) + 1);
    }
}

}  // namespace
}  // namespace qox

int qox_write_filters(qox_config_header& h, FILE* out) {
    using namespace qox;
    static const qox_program empty_program;
    static const qox_rule_set empty_rules;
    // A missing program or rule set is replaced by a default-constructed one, so every section is
    // still written.
    if (h.program) h.program->mark = QOX_SECTION_MARK;
    const qox_program& p = h.program ? *h.program : empty_program;
    const qox_rule_set& r = h.rules ? *h.rules : empty_rules;

    file_writer w(out);
    // A failed digest setup is only reported; the file is still written and the header keeps the
    // zeroed digest.
    if (!w.start_digest() && qoc_stdout) std::fputs("failed to initialize sha\n", stdout);

    // The header is stamped with this build's revision and version and a zero digest, so the
    // digest is taken over a header image whose digest field is zero.
    h.revision = QOX_CONFIG_REVISION;
    for (int i = 0; i < 4; ++i) h.version[i] = QOX_CONFIG_VERSION[i];
    h.word24 = 0;
    h.mini_len = 0;
    std::memset(h.digest, 0, sizeof h.digest);

    std::vector<uint8_t> image(img::header);
    codec::encode_header(h, image.data());
    uint32_t tag = 1;
    // The header is hashed but stored unscrambled; scrambling starts with the first microtable
    // section.
    w.hashing = true;
    w.ptrwrite(image.data(), img::header, tag);
    w.scrambling = true;

    // Both microtable arrays are cut to ut_count entries, the number of blocks in use.
    w.vecwrite(h.inbound, h.ut_count, tag);
    w.vecwrite(h.outbound, h.ut_count, tag);
    w.vecwrite(h.log_policies, tag);

    // The program and rule-set images are scrambled but kept out of the digest.
    w.hashing = false;
    std::vector<uint8_t> prog_image(img::program);
    codec::encode_program(p, prog_image.data());
    // This matters only for the default empty program, since a given program had its mark set
    // above; the image's first word is then forced to the mark.
    if (p.mark != QOX_SECTION_MARK) put_be32(prog_image.data(), QOX_SECTION_MARK);
    w.ptrwrite(prog_image.data(), img::program, tag);
    uint8_t rules_image[img::rule_set];
    codec::encode_rule_set(r, rules_image);
    w.ptrwrite(rules_image, img::rule_set, tag);
    w.hashing = true;

    // All three per-contype arrays are written with the length of ct_first_filter, so a shorter
    // ct_nfilters or ct_nvars marks the write inconsistent.
    const int64_t nct = int64_t(p.ct_first_filter.size());
    w.vecwrite(p.ct_first_filter, nct, tag);
    w.vecwrite(p.ct_nfilters, nct, tag);
    w.vecwrite(p.ct_nvars, nct, tag);
    w.vecwrite(p.gvars, tag);
    w.vecwrite(p.contypes, tag);
    w.vecwrite(p.dports, tag);
    w.vecwrite(r.interfaces, tag);
    w.vecwrite(r.packet_rules, tag);
    w.vecwrite(r.schedules, tag);
    w.vecwrite(r.macs, tag);
    w.vecwrite(r.ports, tag);
    w.vecwrite(r.ip_ranges, tag);
    w.vecwrite(r.ip_masks, tag);
    w.vecwrite(p.contexts, tag);
    // The first-byte tables are 256 rows of 8 words; an absent table is zero.
    static const std::vector<uint32_t> zero_table(img::first_byte_rows * 8, 0);
    // Both tables are always written at the full size; a non-empty table shorter than that is
    // written as far as it goes and flagged inconsistent.
    w.vecwrite(p.fwd_first_byte.empty() ? zero_table : p.fwd_first_byte, int64_t(zero_table.size()), tag);
    w.vecwrite(p.bwd_first_byte.empty() ? zero_table : p.bwd_first_byte, int64_t(zero_table.size()), tag);

    // A single bare mark word, with no tag, follows the first-byte tables.
    const std::vector<uint32_t> end_of_mini{QOX_SECTION_MARK};
    w.elements(end_of_mini, 1);
    // String pools and the pair and URI option arrays get no section mark, only padding to 8 bytes
    // where pad() is called.
    w.elements(r.strpool, int64_t(r.strpool.size()));
    w.pad();
    w.vecwrite(r.users, tag);
    w.vecwrite(r.processes, tag);
    w.elements(p.strpool, int64_t(p.strpool.size()));
    w.pad();
    // Only whole pairs are written, so an odd last element is dropped, matching the pair count
    // that encode_program stores.
    w.elements(p.pairs, int64_t(p.pairs.size() / 2) * 2);
    w.elements(p.uriopt, int64_t(p.uriopt.size()));
    w.pad();
    w.vecwrite(p.event_index, tag);
    w.vecwrite(p.event_rules, tag);
    w.vecwrite(p.instrs, tag);
    w.vecwrite(p.type_nodes, tag);
    w.vecwrite(p.class_sets, tag);
    w.vecwrite(p.regexes, tag);
    w.vecwrite(p.bmhs, tag);
    w.vecwrite(p.filters, tag);
    write_blocks(w, p);

    // The trailing mark is neither hashed nor scrambled.
    w.hashing = false;
    w.scrambling = false;
    w.write_plain_u32(QOX_SECTION_MARK);

    uint8_t digest[20] = {};
    // When finishing fails, h.digest keeps the zeroed value set above.
    if (w.finish_digest(digest)) {
        std::memcpy(h.digest, digest, 20);
        if (qoc_stdout) std::printf("hash: %02x%02x%02x%02x\n", digest[0], digest[1], digest[2], digest[3]);
    } else if (qoc_stdout) {
        std::fputs("failed to finalize sha\n", stdout);
    }
    // Encoding again picks up the digest just copied into h.
    codec::encode_header(h, image.data());
    // Short writes and inconsistent counts both give -1; a failed rewrite below does as well.
    bool ok = !w.failed();
    // Rewrite the first 48 header bytes (the digest), then leave the stream
    // at the end of the file again.
    if (std::fflush(out) != 0 || std::fseek(out, 0, SEEK_SET) != 0 || std::fwrite(image.data(), 1, 48, out) != 48 ||
        std::fflush(out) != 0 || std::fseek(out, 0, SEEK_END) != 0)
        ok = false;
    if (w.inconsistent() && qoc_stdout)
        std::fputs("qox_write_filters: a table is shorter than its count\n", stderr);
    // The configuration's records are released on every path, success or failure.
    qox_free_config(h);
    return ok ? 0 : -1;
}
