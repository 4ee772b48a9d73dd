// PDF, GIF and script keyword machines as tables of fixtures. Every fixture
// runs through scan_file with the read units 1, 7 and 4096, so each pattern
// is also split across buffers somewhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sapscan_test_util.h"

using namespace sapscan_test;

namespace {

struct Fixture {
    const char *name;
    std::string bytes;
    int want;
};

using Entry = int (*)(const XQIOPlugIn *, const std::string &, int enc);

void run_all(const std::vector<Fixture> &fixtures, Entry entry, int enc = 0)
{
    for (const Fixture &f : fixtures)
        for (int unit : kReadUnits) {
            ReadUnit ru(unit);
            MemIo io = mem(f.bytes);
            EXPECT_EQ(entry(io.get(), f.bytes, enc), f.want) << f.name << " (read unit " << unit << ", enc " << enc
                                                             << ")";
        }
}

class Machines : public ScannerTest {};

// ---- PDF ------------------------------------------------------------------------

int pdf(const XQIOPlugIn *io, const std::string &, int enc) { return sapscan_scan_pdf(io, "a.pdf", 0, enc); }

TEST_F(Machines, PdfScriptKeys)
{
    const std::string pad(5000, '.');   // pushes the key into a later buffer
    run_all(
        {
            {"literal string", "<< /S /JavaScript /JS (app.alert(1)) >>", 1},
            {"indirect reference", "<</JS 12 0 R>>", 1},
            {"hex string", "<</JS<6170703b>>>", 1},
            {"whitespace then literal", "<</JS \r\n\t (x)>>", 1},
            {"/SCRIPT name", "<</JS /SCRIPT>>", 1},
            {"escape #4a", "<</#4aS (x)>>", 1},
            {"escape #4A", "<</#4AS (x)>>", 1},
            {"escape #53", "<</J#53 (x)>>", 1},
            {"both escaped", "<</#4a#53 (x)>>", 1},
            {"lower case /js", "<</js (x)>>", 0},
            {"longer name /JSX passed over", "<</JSX (x) /JS (y)>>", 1},
            {"longer name only", "<</JSX (x)>>", 0},
            {"key at the end of the file", "<</JS", 0},
            {"key then only whitespace", "<</JS   ", 0},
            {"hex bracket without a digit", "<</JS <<>> >>", 0},
            {"other name ends the examination", "<</JS /Foo>> /JS (x)", 0},
            {"after a stuck key nothing older is reported", "(x) /JS /Foo" + pad, 0},
            {"far into the file", pad + "/JS (x)", 1},
            {"no slash at all", pad, 0},
            {"empty", "", 0},
        },
        pdf);
}

// ---- GIF ------------------------------------------------------------------------

int gif(const XQIOPlugIn *io, const std::string &, int enc) { return sapscan_scan_gifar(io, "a.gif", 0, enc); }

TEST_F(Machines, GifZipSignature)
{
    const std::string head("GIF89a\x10\x00\x10\x00", 10);
    run_all(
        {
            {"signature after the image", head + std::string(3000, 'P') + "PK\x03\x04rest", 1},
            {"signature at the end", head + std::string("xxPK\x03\x04", 6), 1},
            {"lone PK", head + "PK\x05\x06 PKx PK", 0},
            {"PK cut short at the end", head + "PK\x03", 0},
            {"no P", head, 0},
        },
        gif);
}

// ---- script keywords --------------------------------------------------------------

int js(const XQIOPlugIn *io, const std::string &text, int enc)
{
    (void)text;
    return scan_file(io, nullptr, 0, enc, scan_js_buf_for_active_content);
}

const std::vector<Fixture> &script_fixtures()
{
    static const std::vector<Fixture> f = {
        {"var then named function", "var total = 0;\nfunction add(a, b) {\n return a + b; }", 64},
        {"... cut before the brace", "var total = 0;\nfunction add(a, b) ", 0},
        {"function then var", "function f() {}\nvar x = 1;", 64},
        {"... var without its space", "function f() {}\nvar", 0},
        {"anonymous function", "var f = function (x) { return x; };", 64},
        {"function name then space", "var a;function go (x){}", 64},
        {"function( directly", "var a; x = function(){};", 64},
        {"capital V is not var", "Var x; function f() {}", 0},
        {"myvar is not var", "myvar x; function f() {}", 0},
        {"function without brace", "var x; function f(a) ;", 0},
        {"functional is not function", "var x; functional(a) {}", 0},
        {"dim then end sub", "Dim x\r\nSub Foo()\r\nEnd Sub\r\n", 128},
        {"... end sub without the line break", "Dim x\r\nEnd Sub", 0},
        {"end if in capitals", "DIM y\nIF y THEN\nEND IF\n", 128},
        {"function header, blank line, then dim", "Function Foo(a, b)\r\n\r\nFoo = a\r\nDim z\r\n", 128},
        {"dim right after the header's line break is stepped over", "Function Foo(a)\r\ndim z\r\n", 0},
        {"endif is not end", "dim x\nendif\n", 0},
        {"end without sub or if", "dim x\nend function\n", 0},
        {"plain prose", "The end of the file defines nothing.\n", 0},
        {"empty", "", 0},
    };
    return f;
}

TEST_F(Machines, ScriptKeywordsInEveryEncoding)
{
    for (int enc : {0, 1, 2}) {
        std::vector<Fixture> wide;
        for (const Fixture &f : script_fixtures()) wide.push_back({f.name, W(f.bytes, enc), f.want});
        run_all(wide, js, enc);
    }
}

// Steps of the machine on a context fed piece by piece.
class ScriptSteps : public Machines {
protected:
    void SetUp() override { ctx = scan_new_ctx(nullptr, 128, 0); }
    void TearDown() override { scan_free_ctx(ctx); }
    int feed(const std::string &s)
    {
        int found = 0;
        scan_next_buf(ctx, pre_scan_copy, scan_js_buf_for_active_content, reinterpret_cast<const uint8_t *>(s.data()),
                      s.size(), 0, 0, 0, &found);
        return found;
    }
    scan_ctx *ctx = nullptr;
};

TEST_F(ScriptSteps, FunctionAndParenthesisAtTheEndWaitInState4)
{
    feed("x = function(");
    EXPECT_EQ(ctx->state, 4u);
    EXPECT_EQ(feed("a, b) {"), -1);   // function seen, var not yet
    EXPECT_EQ(ctx->mask & 3, 2u);
    EXPECT_EQ(feed(" var q"), 64);
}

TEST_F(ScriptSteps, AKeywordSplitAcrossBuffersResumesAtItsFirstCharacter)
{
    EXPECT_EQ(feed("x va"), 0);
    EXPECT_EQ(ctx->wpos - ctx->data, 2);   // "va" waits
    EXPECT_EQ(feed("r "), -1);
    EXPECT_EQ(ctx->mask & 1, 1u);
    // The word before a keyword is still seen through the look-behind.
    EXPECT_EQ(feed("xyz"), 0);
    EXPECT_EQ(feed("function f() {"), 0);
    EXPECT_EQ(ctx->mask & 2, 0u);
}

} // namespace
