// Markup scanning: the pre-scan decoders, the HTML machine with its URI, CSS,
// attribute-value, meta-content and server-script machines, and the side
// streams, through sapscan_scan_text and sapscan_scan_bin in every encoding
// and read unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sapscan_test_util.h"
#include "tarn_log.h"
#include "tarn_test/files.h"

using namespace sapscan_test;
using namespace std::string_literals;

namespace {

class Markup : public ScannerTest {};

// A context that decoder output is written into; freed with the test.
struct Ctx {
    scan_ctx *c = scan_new_ctx(nullptr, 4096, 0);
    ~Ctx() { scan_free_ctx(c); }
    std::string out() const { return std::string(reinterpret_cast<char *>(c->data), size_t(c->wpos - c->data)); }
};

// Runs the chunks through the decoder; the last one is final when asked.
std::string decode(scan_decoder dec, const std::vector<std::string> &chunks, int enc, int flags, bool final_last)
{
    Ctx x;
    std::string pending;
    for (size_t i = 0; i < chunks.size(); ++i) {
        pending += chunks[i];
        size_t produced = 0;
        const int f = flags | (final_last && i + 1 == chunks.size() ? 1 : 0);
        size_t used = dec(x.c, reinterpret_cast<const uint8_t *>(pending.data()), pending.size(), &produced, enc, f);
        pending.erase(0, used);
    }
    return x.out();
}

// The scan result of text in an encoding; the same for every read unit.
int scan_text(const std::string &ascii, int enc)
{
    const std::string bytes = W(ascii, enc);
    int first = -100;
    for (int unit : kReadUnits) {
        ReadUnit ru(unit);
        MemIo io = mem(bytes);
        int r = sapscan_scan_text(io.get(), "t.htm", 0, enc);
        r = r > 0 ? r : 0;   // below 1: nothing found
        if (first == -100) first = r;
        EXPECT_EQ(r, first) << "read unit " << unit << " enc " << enc << ": " << ascii;
    }
    return first;
}

TEST_F(Markup, Decoders)
{
    // A decimal reference with twenty leading zeros, split after every digit.
    const std::string ref = "&#" + std::string(20, '0') + "106;";
    for (size_t cut = 3; cut < ref.size(); ++cut)
        EXPECT_EQ(decode(pre_scan_html_decode, {"a" + ref.substr(0, cut), ref.substr(cut) + "b"}, 0, 0, true), "ajb")
            << cut;
    for (int enc = 0; enc < 3; ++enc)
        EXPECT_EQ(decode(pre_scan_html_decode, {W("x" + ref + "y", enc)}, enc, 0, true), W("xjy", enc)) << enc;

    struct Case {
        scan_decoder dec;
        std::vector<std::string> chunks;
        int flags;
        std::string want;
    } cases[] = {
        {pre_scan_html_decode, {"&#x6A"}, 0, "j"},
        {pre_scan_html_decode, {"a&#10;b"}, 2, "ab"},
        {pre_scan_html_decode, {"a&#10;b"}, 0, "a\nb"},
        {pre_scan_html_decode, {"&#" + std::string(30, '0') + "10;"}, 2, ""},
        {pre_scan_css, {"expr/**/ession("}, 0, "expression("},
        {pre_scan_css, {"'expr/**/ession('"}, 0, "'expr/**/ession('"},
        {pre_scan_css, {"\"a/*b*/\"c/*d*/e"}, 0, "\"a/*b*/\"ce"},
        {pre_scan_css, {"/", "*x*/y"}, 0, "y"},
        {pre_scan_css, {"a/", "b"}, 0, "a/b"},
        {pre_scan_css, {"a/*x*", "/b"}, 0, "ab"},
        {pre_scan_css, {"exp&#x72;/**/ession("}, 0, "expression("},
        {pre_scan_strip_nul, {std::string("s\0c\0", 4)}, 0, "sc"},
    };
    for (const Case &c : cases) {
        std::string all;
        for (auto &s : c.chunks) all += s;
        EXPECT_EQ(decode(c.dec, c.chunks, 0, c.flags, true), c.want) << all;
    }
    // NUL units only at unit boundaries in UTF-16.
    EXPECT_EQ(decode(pre_scan_strip_nul, {std::string("s\0\0\0c\0", 6)}, 1, 0, true), std::string("s\0c\0", 4));
    EXPECT_EQ(decode(pre_scan_strip_nul, {std::string("\0s\0\0\0c", 6)}, 2, 0, true), std::string("\0s\0c", 4));
    EXPECT_EQ(decode(pre_scan_strip_nul, {std::string("\0s\0c", 4)}, 1, 0, true), std::string("\0s\0c", 4));
}

struct Sample {
    const char *text;
    int want;
};

// Positives are also checked in UTF-16LE and UTF-16BE.
const Sample kSamples[] = {
    // HTML tags and attributes
    {"<SCRIPT>alert(1)</SCRIPT>", 1},
    {"<p>x</p><applet code=a>", 2},
    {"<object data=x>", 3},
    {"<embed src=x>", 4},
    {"<html><body onload=\"f()\">", 10},
    {"<body onLoad = f()>", 10},
    {"<body onloadx=\"f()\">", 0},
    {"<img src=\"javascript:alert(1)\">", 21},
    {"<img src=' javascript:x'>", 21},
    {"<img src=\"&#106;avascript:x\">", 21},
    {"<img src=\"vbscript:x\">", 22},
    {"<a href=\"http://example.com/\">x</a>", 0},
    {"<scriptx>", 0},
    {"<noscript><script>x</script></noscript>", 0},
    {"<noscript><p>x</p></noscript><script>", 1},
    {"<iframe srcdoc=\"<script>x</script>\"></iframe>", 1},
    {"<title><script></title>", 0},
    {"<textarea><object></textarea><embed src=x>", 4},
    // "/" between attributes separates them; inside an unquoted value it does not
    {"<img src=\"x\"/onerror=alert(1)>", 10},
    {"<img src='x'/onerror=alert(1)>", 10},
    {"<iframe/src=\"javascript:alert(1)\">", 21},
    {"<iframe/onload=alert(1)>", 10},
    {"<img src=x / onerror=alert(1)>", 10},
    {"<a href=x/onclick=alert(1)>y</a>", 0},
    {"<br/><p/>x", 0},
    // event handlers beyond the old list, and names that only begin with "on"
    {"<div onanimationstart=alert(1) style=animation-name:x>", 10},
    {"<svg><animate onbegin=alert(1) attributeName=x dur=1s>", 10},
    {"<xsl:attribute name=\"ontransitionend\">f()</xsl:attribute>", 10},
    {"<div one=1 only=\"2\" onion=3 onclick-x=4 open>x</div>", 0},
    // comments, quotes
    {"<!-- <script> -->", 0},
    {"<!-- x> <script> -->", 0},
    {"<!-- x> <script> ", 1},
    {"<a title=\"<script>x\">y</a>", 0},
    {"<a title=\"<script>x", 1},
    {"<!DOCTYPE html><p>x</p>", 0},
    {"<!--[if IE]><script>x</script><![endif]-->", 1},
    // a CDATA section of SVG runs to "]]>" (the ">" inside it ends only the
    // bogus comment of the HTML reading)
    {"<svg><![CDATA[><a title=\"]]><img src=x onerror=alert(1)><p class=\"y\">z</p>", 10},
    {"<svg><![CDATA[ a > b <img src=x onerror=f()> ]]></svg><p>z</p>", 10},
    {"<svg><![CDATA[ a > b ]]><![CDATA[ c ]]></svg><p class=\"y\">z</p>", 0},
    // CSS and URIs
    {"<div style=\"width: expression(1)\">", 42},
    {"<div style=\"width: expr/**/ession(1)\">", 42},
    {"<div style=\"background: url('javascript:x')\">", 21},
    {"<style>a { b: url(\"javascript:x\") }</style>", 21},
    {"<style>a { b: expression(x) }</style>", 42},
    {"<style>a { color: red }</style><p>x</p>", 0},
    {"<a href=\"data:text/html;base64,PHNjcmlwdD4=\">x</a>", 1},
    {"<a href=\"data:text/html,%3Cscript%3E\">x</a>", 1},
    {"<a href=\"data:text/plain,hello\">x</a>", 0},
    // a data: parameter is only base64 or charset when its name ends there,
    // and a charset value only when it is a whole name
    {"<iframe src=\"data:text/html;base64_=1,%3Cscript%3E\">", 1},
    {"<iframe src=\"data:text/html;base64 ,PHNjcmlwdD4=\">", 1},
    {"<iframe src=\"data:text/html;charset=utf-16x,%3Cscript%3E\">", 1},
    {"<iframe src=\"data:text/html;charsetx=utf-16le,%3Cscript%3E\">", 1},
    // meta content and charset
    {"<meta http-equiv=refresh content=\"5;url=javascript:alert(1)\">", 21},
    {"<meta content=\"javascript:alert(1)\">", 21},
    {"<meta http-equiv=refresh content=\"5;url=vbscript:x\">", 0},
    {"<meta http-equiv=refresh content=\"0;url=http://x/\">", 0},
    {"<meta http-equiv=refresh content=\"0;url='data:text/html,%3Cscript%3E'\">", 1},
    {"<meta charset=\"UTF-7\">+ADw-script+AD4-x", 1},
    {"<meta http-equiv=content-type content=\"text/html; charset=utf-7\">+ADw-script+AD4-", 1},
    {"<meta charset=\"utf-8\">+ADw-script+AD4-x", 0},
    // XSL
    {"<xsl:attribute name=\"onload\">f()</xsl:attribute>", 10},
    {"<xsl:attribute name=\"onloadx\">f()</xsl:attribute>", 0},
    {"<xsl:element name=\"script\">", 1},
    {"<xsl:attribute name=\"href\">javascript:x</xsl:attribute>", 21},
    // server script
    {"<% x = \"%>\" %>", 5},
    {"<% // %>\n %>", 5},
    {"<% /* %> */ %>", 5},
    {"<% \x7f %>", 0},
    {"<?php echo 1; ?>", 6},
    {"<% a = \"<?php\" %>", 6},
    {"<%-- c --%> %>", 5},
    {"<% remark %>\n %>", 5},
};

TEST_F(Markup, SamplesInEveryEncoding)
{
    for (const Sample &s : kSamples) {
        EXPECT_EQ(scan_text(s.text, 0), s.want) << s.text;
        // The server script machine reads bytes above 126 as leaving script:
        // in UTF-16 the DEL byte sample is a positive one.
        if (s.want > 0) {
            for (int enc = 1; enc <= 2; ++enc) EXPECT_EQ(scan_text(s.text, enc), s.want) << enc << ": " << s.text;
        }
    }
}

// Event-handler content attributes of the HTML standard and its companions
// (animations, transitions, pointer and touch events, fullscreen) and of SVG.
TEST_F(Markup, EventHandlersOfTheStandards)
{
    const char *const names[] = {
        "onabort", "onafterprint", "onanimationcancel", "onanimationend", "onanimationiteration",
        "onanimationstart", "onauxclick", "onbeforeinput", "onbeforematch", "onbeforeprint", "onbeforetoggle",
        "onbeforeunload", "onbegin", "onblur", "oncancel", "oncanplay", "oncanplaythrough", "onchange", "onclick",
        "onclose", "oncommand", "oncontextlost", "oncontextmenu", "oncontextrestored", "oncopy", "oncuechange",
        "oncut", "ondblclick", "ondrag", "ondragend", "ondragenter", "ondragleave", "ondragover", "ondragstart",
        "ondrop", "ondurationchange", "onemptied", "onend", "onended", "onerror", "onfocus", "onfocusin",
        "onfocusout", "onformdata", "onfullscreenchange", "onfullscreenerror", "ongotpointercapture",
        "onhashchange", "oninput", "oninvalid", "onkeydown", "onkeypress", "onkeyup", "onlanguagechange", "onload",
        "onloadeddata", "onloadedmetadata", "onloadend", "onloadstart", "onlostpointercapture", "onmessage",
        "onmessageerror", "onmousedown", "onmouseenter", "onmouseleave", "onmousemove", "onmouseout",
        "onmouseover", "onmouseup", "onoffline", "ononline", "onorientationchange", "onpagehide", "onpagereveal",
        "onpageshow", "onpageswap", "onpaste", "onpause", "onplay", "onplaying", "onpointercancel",
        "onpointerdown", "onpointerenter", "onpointerleave", "onpointermove", "onpointerout", "onpointerover",
        "onpointerrawupdate", "onpointerup", "onpopstate", "onprogress", "onratechange", "onrejectionhandled",
        "onrepeat", "onreset", "onresize", "onscroll", "onscrollend", "onsecuritypolicyviolation", "onseeked",
        "onseeking", "onselect", "onselectionchange", "onselectstart", "onslotchange", "onstalled", "onstorage",
        "onsubmit", "onsuspend", "ontimeupdate", "ontoggle", "ontouchcancel", "ontouchend", "ontouchmove",
        "ontouchstart", "ontransitioncancel", "ontransitionend", "ontransitionrun", "ontransitionstart",
        "onunhandledrejection", "onunload", "onvolumechange", "onwaiting", "onwebkitanimationend",
        "onwebkitanimationiteration", "onwebkitanimationstart", "onwebkittransitionend", "onwheel", "onzoom",
    };
    for (const char *n : names) {
        const std::string name = n;
        EXPECT_EQ(scan_text("<p>x</p><svg " + name + "=f()>", 0), 10) << name;
        EXPECT_EQ(scan_text("<b class=\"a\" " + name + " = \"f()\">", 0), 10) << name;
        EXPECT_EQ(scan_text("<b " + name + "_x=\"f()\">", 0), 0) << name;
    }
}

// Inside a style element a comment mark or another element's end tag does
// not end the style sheet: a keyword cut by the read buffer is still found.
TEST_F(Markup, StyleSheetAcrossTheReadBuffer)
{
    for (const char *mark : {"<!-- -->", "</title>", "<!--"})
        for (size_t pad = 3980; pad <= 4110; ++pad) {
            const std::string head = std::string("<style>") + mark + std::string(pad, ' ');
            MemIo a = mem(head + "p { width: expression(1) }</style>");
            EXPECT_EQ(sapscan_scan_text(a.get(), "t", 0, 0), 42) << mark << " pad " << pad;
            MemIo b = mem(head + "p { b: url(javascript:x) }</style>");
            EXPECT_EQ(sapscan_scan_text(b.get(), "t", 0, 0), 21) << mark << " pad " << pad;
        }
}

TEST_F(Markup, Utf16UnitBoundaries)
{
    // A "<" at an odd UTF-16LE offset is no "<".
    const std::string odd = "x" + W("<script>", 1);
    MemIo io = mem(odd);
    EXPECT_EQ(sapscan_scan_text(io.get(), "t", 0, 1), 0);
    // The binary entry reads the same way.
    MemIo io2 = mem(W("<b onclick=x>", 2));
    EXPECT_EQ(sapscan_scan_bin(io2.get(), "t", 0, 2), 10);
}


// One machine run over a whole value in a companion of a plain root.
struct Machine {
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    scan_ctx *c = scan_new_ctx(root, 128, 0);
    Machine(uint32_t state, uint64_t mask)
    {
        root->child = c;
        c->state = state;
        c->mask |= mask;
    }
    ~Machine() { scan_free_ctx(root); }
    int feed(scan_state_cb cb, const std::string &bytes, int enc, bool eof)
    {
        if (eof) c->mask |= SCAN_MASK_EOF;
        int found = 0;
        scan_next_buf(c, pre_scan_copy, cb, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), enc, enc,
                      0, &found);
        return found > 0 ? found : 0;
    }
};

