// PDF, GIF and script keyword machines as tables of fixtures. Every fixture
// runs through scan_file with the read units 1, 7 and 4096, so each pattern
// is also split across buffers somewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sapscan_test_util.h"
#include "tarn_log.h"
#include "tarn_test/log_capture.h"

using namespace sapscan_test;

// ---- the script keyword machine as it was, one first letter a step -----------
// Kept as the reference of the oracle test below: the machine now passes over
// letters that only step on inside one call.
namespace reference_js {


// Values kept in ctx->state between calls. JS_KEYWORD hunts for a keyword's first letter, states 1
// to 5 follow "function" through its name, parentheses, arguments and brace, and VBS_END_BLOCK
// looks at what follows "end".
enum {
    JS_KEYWORD = 0,
    JS_SPACE_FUNCNAME = 1,
    JS_FUNCNAME = 2,
    JS_SPACE_PARENTHESIS = 3,
    JS_FUNCTION_ARGS = 4,
    JS_SPACE_BRACE = 5,
    VBS_END_BLOCK = 6,
};

// Clue bits ORed into ctx->mask. A finding needs a pair: var with function gives 64, dim with end
// gives 128.
enum : uint64_t { SEEN_VAR = 1, SEEN_FUNCTION = 2, SEEN_DIM = 4, SEEN_END = 8 };

// Class bits read from bt_chars_js_chars; C_WS joins spaces and line ends so one skip covers both.
enum : uint16_t { C_FIRST = 0x1, C_IDENT = 0x2, C_SPACE = 0x4, C_EOL = 0x8, C_WS = C_SPACE | C_EOL };

// One call's view of its buffer: unit is 1 for bytes and 2 for UTF-16, and cur and n move together
// as units are consumed.
struct Step {
    scan_ctx *ctx;
    uint8_t *cur;
    size_t n;      // whole units from cur
    int enc;
    size_t unit;
};

// The ASCII character of the unit at p, or -1.
inline int ch(const uint8_t *p, int enc)
{
    // A UTF-16 unit counts as ASCII only when its high byte is zero. LE keeps that byte in p[1];
    // the default case covers BE, whose high byte is p[0].
    switch (enc) {
    case BT_ENC_BYTES: return p[0];
    case BT_ENC_UTF16LE: return p[1] == 0 ? p[0] : -1;
    default: return p[0] == 0 ? p[1] : -1;
    }
}

// Class bits of the unit at p (0 for a unit whose high byte is set).
inline uint16_t cls(const uint8_t *p, int enc)
{
    int c = ch(p, enc);
    // A -1 from ch maps to class 0, so a unit with its high byte set belongs to no class and never
    // indexes the table.
    return c < 0 ? 0 : bt_chars_js_chars[c];
}

inline bool is_alnum(const uint8_t *p, int enc)
{
    int c = ch(p, enc);
    // Letters are judged by scan_unit_is_alpha and digits only as ASCII 0 to 9; the look-behind in
    // js_keyword uses this to reject "myvar".
    return scan_unit_is_alpha(p, enc) || (c >= '0' && c <= '9');
}

// Skips the leading run of `bits`; false (all consumed) when nothing else is left.
bool skip(Step &s, uint16_t bits, const char *what, uint8_t **io)
{
    // If the run reaches the buffer's end, the whole buffer is consumed and the state is left as
    // it is, so the next buffer resumes the same skip.
    size_t k = bt_chars_skip(bt_chars_js_chars, bits, s.cur, s.n, s.enc);
    TARN_LOG(5, "[%d:%d]:bt_chars_skip(0x%x,%d) = %x @%jd/%jd (%s)\n", s.ctx->kind, s.ctx->depth, bits, s.enc,
             unsigned(k), scan_pos(s.ctx, s.cur + k), intmax_t(s.ctx->total), what);
    if (k >= s.n) {
        *io = s.cur + s.n;
        return false;
    }
    s.cur += k;
    s.n -= k;
    return true;
}

// Consumes exactly one unit, the one at s.cur, and changes state. Functions here return -1 for a
// step with no finding and 0 when the buffer is used up or must wait.
int step_to(Step &s, uint8_t **io, uint32_t state)
{
    *io = s.cur + s.unit;
    s.ctx->state = state;
    return -1;
}

// Sets a clue; the result when its partner clue was already seen.
int clue(scan_ctx *ctx, uint64_t bit, uint64_t partner, int code)
{
    // The bit is set before the partner is tested, so order does not matter: "var … function … {"
    // and "function f() {}\nvar x" both give 64.
    ctx->mask |= bit;
    return (ctx->mask & partner) ? code : -1;
}

int js_keyword(Step &s, uint8_t *keep, uint8_t **io)
{
    scan_ctx *ctx = s.ctx;
    // If no first letter remains, the whole buffer is consumed.
    size_t off = bt_chars_find(bt_chars_js_chars, C_FIRST, s.cur, s.n, s.enc);
    TARN_LOG(5, "[%d:%d]:bt_chars_find(0x%x,%d) = %x @%jd/%jd\n", ctx->kind, ctx->depth, C_FIRST, s.enc,
             unsigned(off), scan_pos(ctx, s.cur + off), intmax_t(ctx->total));
    if (off >= s.n) {
        *io = s.cur + s.n;
        return 0;
    }
    uint8_t *p = s.cur + off;
    const size_t rem = s.n - off;
    const int e = s.enc;
    const bt_str *kw = nullptr;
    uint64_t bit = 0;
    const char *name = "";
    // |0x20 folds case only to pick the keyword. Any first letter other than v, d or e tries
    // "function". Whether the match itself ignores case is up to the bt_str: the fixtures expect
    // "Var" to fail and "DIM" to count.
    switch (ch(p, e) | 0x20) {
    case 'v': kw = &bt_str_js_var[e], bit = SEEN_VAR, name = "bt_str_js_var"; break;
    case 'd': kw = &bt_str_vbs_dim[e], bit = SEEN_DIM, name = "bt_str_vbs_dim"; break;
    case 'e': kw = &bt_str_vbs_end[e], bit = SEEN_END, name = "bt_str_vbs_end"; break;
    default: kw = &bt_str_js_function[e], bit = SEEN_FUNCTION, name = "bt_str_js_function"; break;
    }
    // A keyword whose clue is already set is passed over by one unit without matching, since it
    // could add nothing.
    if (ctx->mask & bit) {
        *io = p + s.unit;
        return -1;
    }
    int matched = 0;
    int r = bt_str_match(kw, p, rem, &matched);
    TARN_LOG(5, "[%d:%d]:bt_str_match(%s[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, name, e, r, matched,
             scan_pos(ctx, p), intmax_t(ctx->total));
    // No match with r 0 means the buffer ended inside a possible keyword. *io stays at its first
    // letter, so "x va" keeps "va" for the next buffer.
    if (!matched) {
        if (r == 0) {
            *io = p;   // the keyword may go on in the next buffer
            return 0;
        }
        *io = p + s.unit;
        return -1;
    }
    // Part of a longer word: the character before it is a letter or digit.
    if (p - s.unit >= keep && is_alnum(p - s.unit, e)) {
        if (bit == SEEN_FUNCTION)
            TARN_LOG(5, "[%d:%d]:Checking function(): prev_pbrk=0x%02X\n", ctx->kind, ctx->depth,
                     unsigned(ch(p - s.unit, e) & 0xFF));
        *io = p + s.unit;
        return -1;
    }
    uint8_t *after = p + kw->len;
    // The unit after the keyword decides its meaning, so without it the machine waits at p.
    // "function f() {}\nvar" therefore ends with 0.
    if (size_t(kw->len) + s.unit > rem) {
        *io = p;
        return 0;
    }
    const uint16_t next = cls(after, e);
    const int c = ch(after, e);
    *io = after + s.unit;
    switch (bit) {
    // var and dim count only when whitespace follows, so "var;" sets nothing.
    case SEEN_VAR: return (next & C_WS) ? clue(ctx, SEEN_VAR, SEEN_FUNCTION, 64) : -1;
    case SEEN_DIM: return (next & C_WS) ? clue(ctx, SEEN_DIM, SEEN_END, 128) : -1;
    case SEEN_END:
        // "end" plus whitespace only moves to VBS_END_BLOCK; the clue is set there once "sub" or
        // "if" follows.
        if (next & C_WS) ctx->state = VBS_END_BLOCK;
        return -1;
    default:
        // "function(" goes straight to the arguments and "function " to the name. Anything else,
        // as in "functional", stays in JS_KEYWORD.
        if (c == '(')
            ctx->state = JS_FUNCTION_ARGS;
        else if (next & C_WS)
            ctx->state = JS_SPACE_FUNCNAME;
        else
            TARN_LOG(5, "[%d:%d]:Checking function(): next_pbrk=0x%02X\n", ctx->kind, ctx->depth,
                     unsigned(c & 0xFF));
        return -1;
    }
}

int vbs_end_block(Step &s, uint8_t **io)
{
    scan_ctx *ctx = s.ctx;
    // Only spaces are skipped, not line ends, so "end\nsub" does not match.
    size_t k = bt_chars_skip(bt_chars_js_chars, C_SPACE, s.cur, s.n, s.enc);
    uint8_t *p = s.cur + k;
    const size_t rem = s.n - k;
    const bt_str *m = nullptr;
    int r = bt_gstrs_match(&bt_gstrs_vbs_tags[s.enc], p, rem, 1, &m);
    TARN_LOG(5, "[%d:%d]:bt_gstrs_match(bt_gstrs_vbs_tags[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, s.enc, r,
             m ? int(m->len) : 0, scan_pos(ctx, p), intmax_t(ctx->total));
    // A whole tag needs the unit after it. "End Sub" at the end of the file waits and finds
    // nothing, while "End Sub\r\n" sets SEEN_END.
    if (r == 0 && m) {
        if (size_t(m->len) + s.unit > rem) {
            *io = p;
            return 0;
        }
        const bool ws = cls(p + m->len, s.enc) & C_WS;
        *io = p + m->len;
        ctx->state = JS_KEYWORD;
        return ws ? clue(ctx, SEEN_END, SEEN_DIM, 128) : -1;
    }
    // The buffer ended inside a possible tag, so the machine waits at p. Otherwise, as for "end
    // function", one unit is consumed and the hunt for keywords resumes.
    if (r == 0) {
        *io = p;
        return 0;
    }
    s.cur = p;
    return step_to(s, io, JS_KEYWORD);
}

int scan_js(scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail,
                                   uint8_t **io_cursor, int user)
{
    // user carries the encoding; any value other than the two UTF-16 ones is read as bytes.
    const int enc = user == BT_ENC_UTF16LE || user == BT_ENC_UTF16BE ? user : BT_ENC_BYTES;
    // avail is cut to whole units, so an odd trailing byte in UTF-16 is left for the next buffer.
    const size_t n = scan_whole_units(avail, enc);
    Step s{ctx, cursor, n, enc, size_t(enc ? 2 : 1)};
    // Each call takes one step. Tracing "function go (a, b) {": after "function " the state is
    // JS_SPACE_FUNCNAME, and 'g' moves to JS_FUNCNAME. The space after "go" moves to
    // JS_SPACE_PARENTHESIS and '(' to JS_FUNCTION_ARGS. ',' stays in the arguments, ')' moves to
    // JS_SPACE_BRACE, and '{' sets SEEN_FUNCTION.
    switch (ctx->state) {
    case JS_KEYWORD: return js_keyword(s, keep, io_cursor);
    case JS_SPACE_FUNCNAME:
        if (!skip(s, C_WS, "skip_js_space_funcname", io_cursor)) return 0;
        if (ch(s.cur, enc) == '(') return step_to(s, io_cursor, JS_FUNCTION_ARGS);
        return step_to(s, io_cursor, (cls(s.cur, enc) & C_IDENT) ? JS_FUNCNAME : JS_KEYWORD);
    case JS_FUNCNAME:
        if (!skip(s, C_IDENT, "skip_js_funcname", io_cursor)) return 0;
        if (ch(s.cur, enc) == '(') return step_to(s, io_cursor, JS_FUNCTION_ARGS);
        return step_to(s, io_cursor, (cls(s.cur, enc) & C_WS) ? JS_SPACE_PARENTHESIS : JS_KEYWORD);
    case JS_SPACE_PARENTHESIS:
        if (!skip(s, C_WS, "skip_js_space_parenthesis", io_cursor)) return 0;
        return step_to(s, io_cursor, ch(s.cur, enc) == '(' ? JS_FUNCTION_ARGS : JS_KEYWORD);
    case JS_FUNCTION_ARGS:
        if (!skip(s, C_IDENT | C_WS, "skip_js_function_args", io_cursor)) return 0;
        if (ch(s.cur, enc) == ')') return step_to(s, io_cursor, JS_SPACE_BRACE);
        return step_to(s, io_cursor, ch(s.cur, enc) == ',' ? JS_FUNCTION_ARGS : JS_KEYWORD);
    case JS_SPACE_BRACE: {
        if (!skip(s, C_SPACE, "skip_js_space_brace", io_cursor)) return 0;
        const int c = ch(s.cur, enc);
        // Only the line-end unit is consumed and the state stays. After "Function Foo(a)\r\n",
        // '\r' and then '\n' each set SEEN_END, and the next unit is consumed on the way back to
        // JS_KEYWORD. That is why the 'd' of a "dim" right there is missed.
        if (c == '\r' || c == '\n') {
            // A VBScript function header ends its line here.
            step_to(s, io_cursor, JS_SPACE_BRACE);
            return clue(ctx, SEEN_END, SEEN_DIM, 128);
        }
        if (c == '{') {
            step_to(s, io_cursor, JS_KEYWORD);
            return clue(ctx, SEEN_FUNCTION, SEEN_VAR, 64);
        }
        return step_to(s, io_cursor, JS_KEYWORD);
    }
    case VBS_END_BLOCK: return vbs_end_block(s, io_cursor);
    // An unknown state consumes the whole buffer without a finding.
    default: *io_cursor = cursor + n; return 0;
    }
}

} // namespace reference_js

