// Fuzz targets of the active-content scanner over hostile files: the
// data-type re-classification (SAPSCAN_FUZZ_DTYPE), the PDF scan
// (SAPSCAN_FUZZ_PDF) and the markup scan (SAPSCAN_FUZZ_MARKUP). Input: three
// control bytes, then the file.
//   dtype: byte 0 picks the engine's type, byte 1 the extension, byte 2 the
//          plug-in's largest read and the scanner's read unit.
//   pdf:   byte 0 picks the encoding, byte 1 the read unit, byte 2 the limit.
//   markup: byte 0 picks the encoding (and text or binary entry), byte 1 the
//          read unit, byte 2 the limit.
//   scan:  the engine binding's road (SAPSCAN_FUZZ_SCAN): byte 0 picks the
//          engine's type, byte 1 the extension, byte 2 the plug-in's largest
//          read and the scanner's read unit; the pair is re-classified, then
//          the file goes to the entries the binding calls for that type.
// Built with libFuzzer under clang (SAPSCAN_LIBFUZZER=ON); otherwise main()
// below replays a seed corpus and a fixed count of generated inputs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sapscan_scan.h"
#include "tarn_log.h"
#include "tarn_test/files.h"
#include "zenta_testio.h"

namespace {

#if defined(SAPSCAN_FUZZ_DTYPE)
const int kTypes[] = {5, 18, 28, 117, -2, -1, 4003, 3};
#endif
#if defined(SAPSCAN_FUZZ_DTYPE) || defined(SAPSCAN_FUZZ_SCAN)
const char *const kExts[] = {nullptr, "js", "es", "csv", "txt", "com", "alf", "xap", "JS", "sapc"};
#endif
const int kUnits[] = {0x7FFFFFFF, 1, 2, 3, 7, 64, 4096, 0};

void start_once()
{
    static bool started = [] {
        tarn_log_mask = 0;   // the scanner logs every hostile turn
        sapscan_scan_init();
        std::atexit(sapscan_scan_fini);
        return true;
    }();
    (void)started;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start_once();
    if (size < 3) return 0;
    const uint8_t *file = data + 3;
    const size_t len = size - 3;
    XQIOPlugIn *io = zenta_testio_mem_new(file, len);
#if defined(SAPSCAN_FUZZ_DTYPE)
    zenta_testio_mem_set_max_read(io, data[2] & 0x0F);
    sctrl_debug_read_unit = kUnits[(data[2] >> 4) % 8];
    int type = kTypes[data[0] % 8], sub = int(int8_t(data[0])) >> 3;
    sapscan_check_dtype(io, kExts[data[1] % 10], &type, &sub);
    int lines = 0;
    const int enc = data[1] % 3;
    if (check_text_file(io, uint32_t(data[1] >> 6), enc, data[0] % 3, &lines) < 0) std::abort();
    int sniffed = 0;
    const int bom = sapscan_get_encoding(io, &sniffed);
    if (bom < 0 || bom > 2 || sniffed < 0 || sniffed > 2) std::abort();
#elif defined(SAPSCAN_FUZZ_PDF)
    sctrl_debug_read_unit = kUnits[data[1] % 8];
    const uint32_t limit = data[2] < 16 ? 0 : uint32_t(data[2]) * 17;
    sapscan_scan_pdf(io, "fuzz.pdf", limit, data[0] % 3);
    sapscan_scan_gifar(io, "fuzz.gif", limit, data[0] % 3);
#elif defined(SAPSCAN_FUZZ_MARKUP)
    sctrl_debug_read_unit = kUnits[data[1] % 8];
    const uint32_t limit = data[2] < 32 ? 0 : uint32_t(data[2]) * 17;
    const int r = (data[0] & 4) ? sapscan_scan_bin(io, "fuzz.htm", limit, data[0] % 3)
                                : sapscan_scan_text(io, "fuzz.htm", limit, data[0] % 3);
    if (r > 64) std::abort();   // no machine has a code above 63
#elif defined(SAPSCAN_FUZZ_SCAN)
    zenta_testio_mem_set_max_read(io, data[2] & 0x0F);
    sctrl_debug_read_unit = kUnits[(data[2] >> 4) % 8];
    static const int kRoads[][2] = {{18, 0}, {28, 0}, {-1, 10}, {-1, 13}, {-1, 17}, {-1, 1}, {4002, 0},
                                    {6005, 0}, {4049, 0}, {6015, 0}, {5, 0}, {-2, -2}, {-1, 12}, {-1, 15}};
    const auto &road = kRoads[data[0] % (sizeof kRoads / sizeof kRoads[0])];
    int type = road[0], sub = road[1];
    sapscan_check_dtype(io, kExts[data[1] % 10], &type, &sub);
    int r = 0;
    const bool text = type == 18 || type == 28 ||
                      (type == -1 && (sub == 10 || sub == 12 || sub == 13 || sub == 15 || sub == 16 || sub == 17));
    if (text) {
        int guess = 0;
        const int e = sapscan_get_encoding(io, &guess);
        r = sapscan_scan_text(io, "fuzz.htm", 0, e);
        if (r < 1 && guess != e) r = sapscan_scan_text(io, "fuzz.htm", 0, guess);
    } else if (type == 4002) {
        r = sapscan_scan_bin(io, "fuzz.jpg", 0, 0);
    } else if (type == 4049 || type == 6005) {
        r = type == 4049 ? sapscan_scan_gifar_jar(io, "fuzz.jar", 0) : sapscan_scan_gifar(io, "fuzz.gif", 0, 0);
        if (r < 1) r = sapscan_scan_bin(io, "fuzz.gif", 0, 0);
    } else if (type == 6015) {
        r = sapscan_scan_pdf(io, "fuzz.pdf", 0, 0);
    } else if (!(type == -1 && sub == 1)) {
        r = sapscan_scan_bin(io, "fuzz.bin", 1024, 0);
    }
    if (r > 64) std::abort();
#else
#error "choose SAPSCAN_FUZZ_DTYPE, SAPSCAN_FUZZ_PDF, SAPSCAN_FUZZ_MARKUP or SAPSCAN_FUZZ_SCAN"
#endif
    zenta_testio_mem_free(io);
    return 0;
}

#ifndef SAPSCAN_LIBFUZZER
namespace {

// Seed files: the shapes each target knows how to read.
std::vector<std::string> seeds()
{
    std::string le, be;
    for (char c : std::string("<html><body>var a; function f(x) {}</body></html>\r\n")) {
        le += c, le += '\0';
        be += '\0', be += c;
    }
    return {
        "<html><body>x</body></html>",
        "name,\"a, b\",3\nname,\"a, b\",3\n",
        "var a = 1;\nfunction f(x, y) {\n}\n",
        "Dim x\r\nFunction Foo(a)\r\n\r\nEnd Sub\r\n",
        "<?xml version=\"1.0\"?><note><to>x</to></note>",
        "<note>\n<to>Ann</to>\n</note>\n",
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0//EN\"><svg/><xsl:stylesheet><HTA:APPLICATION>",
        "\x01{1:F01BANK}{2:I940BANK}{3:{108:A}}{4:\r\n:20:A\r\n:25:B\r\n:28C:C\r\n:60F:D\r\n:86:E\r\nF\r\n:62F:G\r\n-}"
        "{5:{CHK:H}}\x03",
        std::string("CAR\0" "2.00xyz", 11),
        std::string("\x50\x02\x00", 3),
        "iTut",
        "\xEF\xBB\xBF<html>",
        "\xFF\xFE" + le,
        "\xFE\xFF" + be,
        le,
        "%PDF-1.4\n<< /S /JavaScript /JS (app.alert(1)) >>\n<</#4a#53 12 0 R>> <</J#53<41>> <</JS /SCRIPT>>",
        "%PDF-1.4\n<</JSX 1>> <</JS /Other>> /#4 /J#5",
        "GIF89a\x01\x00PK\x03\x04PK\x03",
        "abc\x02" "def\xD8\x00\xDC",
        "<html><body onload=\"f()\"><img src=' &#106;avascript:x'><a href=\"data:text/html;base64,PHNjcmlwdD4=\">",
        "<!--[if IE]><p>x</p><![endif]--><![if !IE]><b>y</b><![endif]><!-- open <a title=\"<i>",
        "<style>a{b:url(\"http://x\");c:expr/**/ession(1)}</style><div style='x:&#117;rl(a)'>",
        "<meta http-equiv=refresh content=\"0;url='data:,%3Cb%3E'\"><meta charset=utf-7>+ADw-b+AD4-",
        "<noscript><p>a</p><iframe>b</iframe></noscript><textarea><!-- </textarea> --></textarea>",
        "<% x = \"%>\" ' c %>\n /* %> */ rem x\n %> <%-- --%> <?php ?>",
        "<?xml-stylesheet href=\"#\"?><xsl:element name=\"scr\"><xsl:attribute name=\"onclick\">x</xsl:attribute>",
        std::string("<a\0b=1 c=`d` e='\v'><scr\0ipt><!--!> --!>", sizeof("<a\0b=1 c=`d` e='\v'><scr\0ipt><!--!> --!>") - 1),
    };
}

// A mutated copy of a seed: bytes flipped, cut, repeated or spliced with
// the characters the machines turn on.
std::string mutate(const std::string &seed, std::mt19937_64 &rng)
{
    static const std::string kTokens[] = {"/JS", "/#4a", "#53", "(", "<", "/SCRIPT", "{4:\r\n", "}", "\x01", "\x03",
                                          ":20:", ":86:", "\r\n", "\"", ",", "<html", "</", ">", "PK\x03\x04",
                                          std::string(1, '\0'), "<!--", "-->", "<!--[if", "<![endif]>", "'", "=",
                                          "<script", "&#", "/*", "<%", "%>", "data:", "<noscript>", "+ADw-"};
    std::string s = seed;
    const int edits = 1 + int(rng() % 6);
    for (int e = 0; e < edits; ++e) {
        const size_t at = s.empty() ? 0 : size_t(rng() % (s.size() + 1));
        switch (rng() % 6) {
        case 0:
            if (!s.empty()) s[at % s.size()] = char(rng());
            break;
        case 1: s.resize(at); break;
        case 2: s.insert(at, kTokens[rng() % (sizeof kTokens / sizeof kTokens[0])]); break;
        case 3: s.insert(at, std::string(size_t(rng() % 300), char(rng()))); break;
        case 4: s += s.substr(at); break;
        default:
            for (int k = 0; k < 16 && !s.empty(); ++k) s[size_t(rng() % s.size())] = char(rng() % 128);
            break;
        }
        if (s.size() > 20000) s.resize(20000);
    }
    return s;
}

int one(const std::string &input)
{
    return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
}

} // namespace

int main(int argc, char **argv)
{
    // "--seeds DIR" writes the seed corpus for a libFuzzer run.
    if (argc == 3 && std::strcmp(argv[1], "--seeds") == 0) {
        int n = 0;
        for (const std::string &s : seeds()) {
            const std::string path = std::string(argv[2]) + "/seed" + std::to_string(n++);
            if (FILE *f = std::fopen(path.c_str(), "wb")) {
                std::fwrite("\x00\x00\x00", 1, 3, f);
                std::fwrite(s.data(), 1, s.size(), f);
                std::fclose(f);
            }
        }
        return 0;
    }
    size_t runs = 0;
    for (int i = 1; i < argc; ++i, ++runs) one(tarn_test::ReadFile(argv[i]));
    if (argc > 1) {
        std::printf("replayed %zu inputs\n", runs);
        return 0;
    }
    std::mt19937_64 rng(20261212);
    const std::vector<std::string> corpus = seeds();
    for (const std::string &s : corpus)
        for (unsigned ctl = 0; ctl < 24; ++ctl, ++runs) {
            const char head[3] = {char(ctl * 37), char(ctl * 11), char(ctl * 53)};
            one(std::string(head, 3) + s);
        }
    for (int i = 0; i < 20000; ++i, ++runs) {
        std::string head(3, '\0');
        for (char &c : head) c = char(rng());
        one(head + mutate(corpus[rng() % corpus.size()], rng));
    }
    std::printf("ran %zu inputs\n", runs);
    return 0;
}
#endif
