// Fuzz target for the whole in-process compile of plain policy text. A clean
// compile is written, read back by the reader, and compiled and written a
// second time: both files must be byte for byte the same.
//
// The compiler ends the process on some errors (the error limit, a few fatal
// policy faults); the link wraps exit so that those inputs return here.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>

#include "qox/filter_file.h"
#include "qox/format.h"
#include "qox/globals.h"
#include "qox/qoc_compile.h"
#include "qox/qoc_payload.h"

namespace {
std::jmp_buf g_jump;
const char* g_dir = "/nonexistent-qoc-fuzz";
bool g_armed = false;
}  // namespace

extern "C" [[noreturn]] void __real_exit(int);
extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (g_armed) {
        g_armed = false;
        std::longjmp(g_jump, 1);
    }
    __real_exit(status);
}

namespace {

// Compiles and writes; false when the compile ended early or counted errors.
bool compile_to(const uint8_t* data, size_t size, std::vector<uint8_t>& file) {
    static qox_config_header h;  // static: a longjmp must not skip its destructor
    BIO* bio = BIO_new_mem_buf(data, int(size));
    int errors = -1;
    g_armed = true;
    if (setjmp(g_jump) == 0) {
        errors = qoc_compile(g_dir, bio, h);
        g_armed = false;
    } else {
        if (qoc_current) qoc_optables_clear(qoc_current);
        qoc_current = nullptr;
    }
    BIO_free(bio);
    if (errors != 0) {
        qox_free_config(h);
        return false;
    }
    FILE* f = std::tmpfile();
    if (!f) std::abort();
    if (qox_write_filters(h, f) != 0) {
        std::fprintf(stderr, "writer failed on a clean compile\n");
        std::abort();
    }
    const long n = std::ftell(f);
    std::rewind(f);
    file.resize(size_t(n));
    if (std::fread(file.data(), 1, file.size(), f) != file.size()) std::abort();
    std::fclose(f);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qoc_stdout = std::getenv("QOX_FUZZ_VERBOSE") != nullptr;
    qoc_use_bio = 0;
    qoc_build_case_tables();
    return 0;
}

#ifdef QOX_FUZZ_SNIPPET
namespace {
// The snippet goes into one place of a small valid policy, chosen by its
// first byte; XML specials are written as references so that the bytes
// reach the compiler rather than expat's error path.
std::string escaped(const uint8_t* p, size_t n, bool attr) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t ch = p[i];
        if (ch == '<') s += "&lt;";
        else if (ch == '&') s += "&amp;";
        else if (ch == '>') s += "&gt;";
        else if (attr && ch == '"') s += "&quot;";
        else if (attr && (ch == '\n' || ch == '\t')) s += ch == '\n' ? "&#10;" : "&#9;";
        else if (ch < 0x20 && ch != '\n' && ch != '\t') s += ' ';
        else if (ch >= 0x80) s += "&#" + std::to_string(int(ch)) + ";";
        else s += char(ch);
    }
    return s;
}

std::string snippet_policy(const uint8_t* data, size_t size) {
    const int mode = size ? data[0] % 6 : 0;
    const std::string t = size ? escaped(data + 1, size - 1, mode == 0 || mode == 4) : std::string();
    std::string body;
    switch (mode) {
    case 0:  // a pattern
        body = "<filter ctype=\"7\" id=\"101\" name=\"f\"><rule pat=\"" + t + "\">log \"hit\"\n</rule></filter>\n";
        break;
    case 1:  // filter code
        body = "<filter ctype=\"7\" id=\"101\" name=\"f\"><rule pat=\"abc\">" + t + "\n</rule></filter>\n";
        break;
    case 2:  // context code
        body = "<context id=\"1\" name=\"ctx\" cache=\"10\">" + t + "\n</context>\n";
        break;
    case 3:  // text between top-level elements (pragmas)
        body = t + "\n<filter ctype=\"7\" id=\"101\" name=\"f\"><rule pat=\"abc\">log \"x\"\n</rule></filter>\n";
        break;
    case 4:  // a backward pattern next to a forward one
        body = "<filter ctype=\"7\" id=\"101\" name=\"f\"><rule pat=\"abc\"/><bwd pat=\"" + t + "\"/></filter>\n";
        break;
    default:  // elements of a connection type
        body = "<conType ctype=\"8\" name=\"app8\" tcp=\"1\" port=\"2000\">" + t + "\n</conType>\n";
        break;
    }
    return "<?xml version=\"1.0\"?>\n<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
           "<conType ctype=\"7\" tcp=\"1\" port=\"15124-15139\"/>\n" + body + "</fset>\n";
}
}  // namespace
#endif