namespace {

// name appears in failures; want is the entry's expected return.
struct Fixture {
    const char *name;
    std::string bytes;
    int want;
};

using Entry = int (*)(const XQIOPlugIn *, const std::string &, int enc);

// Every fixture runs at every read unit on a fresh plug-in. The bytes are also passed to the
// entry, which pdf, gif and js ignore.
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
    // The rows pin the key rules. Case matters, so /js gives 0. A longer name such as /JSX is
    // passed over. A key needs a value after it in the file. A following name other than /SCRIPT
    // ends the check, so a later /JS is not reported.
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
    // The 3000 'P' bytes before the signature make every P a false start, and at read units 1 and
    // 7 the four signature bytes fall across buffers.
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
    // The limit is 0 and the keyword machine is the callback.
    return scan_file(io, nullptr, 0, enc, scan_js_buf_for_active_content);
}

const std::vector<Fixture> &script_fixtures()
{
    // Built once. The expected 64 comes from the var and function pair and 128 from dim and end.
    // The "cut before the brace" row gives 0 because SEEN_FUNCTION is set only at '{'.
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
        // Each fixture is re-encoded for enc with its expected result unchanged, and the machine
        // runs in that encoding.
        for (const Fixture &f : script_fixtures()) wide.push_back({f.name, W(f.bytes, enc), f.want});
        run_all(wide, js, enc);
    }
}