TEST_F(Markup, ValueMachines)
{
    const uint64_t kHttp = 1ull << 47;
    struct Case {
        scan_state_cb cb;
        uint32_t state;
        uint64_t mask;
        const char *text;
        int want;
    } cases[] = {
        {scan_uri_buf_for_active_content, 0, 0, " javascript:x", 21},
        {scan_uri_buf_for_active_content, 0, 0, "\t\x01VBScript:x", 22},
        {scan_uri_buf_for_active_content, 0, 0, "http://x/", 0},
        {scan_uri_buf_for_active_content, 0, kHttp, "http://x/", 20},
        {scan_uri_buf_for_active_content, 0, kHttp, "https://x/", 20},
        {scan_uri_buf_for_active_content, 0, 0, "data:text/html;base64,PHNjcmlwdD4=", 1},
        {scan_uri_buf_for_active_content, 0, 0, "data:text/html ; charset = utf-8 ,%3Cembed%20src=x%3E", 4},
        {scan_uri_buf_for_active_content, 0, 0, "data:text/plain,%3Cp%3E", 0},
        {scan_css_buf_for_active_content, 0, 0, "a { width: expression(1) }", 42},
        {scan_css_buf_for_active_content, 0, 0, "a { b: url( \"javascript:x\" ) }", 21},
        {scan_css_buf_for_active_content, 0, 0, "a { b: url(javascript:x) }", 21},
        {scan_css_buf_for_active_content, 0, 0, "a { b: url('img.png') } expr", 0},
        {scan_attr_value_buf_for_active_content, 2, 0, "onload", 10},
        {scan_attr_value_buf_for_active_content, 2, 0, "onloadx", 0},
        {scan_attr_value_buf_for_active_content, 2, 0, "style", 40},
        {scan_attr_value_buf_for_active_content, 1, 0, "object", 3},
        {scan_attr_value_buf_for_active_content, 1, 0, "div", 0},
        {scan_meta_content_buf_for_active_content, 0, 0, "5;url=javascript:x", 21},
        {scan_meta_content_buf_for_active_content, 0, 0, "5 ; URL = 'javascript:x'", 21},
        {scan_meta_content_buf_for_active_content, 0, 0, "javascript:x", 21},
        {scan_meta_content_buf_for_active_content, 0, 0, "vbscript:x", 0},
        {scan_meta_content_buf_for_active_content, 0, 0, "0;url=http://x/", 0},
        {scan_meta_content_buf_for_active_content, 0, 0, "0;url=\"data:text/html,%3Cscript%3E\"", 1},
        {scan_meta_content_buf_for_active_content, 0, 0, "0;url=data:text/html,%3Cscript%3E", 1},
        {scan_asp_buf_for_active_content, 0, 0, "<% a = \"<?php\" %>", 6},
        {scan_asp_buf_for_active_content, 0, 0, "<% a \x80 %>", 0},
        {scan_asp_buf_for_active_content, 0, 0, "<% a \x80 <% b %>", 5},
        {scan_asp_buf_for_active_content, 0, 0, "<% a \\\" %>", 5},
        {scan_asp_buf_for_active_content, 0, 0, "<% a = \"\\\"%>\" %>", 5},
    };
    for (const Case &c : cases)
        for (int enc = 0; enc < 3; ++enc) {
            // Percent-decoded data: content is bytes whatever the value's encoding.
            Machine m(c.state, c.mask);
            EXPECT_EQ(m.feed(c.cb, W(c.text, enc), enc, true), c.want) << enc << ": " << c.text;
        }

    // A data: URI declared UTF-16LE is read as UTF-16LE.
    Machine le(0, 0);
    EXPECT_EQ(le.feed(scan_uri_buf_for_active_content,
                      "data:text/html;charset=utf-16le,%3C%00s%00c%00r%00i%00p%00t%00%3E%00", 0, true), 1);
    Machine bytes(0, 0);
    EXPECT_EQ(bytes.feed(scan_uri_buf_for_active_content,
                         "data:text/html;charset=utf-8,%3C%00s%00c%00r%00i%00p%00t%00%3E%00", 0, true), 0);

    // A meta or attribute charset of UTF-7 marks the HTML context.
    Machine meta(0, 0);
    EXPECT_EQ(meta.feed(scan_meta_content_buf_for_active_content, "text/html; charset=UTF-7", 0, true), 0);
    EXPECT_TRUE(meta.root->mask & (1ull << 19));
    Machine attr(3, 0);
    EXPECT_EQ(attr.feed(scan_attr_value_buf_for_active_content, W("Utf-7", 2), 2, true), 0);
    EXPECT_TRUE(attr.root->mask & (1ull << 19));

    // A keyword split between two feeds waits for the rest.
    Machine split(0, 0);
    EXPECT_EQ(split.feed(scan_meta_content_buf_for_active_content, "5;ur", 0, false), 0);
    EXPECT_EQ(split.feed(scan_meta_content_buf_for_active_content, "l=javascript:x", 0, true), 21);
}

