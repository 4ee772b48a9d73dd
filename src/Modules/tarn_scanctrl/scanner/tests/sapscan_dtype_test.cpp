// Data-type re-classification: one table of (bytes, type, extension) to the
// resulting pair, run with the read units 1, 7 and 4096 and with the plug-in
// handing out 1, 7 or any number of bytes per read; the text probe and the
// SWIFT probes on their own.
#include <gtest/gtest.h>

#include <string>

#include "sapscan_test_util.h"

using namespace sapscan_test;

namespace {

// Names the suite only; all set-up comes from ScannerTest.
class Dtype : public ScannerTest {};

// One row of the table: the input bytes, the pair handed to sapscan_check_dtype, the extension
// (null for none) and the pair the call must leave in place.
struct Case {
    const char *name;
    std::string bytes;
    int type, sub;
    const char *ext;
    int want_type, want_sub;
};

// A statement with the tags :20:, :25:, :28C:, :60F:, :61:, :86: plus a continuation line, and
// :62F:. The "missing its closing balance" row cuts it just before :62F: and expects the pair to
// stay -2/0, so that tag is required.
const std::string kMt940 =
    ":20:STMT0001\r\n:25:DE44500105175407324931\r\n:28C:00001/001\r\n:60F:C231231EUR1000,00\r\n"
    ":61:2401020102D12,50NTRFNONREF\r\n:86:Payment\r\nsecond line\r\n:62F:C240102EUR987,50\r\n";

// The same statement inside the envelope: a leading 0x01, blocks 1, 2 and 4, the "-}" that closes
// block 4, block 5, then a final 0x03. The "without its end mark" row drops that last byte and
// expects -2/0.
const std::string kSwift =
    "\x01{1:F01BANKBEBBAXXX0000000000}{2:I940BANKDEFFXXXXN}{4:\r\n" + kMt940 + "-}{5:{CHK:ABCDEF}}\x03";

// Each row has three columns, and the middle one is quoted with a comma inside, so splitting that
// ignored quotes would count four. csv_lines(3) reaches -1/16 with or without the extension, while
// csv_lines(1) needs "csv".
std::string csv_lines(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) s += "name,\"a, quoted\",3\n";
    return s;
}

// Lines of plain words, at least n bytes.
std::string prose(size_t n)
{
    // Whole 22-byte lines are appended, so the result can pass n by up to 21 bytes: prose(5000) is
    // 5016 bytes and prose(3000) is 3014. The script after them therefore starts past or inside
    // the probe's 4096 bytes.
    std::string s;
    while (s.size() < n) s += "plain words in a line\n";
    return s;
}

