// Differential test of the scanner's entries: each sample is scanned through
// a plug-in that hands out the whole file, then through plug-ins that hand
// out a fixed count per read and ones that split the file at every offset
// of its interesting span, with the scanner's own read unit varied too. The
// outcome (detection code, data-type pair, encoding guess, text-probe bits
// and line count) must not change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "sapscan_test_util.h"
#include "tarn_log.h"
#include "tarn_test/files.h"

using namespace sapscan_test;

namespace {

// A memory plug-in whose reads follow a schedule: read i hands out at most
// sizes[i] bytes (the last size repeats; 0 means no limit).
struct SplitIo {
    XQIOPlugIn io{};
    std::string data;
    uint64_t pos = 0;
    std::vector<uint32_t> sizes;
    size_t calls = 0;

    static SplitIo *self(int64_t h) { return reinterpret_cast<SplitIo *>(h); }
    static int get_size(int64_t h, uint32_t *size)
    {
        *size = uint32_t(self(h)->data.size());
        return 0;
    }
    static int seek(int64_t h, int64_t off, uint32_t *np, int whence)
    {
        SplitIo *s = self(h);
        int64_t base = whence == 0 ? 0 : whence == 1 ? int64_t(s->pos) : int64_t(s->data.size());
        if (base + off < 0) return -1;
        s->pos = uint64_t(base + off);
        if (np) *np = uint32_t(s->pos);
        return 0;
    }
    static int read(int64_t h, void *buf, uint32_t len, uint32_t *count)
    {
        SplitIo *s = self(h);
        uint32_t cap = s->sizes.empty() ? 0 : s->sizes[std::min(s->calls, s->sizes.size() - 1)];
        ++s->calls;
        uint64_t left = s->pos < s->data.size() ? s->data.size() - s->pos : 0;
        uint32_t n = uint32_t(std::min<uint64_t>(len, left));
        if (cap && n > cap) n = cap;
        if (n) std::memcpy(buf, s->data.data() + s->pos, n);
        s->pos += n;
        *count = n;
        return 0;
    }

    SplitIo(std::string bytes, std::vector<uint32_t> sched) : data(std::move(bytes)), sizes(std::move(sched))
    {
        io.cb_Size = sizeof io;
        io.handle = reinterpret_cast<int64_t>(this);
        io.cf_GetSize = get_size;
        io.cf_Seek = seek;
        io.cf_Read = read;
    }
};

struct Outcome {
    int text[3], bin, bin_limited, pdf, gifar, jar;
    int dtype[6][2];
    int bom, guess;
    int probe, lines;