// A root scanned by hand with the stream step.
struct Root {
    scan_ctx *c = scan_new_ctx(nullptr, 4096, 0);
    ~Root() { scan_free_ctx(c); }
    int feed(const std::string &s, int enc = 0)
    {
        std::memcpy(c->wpos, s.data(), s.size());
        c->wpos += s.size();
        c->total += s.size();
        return scan_buf(c, scan_text_buf_for_active_content, enc);
    }
    int count(int kind) const
    {
        int n = 0;
        for (const scan_stream *s = c->streams; s; s = s->next) n += s->ctx->kind == kind;
        return n;
    }
};

TEST_F(Markup, StreamStep)
{
    // One server-script stream per root, forked at its first "<".
    Root r;
    r.feed("text <p><b>x</b></p>");
    r.feed("<i>y</i>");
    EXPECT_EQ(r.count(2), 1);
    EXPECT_GT(r.c->streams->ctx->total, 15u);   // it reads on from there

    // A side stream whose input lies behind the look-behind ends alone.
    Root b;
    scan_stream *lost = scan_new_stream(b.c, 0, pre_scan_strip_nul, scan_bin_buf_for_active_content);
    scan_stream *kept = scan_new_stream(b.c, 0, pre_scan_strip_nul, scan_bin_buf_for_active_content);
    ASSERT_TRUE(lost && kept);
    lost->ctx->kind = 10;
    kept->ctx->kind = 9;
    lost->backlog = 100;
    scan_link_stream(b.c, lost);
    scan_link_stream(b.c, kept);
    EXPECT_EQ(b.feed("plain text"), 0);
    EXPECT_TRUE(lost->ctx->mask & SCAN_MASK_DONE);
    EXPECT_EQ(kept->ctx->total, 10u);
    EXPECT_EQ(b.feed(" more text"), 0);
    EXPECT_EQ(kept->ctx->total, 20u);   // the other one still reads
    EXPECT_EQ(b.count(10), 0);          // the finished one is gone

    // After an IE-mode stream has ended, the next NUL in markup forks another.
    Root ie;
    ie.feed("<a\0b=1>"s);
    ASSERT_EQ(ie.count(3), 1);
    scan_ctx *first = ie.c->streams->ctx;
    first->mask |= SCAN_MASK_DONE;
    ie.feed("<c>x</c><d\0e>"s);
    ASSERT_EQ(ie.count(3), 1);
    EXPECT_NE(ie.c->streams->ctx->mask & SCAN_MASK_DONE, SCAN_MASK_DONE);
    EXPECT_TRUE(ie.c->mask & (1ull << 41));

    // In UTF-16 the side streams get whole units only.
    Root w;
    std::string odd = W("<p title='a", 1) + "b";
    w.feed(odd, 1);
    EXPECT_GE(w.count(10), 1);
    for (const scan_stream *s = w.c->streams; s; s = s->next) EXPECT_EQ(s->ctx->total % 2, 0u);
}