// Steps of the machine on a context fed piece by piece.
class ScriptSteps : public Machines {
protected:
    // Each test gets its own context from scan_new_ctx, and it is freed afterwards.
    void SetUp() override { ctx = scan_new_ctx(nullptr, 128, 0); }
    void TearDown() override { scan_free_ctx(ctx); }
    int feed(const std::string &s)
    {
        int found = 0;
        // One buffer with all encoding arguments at 0; the return is the value scan_next_buf
        // writes to found.
        scan_next_buf(ctx, pre_scan_copy, scan_js_buf_for_active_content, reinterpret_cast<const uint8_t *>(s.data()),
                      s.size(), 0, 0, 0, &found);
        return found;
    }
    scan_ctx *ctx = nullptr;
};

TEST_F(ScriptSteps, FunctionAndParenthesisAtTheEndWaitInState4)
{
    // The text ends right after '(', so the machine waits in JS_FUNCTION_ARGS.
    feed("x = function(");
    EXPECT_EQ(ctx->state, 4u);
    // '{' after ')' sets SEEN_FUNCTION, and with no var yet the step returns -1.
    EXPECT_EQ(feed("a, b) {"), -1);   // function seen, var not yet
    EXPECT_EQ(ctx->mask & 3, 2u);
    // "var " now meets its partner bit and gives 64.
    EXPECT_EQ(feed(" var q"), 64);
}