    bool operator==(const Outcome &o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
    std::string str() const
    {
        std::ostringstream s;
        s << "text " << text[0] << "/" << text[1] << "/" << text[2] << " bin " << bin << "/" << bin_limited
          << " pdf " << pdf << " gifar " << gifar << "/" << jar << " dtype";
        for (auto &d : dtype) s << " (" << d[0] << "," << d[1] << ")";
        s << " enc " << bom << "/" << guess << " probe " << probe << "/" << lines;
        return s.str();
    }
};

// Every entry over the same bytes, each through a fresh plug-in.
Outcome scan_all(const std::string &bytes, const std::vector<uint32_t> &sched)
{
    Outcome o;
    std::memset(&o, 0, sizeof o);
    auto run = [&](auto fn) {
        SplitIo io(bytes, sched);
        return fn(&io.io);
    };
    for (int enc = 0; enc < 3; ++enc)
        o.text[enc] = std::max(run([&](XQIOPlugIn *io) { return sapscan_scan_text(io, "t", 0, enc); }), 0);
    o.bin = std::max(run([](XQIOPlugIn *io) { return sapscan_scan_bin(io, "b", 0, 0); }), 0);
    o.bin_limited = std::max(run([](XQIOPlugIn *io) { return sapscan_scan_bin(io, "b", 1024, 0); }), 0);
    o.pdf = std::max(run([](XQIOPlugIn *io) { return sapscan_scan_pdf(io, "p", 0, 0); }), 0);
    o.gifar = std::max(run([](XQIOPlugIn *io) { return sapscan_scan_gifar(io, "g", 0, 0); }), 0);
    o.jar = std::max(run([](XQIOPlugIn *io) { return sapscan_scan_gifar_jar(io, "j", 0); }), 0);
    const struct {
        int type, sub;
        const char *ext;
    } pairs[6] = {{28, 0, nullptr}, {18, 0, "txt"}, {-2, -2, "txt"}, {5, 0, "js"}, {117, 0, "csv"}, {-1, 3, nullptr}};
    for (int i = 0; i < 6; ++i) {
        int t = pairs[i].type, s = pairs[i].sub;
        run([&](XQIOPlugIn *io) { return sapscan_check_dtype(io, pairs[i].ext, &t, &s); });
        o.dtype[i][0] = t;
        o.dtype[i][1] = s;
    }
    o.bom = run([&](XQIOPlugIn *io) { return sapscan_get_encoding(io, &o.guess); });
    o.probe = run([&](XQIOPlugIn *io) { return check_text_file(io, 0, 0, o.guess, &o.lines); });
    return o;
}

std::string swift()
{
    return "\x01{1:F01BANK}{2:I940BANK}{3:{108:A}}{4:\r\n:20:A\r\n:25:B\r\n:28C:C\r\n:60F:D\r\n:86:E\r\nF\r\n:62F:G\r\n-}"
           "{5:{CHK:H}}\x03";
}

// Samples each probe finds something in, and near misses.
std::vector<std::string> corpus()
{
    std::vector<std::string> v = {
        "<html><body>x</body></html>",
        "<html><body><script>alert(1)</script></body></html>",
        "<p><scr" "ipt src=x></script>",
        "<img src=x onerror=alert(1)>",
        "<applet code=x></applet>",
        "<object data=x></object><embed src=y>",
        "name,\"a, b\",3\nname,\"a, b\",3\n",
        "var a = 1;\nfunction f(x, y) {\n}\n",
        "Dim x\r\nFunction Foo(a)\r\n\r\nEnd Sub\r\n",
        "<?xml version=\"1.0\"?><note><to>x</to></note>",
        "<note>\n<to>Ann</to>\n</note>\n",
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0//EN\"><svg/><xsl:stylesheet><HTA:APPLICATION>",
        swift(),
        ":20:A\n:25:B\n:28C:C\n:60F:D\n:62F:E\n",
        std::string("CAR\0" "2.00xyz", 11),
        "\xEF\xBB\xBF<html><script>x</script>",
        "\xFF\xFE" + W("<html><script>x</script></html>", 1),
        "\xFE\xFF" + W("<html><script>x</script></html>", 2),
        W("<html><body>var a; function f(x) {}</body></html>\r\n", 1),
        W("<html><body onload=x></body></html>\r\n", 2),
        "%PDF-1.4\n<< /S /JavaScript /JS (app.alert(1)) >>\n",
        "%PDF-1.4\n<</#4a#53 12 0 R>> <</J#53<41>> <</JS /SCRIPT>>",
        "%PDF-1.4\n<</JSX 1>> <</JS /Other>> /#4 /J#5",
        "%PDF-1.4\n1 0 obj << /OpenAction << /JS 12 0 R >> >> endobj",
        "GIF89a\x01\x00PK\x03\x04PK\x03",
        "GIF87a" + std::string(300, 'x') + "PK\x03\x04",
        "abc\x02" "def\xD8\x00\xDC",
        "<html><body onload=\"f()\"><img src=' &#106;avascript:x'><a href=\"data:text/html;base64,PHNjcmlwdD4=\">",
        "<a href=\"&#x6A;&#x61;vascript:x\">",
        "<a href=\"java&#115;cript:x\">",
        "<!--[if IE]><p>x</p><![endif]--><![if !IE]><b>y</b><![endif]><!-- open <a title=\"<i>",
        "<style>a{b:url(\"http://x\");c:expr/**/ession(1)}</style><div style='x:&#117;rl(a)'>",
        "<div style=\"width: expression(alert(1))\">",
        "<meta http-equiv=refresh content=\"0;url='data:,%3Cb%3E'\"><meta charset=utf-7>+ADw-b+AD4-",
        "<meta http-equiv=refresh content=\"0;url=javascript:alert(1)\">",
        "<meta charset=utf-7>+ADw-script+AD4-alert(1)+ADw-/script+AD4-",
        "<noscript><p>a</p><iframe>b</iframe></noscript><textarea><!-- </textarea> --></textarea>",
        "<% x = \"%>\" ' c %>\n /* %> */ rem x\n %> <%-- --%> <?php ?>",
        "<?php echo 1; ?>",
        "<?xml-stylesheet href=\"#\"?><xsl:element name=\"scr\"><xsl:attribute name=\"onclick\">x</xsl:attribute>",
        "<?xml-stylesheet type=\"text/xsl\" href=\"http://x/y.xsl\"?><a/>",
        std::string("<a\0b=1 c=`d` e='\v'><scr\0ipt><!--!> --!>", sizeof("<a\0b=1 c=`d` e='\v'><scr\0ipt><!--!> --!>") - 1),
        "<![CDATA[ <script>x</script> ]]><x/>",
        "<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">x</a>",
        "<a href=\"data:text/html,%3Cscript%3Ealert(1)%3C/script%3E\">x</a>",
        "<a href=\"vbscript:msgbox(1)\">x</a>",
        "<a href='http://example.com/x'>y</a>",
        "\xC3\xA9t\xC3\xA9 <html> caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
        W("Dim x\r\nSub Foo()\r\nEnd Sub\r\n", 1),
        W(swift(), 2),
    };
    for (const auto &e : std::filesystem::recursive_directory_iterator(SAPSCAN_FIXTURES))
        if (e.is_regular_file()) v.push_back(tarn_test::ReadFile(e.path().string()));
    // Every sample in UTF-16 too: each unit split between reads somewhere.
    const size_t ascii = v.size();
    for (size_t i = 0; i < ascii; ++i)
        for (int enc : {1, 2}) v.push_back(W(v[i], enc));
    return v;
}

class Split : public ScannerTest {
protected:
    void SetUp() override
    {
        saved_mask_ = tarn_log_mask;
        tarn_log_mask = 0;
    }
    void TearDown() override { tarn_log_mask = saved_mask_; }

private:
    decltype(tarn_log_mask) saved_mask_{};
};

constexpr uint32_t kUnits[] = {1, 2, 3, 7, 63, 64, 65, 4096};

TEST_F(Split, FixedReadSizesGiveTheWholeReadOutcome)
{
    for (const std::string &sample : corpus())
        for (const std::string &bytes : {sample, std::string(4050, ' ') + sample}) {
            const Outcome want = scan_all(bytes, {});
            for (uint32_t unit : kUnits) {
                Outcome got = scan_all(bytes, {unit});
                EXPECT_TRUE(got == want) << "plug-in unit " << unit << " on [" << bytes.substr(0, 120) << "]\n got  "
                                         << got.str() << "\n want " << want.str();
                ReadUnit ru{int(unit)};
                got = scan_all(bytes, {});
                EXPECT_TRUE(got == want) << "scanner unit " << unit << " on [" << bytes.substr(0, 120)
                                         << "]\n got  " << got.str() << "\n want " << want.str();
            }
        }
}

TEST_F(Split, ABoundaryAtEveryOffset)
{
    for (const std::string &sample : corpus())
        for (size_t pad : {size_t(0), size_t(4020)}) {
            const std::string bytes = std::string(pad, ' ') + sample;
            const Outcome want = scan_all(bytes, {});
            for (size_t k = pad + 1; k < bytes.size() && k < pad + 400; ++k) {
                const Outcome got = scan_all(bytes, {uint32_t(k), 0});
                EXPECT_TRUE(got == want) << "split at " << k << " on [" << bytes.substr(pad, 120) << "]\n got  "
                                         << got.str() << "\n want " << want.str();
            }
        }
}

// A lenient second reading forked at a NUL inside a tag reads the construct
// it stopped in again from its first byte, however far the strict reading
// had got: a tag name holding "<", an unquoted value holding "=", an
// attribute name holding a quote, a value whose machine had already taken
// part of it (or, when its start is out of reach, goes on from where the
// strict reading is); in raw text, from the last "<" before the NUL.
TEST_F(Split, LenientRereadAtEveryReadUnit)
{
    using namespace std::string_literals;
    const struct {
        std::string ascii;
        int enc;
    } rows[] = {
        {"<t href==\0javascript:"s, 0},
        {"<y<%\0<script>"s, 1},
        {"<o<SCRIPT\0 "s, 0},
        {"<t x\"onload\0="s, 0},
        {"<o<SCRIPT\0 "s, 2},
        {"<a href=\"data:,<scr\0ipt>\">"s, 0},
        // The value's start is out of reach by then: the lenient reading
        // goes on with what the strict one had read of it.
        {"<a href=\"data:,"s + std::string(70, 'x') + "<scr\0ipt>\">"s, 0},
        // Raw text records no start: the end tag cut by the NUL is found by
        // searching back for its "<".
        {"<style>a</st\0yle><script>alert(1)</script>"s, 0},
        {"<style>a</st\0yle><script>alert(1)</script>"s, 2},
    };
    for (const auto &r : rows) {
        const std::string bytes = W(r.ascii, r.enc);
        const Outcome want = scan_all(bytes, {});
        for (uint32_t unit = 1; unit <= bytes.size() + 1; ++unit) {
            Outcome got = scan_all(bytes, {unit});
            EXPECT_TRUE(got == want) << "plug-in unit " << unit << " on [" << r.ascii << "] enc " << r.enc
                                     << "\n got  " << got.str() << "\n want " << want.str();
            ReadUnit ru{int(unit)};
            got = scan_all(bytes, {});
            EXPECT_TRUE(got == want) << "scanner unit " << unit << " on [" << r.ascii << "] enc " << r.enc
                                     << "\n got  " << got.str() << "\n want " << want.str();
        }
    }
    // What the whole reading gives: the constructs are a tag "y<%<script",
    // a value "=javascript:", an attribute "x\"onload", a data: URI
    // holding a script tag, and an end tag "</style>" read leniently.
    EXPECT_EQ(std::max(sapscan_scan_text(mem(W(rows[0].ascii, 0)).get(), "t", 0, 0), 0), 0);
    EXPECT_EQ(std::max(sapscan_scan_text(mem(W(rows[1].ascii, 1)).get(), "t", 0, 1), 0), 0);
    EXPECT_EQ(std::max(sapscan_scan_text(mem(W(rows[2].ascii, 0)).get(), "t", 0, 0), 0), 0);
    EXPECT_EQ(std::max(sapscan_scan_text(mem(W(rows[3].ascii, 0)).get(), "t", 0, 0), 0), 0);
    EXPECT_EQ(sapscan_scan_text(mem(W(rows[5].ascii, 0)).get(), "t", 0, 0), 1);
    EXPECT_EQ(sapscan_scan_text(mem(W(rows[6].ascii, 0)).get(), "t", 0, 0), 1);
    EXPECT_EQ(sapscan_scan_text(mem(W(rows[7].ascii, 0)).get(), "t", 0, 0), 1);
    EXPECT_EQ(sapscan_scan_text(mem(W(rows[8].ascii, 2)).get(), "t", 0, 2), 1);
}

} // namespace