TEST_F(Markup, ForkRequests)
{
    // What the HTML machine asks of the stream step, by construct; the root
    // has its server-script stream already (bit 40).
    struct Case {
        std::string text;
        uint32_t state;
        uint64_t mask;
        int want;
    } cases[] = {
        {"<scriptx>", 0, 0, -3},
        {"<!DOCTYPE html>", 0, 0, -3},
        {"<!-- x", 0, 0, -6},
        {"<!-- x", 0, 1ull << 42, -1},            // its stream lives: read the comment here
        {"<!--[if IE]>", 0, 1ull << 41, -1},      // lenient after the IE-mode fork
        {"<!--[if IE]>", 0, 1ull << 35, -4},
        {"<![if IE]>", 0, 1ull << 35, -5},
        {"x", 0, 1ull << 19, -7},
        {"'v", 5, 0, -10},
        {"'v", 5, 1ull << 46, -1},
        {"<p>x", 9, 0, -9},                        // inside noscript (set below)
        {"a\0b"s, 1, 0, -3},
        {"a\0b"s, 1, 1ull << 41, -1},
    };
    for (const Case &c : cases) {
        Root r;
        r.c->mask |= (1ull << 40) | c.mask;
        r.c->state = c.state;
        if (c.state == 9) r.c->pcdata_tag = 33;
        std::memcpy(r.c->wpos, c.text.data(), c.text.size());
        r.c->wpos += c.text.size();
        uint8_t *cur = r.c->data;
        EXPECT_EQ(scan_html_buf_for_active_content(r.c, r.c->keep, cur, int32_t(c.text.size()), &cur, 0), c.want)
            << c.text << " state " << c.state;
    }
}