TEST_F(ScriptSteps, AKeywordSplitAcrossBuffersResumesAtItsFirstCharacter)
{
    EXPECT_EQ(feed("x va"), 0);
    // Only "va" stays in ctx->data, the prefix of a possible keyword.
    EXPECT_EQ(ctx->wpos - ctx->data, 2);   // "va" waits
    // The kept "va" plus "r " completes var, followed by a space.
    EXPECT_EQ(feed("r "), -1);
    EXPECT_EQ(ctx->mask & 1, 1u);
    // The word before a keyword is still seen through the look-behind.
    EXPECT_EQ(feed("xyz"), 0);
    // The 'z' kept from "xyz" sits before the 'f', so "zfunction" is a longer word and
    // SEEN_FUNCTION stays clear.
    EXPECT_EQ(feed("function f() {"), 0);
    EXPECT_EQ(ctx->mask & 2, 0u);
}

// ---- the script keyword machine against the one it replaced ---------------------

// Script-like text: keywords whole, cut, in other cases and inside words,
// first letters alone, separators, digits, high bytes; in UTF-16 also units
// whose high byte is set.
std::string script_text(std::mt19937 &rnd, int enc, size_t target)
{
    // Whole, cut and re-cased keywords, words that hold or end in them ("myvar", "defined",
    // "evidence"), lone first letters and separators, so both the look-behind and the paths that
    // wait at a buffer's end are hit.
    static const char *const kPieces[] = {
        "var", "Var", "VAR", "var ", "var\t", "va", "function", "Function", "function(", "function f(",
        "function go (a, b) {", "function\r\n", "functional", "funct", "dim ", "Dim", "DIM\t", "di", "end",
        "End Sub", "end if", "endif", "END IF\r\n", "en", "defined", "evidence", "myvar", "devfed", "e", "d", "f",
        "v", "D", "E", "F", " ", "  ", "\t", "\r\n", "\n", "(", ")", "{", "}", ",", ";", "=", "_", "$", "0", "42",
        "x", "abc", "the end of it", "\f", "\v", "\x80", "\xe9", "9e", "_e", "$dim ", "(function(){",
    };
    auto pick = [&](size_t n) { return size_t(rnd() % n); };
    std::string out;
    while (out.size() < target) {
        if (enc != 0 && pick(30) == 0) {
            // 'e' or 'v' with a high byte: no letter of the machine's.
            const uint16_t u = uint16_t((pick(2) ? 'e' : 'v') | (1 + pick(255)) << 8);
            out.push_back(char(enc == 1 ? u & 0xFF : u >> 8));
            out.push_back(char(enc == 1 ? u >> 8 : u & 0xFF));
            continue;
        }
        if (pick(12) == 0) {
            // A long word (letters, now and then a digit or a high byte)
            // that the block walk passes over, ending anywhere in a block.
            std::string word;
            // Length 1 to 300; about one character in 60 is a digit and one in 60 a byte at or
            // above 0x80, the rest letters.
            for (size_t k = 0, n = 1 + pick(300); k < n; ++k) {
                const size_t r = pick(60);
                word.push_back(r == 0 ? char('0' + pick(10)) : r == 1 ? char(0x80 + pick(0x80))
                                                             : char((pick(2) ? 'a' : 'A') + pick(26)));
            }
            // Often ended by a separator next to the letters' range and a
            // keyword that the walk must still see.
            static const char kSeps[] = {' ', '{', '[', '`', '@', '(', '_', '$', '9'};
            if (pick(2)) word += kSeps[pick(std::size(kSeps))] + std::string(pick(2) ? "var " : "dim\t");
            out += W(word, enc);
            continue;
        }
        out += W(kPieces[pick(std::size(kPieces))], enc);
    }
    return out;
}