// Every row runs once per read unit, so each expected pair must hold however the bytes are split
// over reads.
std::vector<Case> cases()
{
    return {
        {"html tag at the head", "<html><body>x</body></html>", 28, 0, nullptr, 28, 1},
        {"html after text", "hello <body>x</body>", 18, 0, "htm", 28, 1},
        {"html:namespaced is not html", "<html:x>text</html:y>", 28, 0, nullptr, 28, -1},
        {"csv with its extension", csv_lines(3), 28, 0, "csv", -1, 16},
        {"csv without extension, several lines", csv_lines(3), 28, 0, nullptr, -1, 16},
        {"one csv line needs the extension", csv_lines(1), 28, 0, "csv", -1, 16},
        {"one csv line", csv_lines(1), 28, 0, nullptr, 28, -1},
        {"uneven columns", "a,b,c\n1,2\n", 28, 0, "csv", 28, -1},
        {"delimited javascript still probed", "var a,b;\nfunction f(x,y) {\n", 28, 0, nullptr, -1, 1},
        {"type 5 keeps com", "MZ\x90\x01\x02\x03", 5, 0, "com", 5, 0},
        {"type 5 without com", "MZ\x90\x01\x02\x03", 5, 0, "exe", -1, 11},
        {"type 5 that is text", "plain words", 5, 0, nullptr, 28, -1},
        {"mt940 typed -2 as text", kMt940, -2, 0, "txt", 28, -1},
        {"mt940 with a DOS end mark", kMt940 + "\x1A", -2, 0, "txt", 28, -1},
        {"mt940 missing its closing balance", kMt940.substr(0, kMt940.find(":62F:")) + "\x1A", -2, 0, "txt", -2,
         0},
        {"utf-16le with its mark", "\xFF\xFE" + W("<html><body>x</body></html>", 1), 28, 0, nullptr, 28, 1},
        {"utf-16be with its mark", "\xFE\xFF" + W("<svg width=\"1\"></svg>", 2), 28, 0, nullptr, -1, 12},
        {"utf-16le without a mark", W("<html><body>x</body></html>", 1), 28, 0, nullptr, 28, 1},
        {"JS in capitals", "anything", 18, 0, "JS", -1, 1},
        {"es extension", "anything", 18, 0, "es", -1, 2},
        {"CAR 2.00", "CAR 2.00 archive", 28, 0, nullptr, -1, 4},
        {"CAR NUL 2.01", std::string("CAR\0" "2.01", 8) + "xyz", 5, 0, nullptr, -1, 4},
        {"50 02 00", std::string("\x50\x02\x00\x07", 4), 18, 0, "txt", -1, 7},
        {"iTut", "iTut....", 0, 0, nullptr, -1, 8},
        {"<?xml", "<?xml version=\"1.0\"?><a/>", 28, 0, nullptr, -1, 10},
        {"closing-tag rule", "<note>\n <to>Ann</to>\n</note>\n\n", 28, 0, nullptr, -1, 10},
        {"closing tag of another element", "<note>\n <to>Ann</to>\n</other>\n", 28, 0, nullptr, 28, -1},
        {"control byte", "abc\x02" "def", 28, 0, nullptr, -1, 11},
        {"control byte named js", "abc\x02" "def", 28, 0, "js", -1, 1},
        {"empty text file", "", 18, 0, nullptr, -1, 11},
        {"<svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", 28, 0, nullptr, -1, 12},
        {"xsl", "<xsl:stylesheet version=\"1.0\">", 28, 0, nullptr, -1, 13},
        {"xhtml doctype",
         "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\">\n<html></html>", 28, 0, nullptr, -1, 15},
        {"hta", "<HTA:APPLICATION ID=\"x\">", 28, 0, nullptr, -1, 17},
        {"javascript", "var a = 1;\nfunction f(x) {\n}\n", 28, 0, nullptr, -1, 1},
        // The probes look at the first 4096 bytes only, however they are read.
        {"javascript past the probe's 4096 bytes", prose(5000) + "var a = 1;\nfunction f(x) {\n}\n", 28, 0, nullptr,
         28, -1},
        {"javascript within the probe's 4096 bytes", prose(3000) + "var a = 1;\nfunction f(x) {\n}\n", 28, 0,
         nullptr, -1, 1},
        {"vbscript", "Dim x\r\nSub Foo()\r\nEnd Sub\r\n", 18, 0, nullptr, -1, 14},
        {"script probe skipped for es", "var a = 1;\nfunction f(x) {\n}\n", 28, 0, "es", -1, 2},
        {"swift typed -2", kSwift, -2, 0, "txt", 28, -1},
        {"swift typed 5", kSwift, 5, 0, "txt", 28, -1},
        {"swift typed 117", kSwift, 117, 0, "txt", 28, -1},
        {"swift typed -1", kSwift, -1, 0, "txt", 28, -1},
        {"swift without txt", kSwift, -2, 0, nullptr, -2, 0},
        {"swift without its end mark", kSwift.substr(0, kSwift.size() - 1), -2, 0, "txt", -2, 0},
        {"alf", "words", 28, 0, "alf", -1, 5},
        {"otf", "words", 18, 0, "otf", -1, 6},
        {"sapc", "words", 28, 0, "sapc", -1, 9},
        {"alf on html keeps html", "<html>", 28, 0, "alf", 28, 1},
        {"xap", "PK\x03\x04", 4003, 7, "xap", 4003, 3},
        {"other types untouched", "<html>", 3, 2, "js", 3, 2},
    };
}

// The plug-in's largest read follows the unit, except that 4096 passes 0 (any number of bytes per
// read). The return must be 0, and failures name both the row and the unit.
TEST_F(Dtype, ReclassificationTable)
{
    for (const Case &c : cases())
        for (int unit : kReadUnits) {
            // ru holds the scanner's read unit at `unit` for this iteration, and it is declared
            // before the plug-in is made.
            ReadUnit ru(unit);
            MemIo io = mem(c.bytes, unit == 4096 ? 0 : uint32_t(unit));
            int type = c.type, sub = c.sub;
            EXPECT_EQ(sapscan_check_dtype(io.get(), c.ext, &type, &sub), 0);
            EXPECT_EQ(type, c.want_type) << c.name << " (unit " << unit << ")";
            EXPECT_EQ(sub, c.want_sub) << c.name << " (unit " << unit << ")";
        }
}

// Makes the first seek, then the first read, fail with -5. The content probes then change nothing:
// with no extension the pair stays 28/0, not the 28/1 the same html gives in the table. The
// extension pass still maps "alf" to -1/5.
TEST_F(Dtype, AFailedReadKeepsThePairAndRunsTheExtensionPass)
{
    for (int op : {ZENTA_IO_SEEK, ZENTA_IO_READ}) {
        MemIo io = mem("<html><body>x</body></html>");
        zenta_testio_mem_fail(io.get(), op, -5, 0);
        int type = 28, sub = 0;
        sapscan_check_dtype(io.get(), "alf", &type, &sub);
        EXPECT_EQ(type, -1);
        EXPECT_EQ(sub, 5);
        type = 28, sub = 0;
        sapscan_check_dtype(io.get(), nullptr, &type, &sub);
        EXPECT_EQ(type, 28);
        EXPECT_EQ(sub, 0);
    }
}

