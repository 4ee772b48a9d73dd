// zenta_scan: scans files or folders with the engine stand-in and prints what
// the engine reports through its callbacks, to watch it work by hand.
#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zenta.h"
#include "zenta_testio.h"

namespace fs = std::filesystem;

namespace {

// Set only by -a; on_file writes it into the engine's action for each scanned object with a
// detection, and main opens files writable only when it differs from XQ_ACT_NONE.
int g_action = XQ_ACT_NONE;   // asked for on every detection
bool g_quiet = false;
// Counts scanned objects whose status is above zero; a nonzero count makes main exit with 3.
unsigned g_detected = 0;

const char *kind_name(int k) { return k == XQDK_CDF ? "CDF" : k == XQDK_UDF ? "UDF" : "pattern"; }

// Counts detections, prints one line per callback unless -q hides objects with status 0, then may
// set the requested action; it always returns 0.
int on_file(XQC, XQPFCB *pf, int time_code, int *action)
{
    if (time_code == XQTC_SCANNED && pf->pf_Status > 0) ++g_detected;
    if (g_quiet && pf->pf_Status == 0) return 0;
    std::string layers;
    // The loop stops at XQ_MAX_LAYER even when pf_Layer is larger, and a null layer name prints as
    // "?".
    for (int i = 0; i <= pf->pf_Layer && i < XQ_MAX_LAYER; ++i) {
        if (i) layers += " > ";
        layers += pf->pf_LayerName[i] ? pf->pf_LayerName[i] : "?";
        char type[32];
        std::snprintf(type, sizeof(type), "(%d/%d)", pf->pf_LayerType[i], pf->pf_LayerSubType[i]);
        layers += type;
    }
    std::printf("time=%d layer=%d status=%d action=%d object=[%s]", time_code, pf->pf_Layer, pf->pf_Status, *action,
                layers.c_str());
    if (pf->pf_Virus)
        for (uint32_t i = 0; i < pf->pf_Virus->vr_Count; ++i) {
            const XQDETECTION &d = pf->pf_Virus->vr_List[i];
            // The SHA-1 part is printed only when the digest string's first byte is nonzero.
            std::printf(" detection=%s(%s,level=%d,action=%d%s%s)", d.d_Name, kind_name(d.d_Kind), d.d_Level,
                        d.d_Action, d.d_Sha1[0] ? ",sha1=" : "", d.d_Sha1);
        }
    std::printf("\n");
    // Without -a the action the engine passed in is left unchanged.
    if (time_code == XQTC_SCANNED && pf->pf_Status > 0 && g_action != XQ_ACT_NONE) *action = g_action;
    return 0;
}

int on_pre_extract(XQC, const char *path, const char *archive, void *)
{
    if (!g_quiet) std::printf("extract: %s in %s\n", archive, path);
    return 0;
}

// Reads four bytes most significant first, so 00 00 01 02 gives 258.
uint32_t be32(const unsigned char *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Reads a big-endian custom-list file into the engine's host-order record.
int load_list(XQC ctx, const char *path, uint16_t source)
{
    // The list file holds a four-byte big-endian entry count and then that many entries of
    // XQ_BRAMBLE_FILE_ENTRY bytes each, from which the filter CRC (offset 0), action (offset 8),
    // SHA-1 (20 bytes at offset 24) and virus name (16 bytes at offset 44) are taken.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "zenta_scan: cannot open %s\n", path);
        return -1;
    }
    unsigned char cnt[4];
    if (!in.read(reinterpret_cast<char *>(cnt), 4)) return -1;
    uint32_t count = be32(cnt);
    // The cap bounds the buffer allocated from an untrusted count.
    if (count > 1000000) return -1;
    // The buffer starts zeroed, so entries after a short read stay all zero while the header still
    // gives the full count.
    std::vector<unsigned char> rec(sizeof(XQBRAMBLEHDR) + size_t(count) * sizeof(XQBRAMBLEENTRY), 0);
    // Header fields are its own size, the entry count, 1, and the source, which main passes as 1
    // for the -c list and 2 for the -u list.
    XQBRAMBLEHDR hdr{sizeof(XQBRAMBLEHDR), count, 1, source};
    std::memcpy(rec.data(), &hdr, sizeof(hdr));
    for (uint32_t i = 0; i < count; ++i) {
        unsigned char e[XQ_BRAMBLE_FILE_ENTRY];
        if (!in.read(reinterpret_cast<char *>(e), sizeof(e))) break;
        XQBRAMBLEENTRY be{};
        be.be_FilterCrc = be32(e);
        be.be_Action = be32(e + 8);
        std::memcpy(be.be_Sha1, e + 24, 20);
        std::memcpy(be.be_VirusName, e + 44, 16);
        std::memcpy(rec.data() + sizeof(hdr) + size_t(i) * sizeof(be), &be, sizeof(be));
    }
    return XQLoadBrambleList(ctx, uint32_t(rec.size()), rec.data());
}

int scan_one(XQC ctx, const std::string &path, bool writable)
{
    // Returns -1 when the plug-in cannot be opened; otherwise the result of opening the resource
    // or of the scan.
    XQIOPlugIn *io = zenta_testio_file_open(path.c_str(), writable);
    if (!io) {
        std::printf("%s: cannot open\n", path.c_str());
        return -1;
    }
    RESOURCE *res = nullptr;
    int rc = XQOpenResource(io, XQRT_IOPLUGIN, writable ? XQ_OPEN_WRITE : XQ_OPEN_READ, 0, 0, &res);
    if (rc == 0) {
        // The file's path serves as both names of the scan target.
        XQSCANTARGET t{path.c_str(), path.c_str(), res, XQRT_IOPLUGIN};
        if (!g_quiet) std::printf("scan: %s\n", path.c_str());
        rc = XQScanResource(ctx, &t, nullptr);
        // The resource is closed before the plug-in it wraps.
        XQCloseResource(res);
    }
    if (rc != 0) std::printf("%s: scan failed: %d\n", path.c_str(), rc);
    zenta_testio_file_close(io);
    return rc;
}

void usage()
{
    std::fprintf(stderr,
                 "usage: zenta_scan -p PATTERN_DIR [-x PREFIX]... [-c CDF_LIST] [-u UDF_LIST] [-m] [-n]\n"
                 "                  [-l LAYERS] [-a clean|delete] [-q] PATH...\n"
                 "  -x  pattern prefix to load (default mrv$ulk.)\n"
                 "  -m  list every detection of a file    -n  do not open archives\n"
                 "  -a  take this action on detections (writes to the files)\n"
                 "  -q  print detections and failures only\n");
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir = ".";
    std::vector<std::string> prefixes;
    const char *cdf = nullptr, *udf = nullptr;
    bool multi = false, no_extract = false;
    int layers = 0;
    int opt;
    while ((opt = getopt(argc, argv, "p:x:c:u:mnl:a:qh")) != -1) {
        switch (opt) {
        case 'p': dir = optarg; break;
        case 'x': prefixes.push_back(optarg); break;
        case 'c': cdf = optarg; break;
        case 'u': udf = optarg; break;
        case 'm': multi = true; break;
        case 'n': no_extract = true; break;
        case 'l': layers = std::atoi(optarg); break;
        case 'a':
            if (!std::strcmp(optarg, "clean")) g_action = XQ_ACT_CLEAN;
            else if (!std::strcmp(optarg, "delete")) g_action = XQ_ACT_DELETE;
            else {
                usage();
                return 2;
            }
            break;
        case 'q': g_quiet = true; break;
        // Unknown options and -h both print usage; only -h exits with 0.
        default: usage(); return opt == 'h' ? 0 : 2;
        }
    }
    if (optind >= argc) {
        usage();
        return 2;
    }
    // With no -x, the single default prefix is loaded.
    if (prefixes.empty()) prefixes.push_back("mrv$ulk.");
    XQC ctx = 0;
    // The pattern folder must be set before any pattern is read.
    if (XQInit(0, "QXV", 0, &ctx) != 0 || XQSetPatternPath(ctx, dir.c_str()) != 0) {
        std::fprintf(stderr, "zenta_scan: engine start failed\n");
        return 1;
    }
    for (const auto &p : prefixes) {
        uint32_t word = 0;
        int rc = XQReadVirusPattern(ctx, 0, p.c_str(), &word);
        if (rc != 0) {
            std::fprintf(stderr, "zenta_scan: pattern %s in %s: %d\n", p.c_str(), dir.c_str(), rc);
            XQQuit(ctx);
            return 1;
        }
        long ver = 0;
        XQGetPatternProperty(ctx, XQPP_VERSION, p.c_str(), &ver);
        // The version packs three fields in decimal: 1234567 prints as 12.345.67.
        std::printf("pattern %s version %ld.%03ld.%02ld\n", p.c_str(), ver / 100000, ver / 100 % 1000, ver % 100);
    }
    // The custom-list flag is switched on before either list is loaded.
    if (cdf || udf) XQSetConfig(ctx, XQCFG_BRAMBLE_FLAG, 1, nullptr);
    if (cdf && load_list(ctx, cdf, 1) != 0) std::fprintf(stderr, "zenta_scan: custom list %s not loaded\n", cdf);
    if (udf && load_list(ctx, udf, 2) != 0) std::fprintf(stderr, "zenta_scan: custom list %s not loaded\n", udf);
    if (multi) XQSetConfig(ctx, XQCFG_ENABLE_MULTI_DETECTION_FLAG, 1, nullptr);
    if (no_extract) XQSetExtractArchiveFlag(ctx, 0);
    // Zero or negative values keep the engine's own layer setting.
    if (layers > 0 && XQSetDecompressLayer(ctx, layers) != 0) std::fprintf(stderr, "zenta_scan: layers 1..20\n");
    XQSetProcessFileCallBackFunc(ctx, on_file);
    XQSetPreExtractArchFunc(ctx, on_pre_extract);

    int failures = 0;
    bool writable = g_action != XQ_ACT_NONE;
    for (int i = optind; i < argc; ++i) {
        std::error_code ec;
        // Folders are walked recursively; a walk error ends that folder's walk, and the files are
        // sorted so they are scanned in a fixed order.
        if (fs::is_directory(argv[i], ec)) {
            std::vector<std::string> files;
            for (auto it = fs::recursive_directory_iterator(argv[i], ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec))
                if (it->is_regular_file(ec)) files.push_back(it->path().string());
            std::sort(files.begin(), files.end());
            for (const auto &f : files) failures += scan_one(ctx, f, writable) != 0;
        } else {
            failures += scan_one(ctx, argv[i], writable) != 0;
        }
    }
    std::printf("detections: %u\n", g_detected);
    XQQuit(ctx);
    // Any failed scan gives 1, which takes precedence over detections (3); otherwise 0.
    return failures ? 1 : (g_detected ? 3 : 0);
}