#ifdef QOX_FUZZ_PRELOAD
namespace {
// The input is an earlier compiled file with its scrambled part in plain; the
// target gives it a valid digest, scrambles it and compiles a fixed policy
// over it. The digest covers every byte before the program record and every
// byte after the rule record's mark but the trailer.
size_t padded_mark(size_t end) { return ((end + 7) & ~size_t(7)) + 8; }

bool make_preload(const uint8_t* data, size_t size, const std::string& path) {
    using namespace qox;
    std::vector<uint8_t> b(data, data + size);
    if (b.size() < QOX_SCRAMBLE_START + 4) return false;
    const uint64_t ut = get_be32(&b[hdr::ut_count]);
    const uint64_t nlog = get_be32(&b[hdr::num_log_policies]);
    if (ut > 32 || nlog > b.size()) return false;
    size_t at = QOX_SCRAMBLE_START;
    at = padded_mark(at + ut * img::microtable);
    at = padded_mark(at + ut * img::microtable);
    at = padded_mark(at + nlog * img::log_policy);
    const size_t prog_at = at;
    at = padded_mark(at + img::program);
    at = padded_mark(at + img::rule_set);
    if (at > b.size() - 4) return false;
    std::memset(&b[hdr::digest], 0, hdr::digest_len);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, b.data(), prog_at);
    EVP_DigestUpdate(ctx, b.data() + at, b.size() - 4 - at);
    EVP_DigestFinal_ex(ctx, md, &n);
    EVP_MD_CTX_free(ctx);
    std::memcpy(&b[hdr::digest], md, hdr::digest_len);
    scrambler sc;
    sc.scramble(b.data() + QOX_SCRAMBLE_START, b.size() - QOX_SCRAMBLE_START - 4);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
    return true;
}

const char preload_policy[] =
    "<?xml version=\"1.0\"?>\n<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
    "<conType ctype=\"1\" name=\"app1\" udp=\"1\" port=\"1324-1335\"/>\n"
    "<conType ctype=\"2\" name=\"app2\" tcp=\"1\" inbound=\"1\" port=\"1624-1636\"/>\n"
    "<conType ctype=\"7\" tcp=\"1\" port=\"15124-15139\"><var name=\"x:v1\" scope=\"connection\"/></conType>\n"
    "<conType tcp=\"1\" port=\"16000\"/>\n"
    "<context id=\"1\" name=\"ctx-web\" cache=\"10\">load r1 1\n</context>\n"
    "<filter ctype=\"7\" id=\"101\" name=\"f\"><rule pat=\"ab\\dc\">loadvar r1 x:v1\nlog \"hit\"\n"
    "</rule><bwd pat=\"|ff|\"/></filter>\n</fset>\n";
}  // namespace
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 512 * 1024) return 0;
#ifdef QOX_FUZZ_PRELOAD
    static const std::string dir = [] {
        char tmpl[] = "/tmp/qox-fuzz-preload-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        return std::string(tmpl);
    }();
    g_dir = dir.c_str();
    if (!make_preload(data, size, dir + "/preload.wqf")) return 0;
    data = reinterpret_cast<const uint8_t*>(preload_policy);
    size = sizeof preload_policy - 1;
#endif
#ifdef QOX_FUZZ_SNIPPET
    const std::string text = snippet_policy(data, size);
    data = reinterpret_cast<const uint8_t*>(text.data());
    size = text.size();
#endif
    std::vector<uint8_t> a, b;
    if (!compile_to(data, size, a)) return 0;
    if (!compile_to(data, size, b)) {
        std::fprintf(stderr, "second compile of the same text failed\n");
        std::abort();
    }
    if (a != b) {
        std::fprintf(stderr, "two compiles of the same text differ (%zu / %zu bytes)\n", a.size(), b.size());
        std::abort();
    }
    std::vector<uint8_t> copy = a;
    qox_config_header back;
    const int rc = qox_read_filters_into(copy.size(), copy.data(), 0, &back);
    if (rc != 0) {
        std::fprintf(stderr, "reader refused a written file: %d\n", rc);
        std::abort();
    }
    qox_free_config(back);
    copy = a;
    if (qox_read_filters(copy.size(), copy.data()) != 0) std::abort();
    return 0;
}
