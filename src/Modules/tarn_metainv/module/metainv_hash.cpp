// Content digests (MD5 unless FIPS, SHA-1, SHA-256) in one pass over the
// file, and the SHA-1 of the path text.
#include <errno.h>
#include <string.h>

#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "metainv_helpers.h"
#include "tarn_common.h"
#include "tarn_log.h"

namespace {

// Only these flags belong to this helper; a query asking for none of them returns 0 with the
// output untouched.
constexpr uint32_t kDigestFlags = METAINV_FLAG_SHA1 | METAINV_FLAG_SHA256 | METAINV_FLAG_MD5 | METAINV_FLAG_PATH_SHA1;

struct CtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

struct Digest {
    const char *name;
    const EVP_MD *md;
    MdCtx ctx;
};

bool Failed(int rc)
{
    // Plug-in results count as failures when they are negative as signed 32-bit values.
    return int32_t(rc) < 0;
}

void LogHex(const char *label, const uint8_t *data, size_t n, const char *path)
{
    // Returns before formatting unless bit 7 of the log mask is set. The 65-byte text holds the
    // 32-byte SHA-256 as hex plus its terminator.
    if (!(__atomic_load_n(&tarn_log_mask, __ATOMIC_RELAXED) & (1 << 7)))
        return;
    char text[2 * 32 + 1];
    hash_binary_to_string(data, text, n, 0);
    TARN_LOG(7, "%s: %s, target=%s", label, text, path);
}

// The plug-in the helper reads through: the caller's, or one opened here.
class Plugin {
public:
    Plugin(MetaUtilUserData_t *ud, const char *path)
    {
        // A caller's plug-in is borrowed and never freed. A plug-in is opened here only off the
        // appliance, and only that one is freed.
        if (ud->io) {
            io_ = ud->io;
        } else if (!tarn_running_on_qova) {
            io_ = CreateMetaInvIOPlugin(path);
            owned_ = io_ != nullptr;
        }
    }
    ~Plugin()
    {
        if (owned_)
            FreeMetaInvIOPlugin(io_);
    }
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;
    XQIOPlugIn *get() const { return io_; }

private:
    XQIOPlugIn *io_ = nullptr;
    bool owned_ = false;
};

int Rewind(XQIOPlugIn *io, const char *fmt_tag, const char *path)
{
    uint32_t pos = 0;
    // A plug-in without a seek entry counts as a failed seek, -1.
    int rc = io->cf_Seek ? io->cf_Seek(io->handle, 0, &pos, 0) : -1;
    if (Failed(rc))
        TARN_LOG(3, "%s File seek failed: rc=%d, file=%s", fmt_tag, rc, path);
    return rc;
}

int Hash(metadata_input_s *in, metadata_output_s *out, MetaUtilUserData_t *ud, size_t chunk)
{
    // Returns 3 for missing records, user data or plug-in, and 1 for a seek or read failure.
    // Otherwise it returns 0, setup failures included.
    if (!in || !out)
        return 3;
    // The flags that were asked for and not already reported by an earlier helper.
    const uint32_t needed = in->query_flags & ~out->result_flags;
    if (!(needed & kDigestFlags))
        return 0;
    if (!ud)
        return 3;
    const char *path = in->path ? in->path : "";
    // Declared before at_exit so that it is destroyed after it: the final rewind runs while an
    // opened plug-in still exists.
    Plugin plugin(ud, in->path);
    XQIOPlugIn *io = plugin.get();
    if (!io) {
        TARN_LOG(3, "Invalid IOPlugin for Hash calculation");
        return 3;
    }
    TARN_LOG(7, "[HASH] metaIn->queryFlags=0x%08x, metaOut->resultFlags=0x%08x, neededFlags=0x%08x\n",
             in->query_flags, out->result_flags, needed);
    // Any failure below restores this value, so no digest from a partial run is reported.
    const uint32_t flags_on_entry = out->result_flags;

    // Every way out leaves the file at 0; the plug-in and contexts go with their holders.
    struct AtExit {
        XQIOPlugIn *io;
        const char *path;
        // Runs on every return after this point, including after the explicit rewinds.
        ~AtExit() { Rewind(io, "[HashValues]", path); }
    } at_exit{io, path};

    std::vector<Digest> digests;
    // In FIPS mode MD5 is never computed and its flag is never set.
    if (!tarn_fips_mode_on)
        digests.push_back({"md5", EVP_md5(), MdCtx(EVP_MD_CTX_new())});
    digests.push_back({"sha1", EVP_sha1(), MdCtx(EVP_MD_CTX_new())});
    digests.push_back({"sha256", EVP_sha256(), MdCtx(EVP_MD_CTX_new())});
    for (Digest &d : digests) {
        if (!d.ctx || EVP_DigestInit_ex(d.ctx.get(), d.md, nullptr) != 1) {
            TARN_LOG(3, "[HashValues] EVP_MD_CTX_new(%s) failed: unable to allocate memory", d.name);
            out->result_flags = flags_on_entry;
            // An allocation or setup failure returns 0 with no digests, unlike a read failure,
            // which returns 1.
            return 0;
        }
    }

    if (Failed(Rewind(io, "[HASH]", path))) {
        out->result_flags = flags_on_entry;
        return 1;
    }
    uint8_t stack_buf[METAINV_HASH_CHUNK];
    std::vector<uint8_t> heap_buf;
    uint8_t *buf = stack_buf;
    // Chunks larger than the stack buffer use the heap; a larger chunk can only come through
    // MetaInvHashWithChunk.
    if (chunk > sizeof stack_buf) {
        heap_buf.resize(chunk);
        buf = heap_buf.data();
    }
    for (;;) {
        uint32_t count = 0;
        int rc = io->cf_Read ? io->cf_Read(io->handle, buf, uint32_t(chunk), &count) : -1;
        // A plug-in that claims more than it was asked for has not said what
        // the content is (and may never report the end): the read failed.
        if (Failed(rc) || count > chunk) {
            TARN_LOG(3, "[HashValues] Read file content failed: rc=%d, file=%s", Failed(rc) ? rc : -1, path);
            out->result_flags = flags_on_entry;
            return 1;
        }
        // A zero count marks the end of the file.
        if (count == 0)
            break;
        // Each chunk feeds every digest, so the file is read only once.
        for (Digest &d : digests) {
            if (EVP_DigestUpdate(d.ctx.get(), buf, count) != 1) {
                int err = errno;
                TARN_LOG(3, "[HashValues] EVP_DigestUpdate(%s) failed - rc=%d(%s), file=%s", d.name, err,
                         strerror(err), path);
                out->result_flags = flags_on_entry;
                return 0;
            }
        }
    }
    // Every computed digest is stored and flagged even if only one was asked for. A query for
    // SHA-1 alone also yields MD5 (outside FIPS) and SHA-256.
    for (Digest &d : digests) {
        uint8_t *dst;
        uint32_t flag;
        // Contexts are matched to output fields by their algorithm object.
        if (d.md == EVP_md5()) {
            dst = out->md5;
            flag = METAINV_FLAG_MD5;
        } else if (d.md == EVP_sha1()) {
            dst = out->sha1;
            flag = METAINV_FLAG_SHA1;
        } else {
            dst = out->sha256;
            flag = METAINV_FLAG_SHA256;
        }
        unsigned n = 0;
        if (EVP_DigestFinal_ex(d.ctx.get(), dst, &n) != 1) {
            int err = errno;
            TARN_LOG(3, "[HashValues] EVP_DigestFinal_ex(%s) failed - rc=%d(%s), file=%s", d.name, err, strerror(err),
                     path);
            out->result_flags = flags_on_entry;
            return 0;
        }
        out->result_flags |= flag;
    }
    // This hashes the path text, not the content. A failure here only leaves its flag unset and
    // does not fail the call.
    if (needed & METAINV_FLAG_PATH_SHA1) {
        MdCtx ctx(EVP_MD_CTX_new());
        unsigned n = 0;
        size_t len = strlen(path);
        if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), path, len) == 1 && EVP_DigestFinal_ex(ctx.get(), out->path_sha1, &n) == 1) {
            out->result_flags |= METAINV_FLAG_PATH_SHA1;
            TARN_LOG(5, "[HASH] Calculate file path SHA1: %s (%lu)", path, (unsigned long)len);
        }
    }
    // A failed final rewind discards every digest computed above and returns 1.
    if (Failed(Rewind(io, "[HASH]", path))) {
        out->result_flags = flags_on_entry;
        return 1;
    }
    if (out->result_flags & METAINV_FLAG_MD5)
        LogHex("MD5", out->md5, sizeof out->md5, path);
    if (out->result_flags & METAINV_FLAG_SHA1)
        LogHex("SHA1", out->sha1, sizeof out->sha1, path);
    if (out->result_flags & METAINV_FLAG_SHA256)
        LogHex("SHA256", out->sha256, sizeof out->sha256, path);
    if (out->result_flags & METAINV_FLAG_PATH_SHA1)
        LogHex("SHA1 PATH", out->path_sha1, sizeof out->path_sha1, path);
    return 0;
}

} // namespace

extern "C" int HashHelper(metadata_input_s *input, metadata_output_s *output, MetaUtilUserData_t *user_data)
{
    return Hash(input, output, user_data, METAINV_HASH_CHUNK);
}

int MetaInvHashWithChunk(metadata_input_s *input, metadata_output_s *output, MetaUtilUserData_t *user_data,
                         size_t chunk)
{
    // Zero selects the default chunk size.
    return Hash(input, output, user_data, chunk == 0 ? METAINV_HASH_CHUNK : chunk);
}