// The text probe looks at its first 4096 bytes: a tag after them is not seen.
TEST_F(Dtype, TextProbeReadsItsOwnChunksUpTo4096Bytes)
{
    // max_read 0 lets the plug-in hand out any number of bytes per read; 1 and 7 force the probe
    // to gather its window over many reads.
    for (uint32_t max_read : {1u, 7u, 0u}) {
        int lines = 0;
        MemIo near = mem(std::string(4000, ' ') + "<html>", max_read);
        // 4000 spaces put "<html>" at offsets 4000 to 4005, inside the window, so the result
        // carries 2 besides 1.
        EXPECT_EQ(check_text_file(near.get(), 0, 0, 0, &lines), 1 | 2);
        MemIo far = mem(std::string(4096, ' ') + "<html>", max_read);
        // With 4096 spaces the tag starts at offset 4096, one byte past the window, so only 1
        // remains.
        EXPECT_EQ(check_text_file(far.get(), 0, 0, 0, &lines), 1);
        MemIo rows = mem(csv_lines(5), max_read);
        // Five rows add 128, and the row count comes back through the last argument.
        EXPECT_EQ(check_text_file(rows.get(), 0, 0, 0, &lines), 1 | 128);
        EXPECT_EQ(lines, 5);
    }
}

TEST_F(Dtype, TextProbeInUtf16)
{
    int lines = 0;
    // A lone high surrogate is not text; a pair is.
    MemIo lone = mem(W("ab", 1) + std::string("\x00\xD8", 2) + W("c", 1));
    // With the encoding arguments at 1, the unit 0xD800 followed by an ordinary letter is an
    // unpaired surrogate, so the file is judged not text.
    EXPECT_EQ(check_text_file(lone.get(), 0, 1, 1, &lines), 0);
    MemIo pair = mem(W("ab", 1) + std::string("\x3D\xD8\x00\xDE", 4) + W("c", 1));
    // 0xD83D followed by 0xDE00 forms a valid pair, so the same layout is text.
    EXPECT_EQ(check_text_file(pair.get(), 0, 1, 1, &lines), 1);
    // The mark is skipped; a unit with a set high byte is no control character.
    MemIo marked = mem("\xFE\xFF" + W("<html>", 2) + std::string("\x01\x02", 2));
    // The plug-in begins with FE FF and the second argument is 2. The trailing unit 0x0102 has its
    // high byte set, so it does not break the text verdict, and the tag still adds 2.
    EXPECT_EQ(check_text_file(marked.get(), 2, 2, 2, &lines), 1 | 2);
    // Read as bytes but sniffed as UTF-16LE: the tag is tried in units too.
    MemIo sniffed = mem(W("<html>", 1));
    EXPECT_EQ(check_text_file(sniffed.get(), 0, 0, 1, &lines), 1 | 2);
}

TEST_F(Dtype, SwiftProbesAlone)
{
    // Each probe names the callback handed to scan_file and its result: 0x200 on a match, 0
    // otherwise. The rows show the rules. Blocks 1 and 2 must come in order. Block 4 needs a line
    // end right after "{4:". Block 1 may hold no line end. The last byte must be 0x03. In the
    // mt940 probe a line without a tag rejects, and the 25A, 60A and 62A tag forms are accepted.
    struct Probe {
        const char *name;
        std::string bytes;
        scan_state_cb cb;
        int want;
    } probes[] = {
        {"blocks 1, 2, 4", "\x01{1:A}{2:B}{4:\nX\n-}\x03", scan_swift_buf, 0x200},
        {"blocks 1 to 5, CR LF", "\x01{1:A}{2:B}{3:{108:C}}{4:\r\nX\r\n-}{5:{CHK:D}}\x03", scan_swift_buf, 0x200},
        {"leading blanks", " \t\x01{1:A}{2:B}{4:\nX\n-}\x03", scan_swift_buf, 0x200},
        {"block 2 first", "\x01{2:B}{1:A}{4:\nX\n-}\x03", scan_swift_buf, 0},
        {"block 4 without a line end", "\x01{1:A}{2:B}{4:X-}\x03", scan_swift_buf, 0},
        {"line end inside block 1", "\x01{1:A\n}{2:B}{4:\nX\n-}\x03", scan_swift_buf, 0},
        {"no end of text", "\x01{1:A}{2:B}{4:\nX\n-}x", scan_swift_buf, 0},
        {"mt940", kMt940, scan_text_buf_for_swift_mt940, 0x200},
        {"mt940 with a stray line", ":20:A\nstray\n" + kMt940, scan_text_buf_for_swift_mt940, 0},
        {"mt940 with 25A and 60A", ":20:A\n:25A:B\n:28C:C\n:60A:D\n:62A:E\n", scan_text_buf_for_swift_mt940, 0x200},
    };
    for (const Probe &p : probes)
        for (int enc : {0, 1, 2})
            for (int unit : kReadUnits) {
                ReadUnit ru(unit);
                MemIo io = mem(W(p.bytes, enc));
                // The limit is 4096 and the bytes are encoded in enc, so each probe has to match
                // in all three encodings and at all read units.
                EXPECT_EQ(scan_file(io.get(), nullptr, 4096, enc, p.cb), p.want)
                    << p.name << " (enc " << enc << ", unit " << unit << ")";
            }
}

} // namespace