// The root of a tree that already holds 64 contexts, fed by hand.
struct FullTree {
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    std::vector<scan_ctx *> filler;
    FullTree()
    {
        while (scan_ctx *c = scan_new_ctx(root, 128, 0)) filler.push_back(c);
    }
    ~FullTree()
    {
        for (scan_ctx *c : filler) scan_free_ctx(c);
        scan_free_ctx(root);
    }
    int feed(const std::string &s, bool eof)
    {
        std::memcpy(root->wpos, s.data(), s.size());
        root->wpos += s.size();
        root->total += s.size();
        if (eof) root->mask |= SCAN_MASK_EOF;
        return scan_buf(root, scan_text_buf_for_active_content, 0);
    }
};

TEST_F(Markup, RefusedForkDoesNotStallTheScan)
{
    FullTree t;
    ASSERT_EQ(t.root->count, SCAN_MAX_CTX);
    EXPECT_EQ(t.feed("<p>a</p><!-- x ", false), 0);
    EXPECT_FALSE(t.root->mask & SCAN_MASK_DONE);
    EXPECT_TRUE(t.root->mask & (1ull << 42));   // taken without a stream
    EXPECT_LE(t.feed("-->", false), 0);
    EXPECT_FALSE(t.root->mask & (1ull << 42));   // cleared where the comment ends
    EXPECT_EQ(t.root->orphan & (1ull << 42), 0u);
    EXPECT_EQ(t.feed("<a\x01 b=1 c='\0'><scriptx><script>"s, true), 1);
}