// The state compared between the two machines after every piece: finding, state, mask, kept bytes
// and log lines.
struct MachineView {
    int found = 0;
    uint32_t state = 0;
    uint64_t mask = 0;
    std::string kept;
    std::vector<std::string> log;
    bool operator==(const MachineView &o) const
    {
        return found == o.found && state == o.state && mask == o.mask && kept == o.kept && log == o.log;
    }
};

std::ostream &operator<<(std::ostream &os, const MachineView &v)
{
    return os << "found " << v.found << " state " << v.state << " mask " << v.mask << " kept " << v.kept.size()
              << " bytes, " << v.log.size() << " log lines";
}

// Feeds text in pieces to a fresh context of the machine cb, then ends it;
// the view after every piece and after the end.
std::vector<MachineView> feed_all(scan_state_cb cb, const std::string &text, int enc, size_t piece, bool trace)
{
    std::vector<MachineView> views;
    scan_ctx *ctx = scan_new_ctx(nullptr, 128, 0);
    auto view = [&](int found, tarn_test::LogCapture &log) {
        MachineView v;
        v.found = found;
        v.state = ctx->state;
        v.mask = ctx->mask;
        // The bytes from ctx->data up to wpos, which is what the context carries into the next
        // buffer.
        v.kept.assign(reinterpret_cast<const char *>(ctx->data), size_t(ctx->wpos - ctx->data));
        // The message, without the source place that follows it.
        for (const std::string &line : log.Lines()) v.log.push_back(line.substr(0, line.find("\n | ")));
        log.Clear();
        views.push_back(std::move(v));
    };
    // LogCapture gets the mask 0xFF when trace is set and 0x1F otherwise; the test below checks
    // that traced runs record lines.
    tarn_test::LogCapture log(trace ? 0xFF : 0x1F);
    // The last piece can be shorter: 5000 bytes at piece 4096 go in as 4096 and 904.
    for (size_t at = 0; at < text.size(); at += piece) {
        int found = 0;
        const size_t n = std::min(piece, text.size() - at);
        scan_next_buf(ctx, pre_scan_copy, cb, reinterpret_cast<const uint8_t *>(text.data()) + at, n, enc, enc, 0,
                      &found);
        view(found, log);
    }
    // SCAN_MASK_EOF is set before the final scan_buf, so the last view shows how each machine ends
    // on its kept bytes.
    ctx->mask |= SCAN_MASK_EOF;
    view(scan_buf(ctx, cb, enc), log);
    scan_free_ctx(ctx);
    return views;
}