std::string debug_on(std::string s) { if (getenv("DBG")) tarn_log_mask = 0xFF; return s; }
TEST_F(Markup, SideStreamResults)
{
    // Kind 6 and kind 10 results wait for the end of input; an IE-mode one is
    // immediate, and only the IE-mode stream sees NUL inside a tag as space.
    EXPECT_EQ(scan_text("<!-- <script> --> <a title=\"<embed x\">", 0), 0);
    EXPECT_EQ(scan_text("<!-- x> <embed x> ", 0), 4);
    EXPECT_EQ(scan_text("<scr\0ipt>"s, 0), 1);
    EXPECT_EQ(scan_text("<img src=x on\0error=y>"s, 0), 10);
    EXPECT_EQ(scan_text(debug_on("<style>a{b:url(\"javascript:x\")}</style>"), 1), 21);
    // The server-script stream is forked once, at the first "<".
    EXPECT_EQ(scan_text("<p>a</p> <p><% x %></p>", 0), 5);
}

TEST_F(Markup, XsltHooksScanTheOutput)
{
    // The hooks feed a companion of the document's context.
    Ctx root;
    scan_ctx *c = scan_new_ctx(root.c, 128, 0);
    root.c->child = c;
    scan_xslt_hook hook{c, 0};
    const std::string out = std::string(5000, ' ') + "<p>x</p><object data=y>";
    EXPECT_EQ(scan_html_xslt_result(out.data(), out.size(), &hook), int(out.size()));
    EXPECT_TRUE(c->mask & SCAN_MASK_XSLT_DONE);
    EXPECT_EQ(c->found[0], 3);
    // Once matched, further output is not looked at.
    EXPECT_EQ(scan_html_xslt_result("<script>", 8, &hook), 8);

    Ctx root2;
    scan_ctx *d = scan_new_ctx(root2.c, 128, 0);
    root2.c->child = d;
    scan_xslt_hook tail{d, 1};
    const std::string w = W("<p>a</p><script", 1);
    scan_html_xslt_result(w.data(), w.size(), &tail);
    EXPECT_FALSE(d->mask & SCAN_MASK_XSLT_DONE);
    EXPECT_EQ(scan_html_xslt_result_final(&tail), 0);   // a tag cut at the end stands for nothing
}

} // namespace

namespace {

struct FileIoClose {
    void operator()(XQIOPlugIn *io) const { zenta_testio_file_close(io); }
};

// Fixture names end in the expected result: pos_<machine>_<code>.<ext>,
// neg_<what>_0.<ext>.
int expected_of(const std::string &name)
{
    const size_t us = name.rfind('_'), dot = name.rfind('.');
    return std::atoi(name.substr(us + 1, dot - us - 1).c_str());
}

TEST_F(Markup, FixtureCorpusInEveryEncodingAndReadUnit)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(SAPSCAN_FIXTURES))
        names.push_back(e.path().filename().string());
    ASSERT_GE(names.size(), 10u);
    for (const std::string &name : names) {
        const std::string path = std::string(SAPSCAN_FIXTURES) + "/" + name;
        const int want = expected_of(name);
        const std::string ascii = tarn_test::ReadFile(path);
        for (int unit : kReadUnits) {
            ReadUnit ru(unit);
            std::unique_ptr<XQIOPlugIn, FileIoClose> f(zenta_testio_file_open(path.c_str(), 0));
            ASSERT_NE(f, nullptr) << path;
            EXPECT_EQ(std::max(sapscan_scan_text(f.get(), name.c_str(), 0, 0), 0), want) << name << " unit " << unit;
            EXPECT_EQ(std::max(sapscan_scan_bin(f.get(), name.c_str(), 0, 0), 0), want) << name << " unit " << unit;
            for (int enc = 1; enc <= 2; ++enc) {
                MemIo io = mem(W(ascii, enc));
                EXPECT_EQ(std::max(sapscan_scan_text(io.get(), name.c_str(), 0, enc), 0), want)
                    << name << " unit " << unit << " enc " << enc;
            }
        }
    }
}

} // namespace