TEST_F(Machines, ScriptKeywordsGiveWhatTheLetterByLetterMachineGave)
{
    std::mt19937 rnd(37);
    size_t compared = 0, js_found = 0, vbs_found = 0, traced = 0;
    for (int enc : {0, 1, 2}) {
        // 150 generated documents, then a keyword after a word of every
        // length to 140, behind a separator next to the letters' range.
        for (int doc = 0; doc < 150 + 3 * 141; ++doc) {
            static const size_t kSizes[] = {0, 1, 5, 20, 100, 1000, 4096, 5000, 9000};
            const int m = doc - 150;
            const std::string text = m < 0 ? script_text(rnd, enc, kSizes[rnd() % std::size(kSizes)])
                                           : W(std::string(size_t(m / 3), 'q') + "{[ "[m % 3] + "var x; function f() {}", enc);
            for (size_t piece : {1, 7, 4096}) {
                // The step trace is long: on for some documents, fed whole.
                for (bool trace : {false, true}) {
                    // Traced runs happen only when the document is fed whole and for every fifth
                    // document.
                    if (trace && (piece != 4096 || doc % 5 != 0)) continue;
                    const auto want = feed_all(reference_js::scan_js, text, enc, piece, trace);
                    const auto got = feed_all(scan_js_buf_for_active_content, text, enc, piece, trace);
                    // Equal view counts, then view by view, with the step index in the failure
                    // message.
                    ASSERT_EQ(got.size(), want.size());
                    for (size_t k = 0; k < want.size(); ++k)
                        ASSERT_EQ(got[k], want[k]) << "enc " << enc << " doc " << doc << " piece " << piece
                                                   << " trace " << trace << " step " << k;
                    // The handmade documents are compared but left out of the counts.
                    if (m >= 0) continue;   // the shares below are of generated documents
                    ++compared;
                    traced += trace && !want.back().log.empty();
                    // Whether the reference machine reported the code at any step of this run.
                    auto found = [&](int code) {
                        return std::any_of(want.begin(), want.end(), [&](const MachineView &v) { return v.found == code; });
                    };
                    js_found += found(64);
                    vbs_found += found(128);
                }
            }
        }
    }
    // The corpus reaches both findings and the trace.
    EXPECT_GT(js_found, compared / 10);
    EXPECT_GT(vbs_found, compared / 10);
    // If every run had a finding, the sum would reach compared; staying below it means some run
    // found neither code.
    EXPECT_LT(js_found + vbs_found, compared);
    // At least one traced run captured log lines, so the step messages are compared too.
    EXPECT_GT(traced, 0u);
}
} // namespace
