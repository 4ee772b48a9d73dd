// Global tables of the active-content scanner: pattern sets, single patterns
// and character classes, built once at scanner start and read by every scan.
#include "sapscan_scan.h"

#include <cstring>
#include <mutex>

#include "tarn_log.h"

// Builds one row as {text, length, id}. The length comes from sizeof minus the terminator, so
// embedded NULs count: R("CAR\0" "2.00", 1) gets length 8, while strlen would give 3. The length
// is cast to uint8_t, so a text must stay at or under 255 bytes.
#define R(text, id) {text, uint8_t(sizeof(text) - 1), id}

extern "C" {

// These are the compiled tables that the scan machines read. They are declared extern "C" so that
// C code can link to them. They are filled by sapscan_scan_init and released by sapscan_scan_fini.
bt_gstrs bt_gstrs_file_type_tags;
bt_gstrs bt_gstrs_pdf_js;
// Each array of three holds one compiled copy of the same rows per encoding index e. Slot e is
// built with kEncFlags[e], and the machines select it with s.enc.
bt_gstrs bt_gstrs_html_script_tags[3];
bt_gstrs bt_gstrs_html_xsl_script_tags[3];
bt_gstrs bt_gstrs_html_event_tags[3];
bt_gstrs bt_gstrs_html_attr_tags[3];
bt_gstrs bt_gstrs_html_pcdata_end_tags[3];
bt_gstrs bt_gstrs_html_file_tags[3];
bt_gstrs bt_gstrs_html_file_leading_tags[3];
bt_gstrs bt_gstrs_vbs_tags[3];
bt_gstrs bt_gstrs_uri_scheme_tags[3];
bt_gstrs bt_gstrs_uri_charset_tags[3];
bt_gstrs bt_gstrs_asp_tags[3];
bt_gstrs bt_gstrs_css_tags[3];
bt_gstrs bt_gstrs_swift_tags[3];
bt_gstrs bt_gstrs_swift_mt940_tags[3];

// The four single patterns are compiled once with flags 0. The arrays of three below are built per
// encoding from kStrs.
bt_str bt_str_pkzip;
bt_str bt_str_pdf_script;
bt_str bt_str_gif_89;
bt_str bt_str_gif_87;
bt_str bt_str_html_comment_end[3];
bt_str bt_str_html_comment_excl_end[3];
bt_str bt_str_html_style_end[3];
bt_str bt_str_html_cond_reveal_end[3];
bt_str bt_str_html_cdata_start[3];
bt_str bt_str_html_cdata_end[3];
bt_str bt_str_uri_charset[3];
bt_str bt_str_uri_base64[3];
bt_str bt_str_meta_content_url[3];
bt_str bt_str_meta_content_charset[3];
bt_str bt_str_meta_content_utf7[3];
bt_str bt_str_js_var[3];
bt_str bt_str_js_function[3];
bt_str bt_str_vbs_dim[3];
bt_str bt_str_vbs_end[3];
bt_str bt_str_asp_rem[3];
bt_str bt_str_asp_comment[3];
bt_str bt_str_asp_comment_end[3];
bt_str bt_str_asp_php[3];

// Each class table maps a character to a 16-bit mask. build_class_tables gives the bits a meaning
// for each table separately.
bt_chars bt_chars_html_chars;
bt_chars bt_chars_uri_chars;
bt_chars bt_chars_meta_content_chars;
bt_chars bt_chars_js_chars;
bt_chars bt_chars_asp_chars;
bt_chars bt_chars_css_chars;
bt_chars bt_chars_pdf_chars;
bt_chars bt_chars_swift_chars;

// Only one compiled copy of this set exists, built with flags 0. The space-separated and
// NUL-separated "CAR" spellings share id 1.
const bt_gstrs_row utf8_file_type_tags[9] = {
    R("CAR 2.00", 1), R("CAR\0" "2.00", 1), R("CAR 2.01", 1), R("CAR\0" "2.01", 1), R("\x50\x02\x00", 2),
    R("iTut", 3),     R("\xEF\xBB\xBF", 4), R("\xFF\xFE", 5), R("\xFE\xFF", 6),
};

// Every row is a spelling of the same name written with '#' escapes. All rows carry id 7, so any
// spelling is reported alike.
const bt_gstrs_row utf8_pdf_js[6] = {
    R("/JS", 7), R("/#4aS", 7), R("/#4AS", 7), R("/J#53", 7), R("/#4a#53", 7), R("/#4A#53", 7),
};

// Ids are what a match reports to the HTML machine. The three comment openers share 12. Since
// every compiled copy is case-insensitive, upper-case spellings need no rows of their own.
const bt_gstrs_row utf8_html_script_tags[26] = {
    R("<script", 1),          R("<applet", 2),       R("<object", 3),          R("<embed", 4),
    R("<?xml-stylesheet", 11), R("<!--", 12),        R("<!--!>", 12),          R("<!---!>", 12),
    R("<!--[if", 13),         R("<![if", 14),        R("<![endif]-->", 15),    R("<iframe", 16),
    R("<xsl:element", 26),    R("<xsl:attribute", 27), R("</xsl:attribute", 47), R("<xsl:value-of", 48),
    R("<xsl:text", 49),       R("<noframes", 32),    R("<noscript", 33),       R("<style", 30),
    R("<textarea", 31),       R("<title", 29),       R("<meta", 34),           R("</iframe", 43),
    R("</noframes", 44),      R("</noscript", 45),
};

// attr_xsl_elem matches these rows against the start of an attribute value and returns the row's
// id.
const bt_gstrs_row utf8_html_xsl_script_tags[6] = {
    R("script", 1), R("applet", 2), R("object", 3), R("embed", 4), R("%", 38), R("?php", 39),
};

// Every event-handler content attribute of the HTML standard (global,
// window and document handlers, with the animation, transition, pointer,
// touch, selection and fullscreen handlers other standards add to them) and
// of SVG (animation and document events), with the older and vendor names
// browsers still run. Sorted; a name must end at a delimiter to match.
const bt_gstrs_row utf8_html_event_tags[189] = {
    R("onabort", 10), R("onactivate", 10), R("onafterprint", 10), R("onafterscriptexecute", 10),
    R("onafterupdate", 10), R("onanimationcancel", 10), R("onanimationend", 10), R("onanimationiteration", 10),
    R("onanimationstart", 10), R("onauxclick", 10), R("onbeforeactivate", 10), R("onbeforecopy", 10),
    R("onbeforecut", 10), R("onbeforedeactivate", 10), R("onbeforeeditfocus", 10), R("onbeforeinput", 10),
    R("onbeforematch", 10), R("onbeforepaste", 10), R("onbeforeprint", 10), R("onbeforescriptexecute", 10),
    R("onbeforetoggle", 10), R("onbeforeunload", 10), R("onbeforeupdate", 10), R("onbeforexrselect", 10),
    R("onbegin", 10), R("onblur", 10), R("onbounce", 10), R("oncancel", 10), R("oncanplay", 10),
    R("oncanplaythrough", 10), R("oncellchange", 10), R("onchange", 10), R("onclick", 10), R("onclose", 10),
    R("oncommand", 10), R("oncontextlost", 10), R("oncontextmenu", 10), R("oncontextrestored", 10),
    R("oncontrolselect", 10), R("oncopy", 10), R("oncuechange", 10), R("oncut", 10), R("ondataavailable", 10),
    R("ondatasetchanged", 10), R("ondatasetcomplete", 10), R("ondblclick", 10), R("ondeactivate", 10),
    R("ondevicemotion", 10), R("ondeviceorientation", 10), R("ondeviceorientationabsolute", 10), R("ondrag", 10),
    R("ondragdrop", 10), R("ondragend", 10), R("ondragenter", 10), R("ondragexit", 10), R("ondragleave", 10),
    R("ondragover", 10), R("ondragstart", 10), R("ondrop", 10), R("ondurationchange", 10), R("onemptied", 10),
    R("onend", 10), R("onended", 10), R("onerror", 10), R("onerrorupdate", 10), R("onfilterchange", 10),
    R("onfinish", 10), R("onfocus", 10), R("onfocusin", 10), R("onfocusout", 10), R("onformdata", 10),
    R("onfullscreenchange", 10), R("onfullscreenerror", 10), R("ongotpointercapture", 10), R("onhashchange", 10),
    R("onhelp", 10), R("oninput", 10), R("oninvalid", 10), R("onkeydown", 10), R("onkeypress", 10),
    R("onkeyup", 10), R("onlanguagechange", 10), R("onlayoutcomplete", 10), R("onload", 10), R("onloadeddata", 10),
    R("onloadedmetadata", 10), R("onloadend", 10), R("onloadstart", 10), R("onlosecapture", 10),
    R("onlostpointercapture", 10), R("onmediacomplete", 10), R("onmediaerror", 10), R("onmessage", 10),
    R("onmessageerror", 10), R("onmousedown", 10), R("onmouseenter", 10), R("onmouseleave", 10),
    R("onmousemove", 10), R("onmouseout", 10), R("onmouseover", 10), R("onmouseup", 10), R("onmousewheel", 10),
    R("onmove", 10), R("onmoveend", 10), R("onmovestart", 10), R("onoffline", 10), R("ononline", 10),
    R("onopen", 10), R("onorientationchange", 10), R("onoutofsync", 10), R("onpagehide", 10), R("onpagereveal", 10),
    R("onpageshow", 10), R("onpageswap", 10), R("onpaste", 10), R("onpause", 10), R("onplay", 10),
    R("onplaying", 10), R("onpointercancel", 10), R("onpointerdown", 10), R("onpointerenter", 10),
    R("onpointerleave", 10), R("onpointermove", 10), R("onpointerout", 10), R("onpointerover", 10),
    R("onpointerrawupdate", 10), R("onpointerup", 10), R("onpopstate", 10), R("onprogress", 10),
    R("onpropertychange", 10), R("onratechange", 10), R("onreadystatechange", 10), R("onrejectionhandled", 10),
    R("onrepeat", 10), R("onreset", 10), R("onresize", 10), R("onresizeend", 10), R("onresizestart", 10),
    R("onresume", 10), R("onreverse", 10), R("onrowenter", 10), R("onrowexit", 10), R("onrowsdelete", 10),
    R("onrowsinserted", 10), R("onscroll", 10), R("onscrollend", 10), R("onscrollsnapchange", 10),
    R("onscrollsnapchanging", 10), R("onsearch", 10), R("onsecuritypolicyviolation", 10), R("onseeked", 10),
    R("onseeking", 10), R("onselect", 10), R("onselectionchange", 10), R("onselectstart", 10), R("onshow", 10),
    R("onslotchange", 10), R("onstalled", 10), R("onstart", 10), R("onstop", 10), R("onstorage", 10),
    R("onsubmit", 10), R("onsuspend", 10), R("onsyncrestored", 10), R("ontimeupdate", 10), R("ontoggle", 10),
    R("ontouchcancel", 10), R("ontouchend", 10), R("ontouchmove", 10), R("ontouchstart", 10),
    R("ontrackchange", 10), R("ontransitioncancel", 10), R("ontransitionend", 10), R("ontransitionrun", 10),
    R("ontransitionstart", 10), R("onundo", 10), R("onunhandledrejection", 10), R("onunload", 10),
    R("onurlflip", 10), R("onvolumechange", 10), R("onwaiting", 10), R("onwebkitanimationend", 10),
    R("onwebkitanimationiteration", 10), R("onwebkitanimationstart", 10), R("onwebkitfullscreenchange", 10),
    R("onwebkitfullscreenerror", 10), R("onwebkittransitionend", 10), R("onwheel", 10), R("onzoom", 10),
};

// attr_xsl_attr acts on these ids. Name (28) is skipped, srcdoc (17) sets mask bit 0x200, and id
// 18 sets mask bit 0x400. Content (35), style (40) and charset (36) are returned as they are.
const bt_gstrs_row utf8_html_attr_tags[22] = {
    R("action", 18), R("background", 18), R("cite", 18),     R("classid", 18),  R("codebase", 18),
    R("content", 35), R("data", 18),      R("dynsrc", 18),   R("formaction", 18), R("href", 18),
    R("icon", 18),   R("longdesc", 18),   R("lowsrc", 18),   R("manifest", 18), R("name", 28),
    R("profile", 18), R("poster", 18),    R("src", 18),      R("srcdoc", 17),   R("usemap", 18),
    R("style", 40),  R("charset", 36),
};

// Each closing tag reuses the id of its opening tag in utf8_html_script_tags, for example
// "</style" 30 and "</title" 29. The row "<!--" keeps 12.
const bt_gstrs_row utf8_html_pcdata_end_tags[8] = {
    R("</iframe", 16), R("</noframes", 32), R("</noscript", 33), R("</script", 1),
    R("</style", 30),  R("</textarea", 31), R("</title", 29),    R("<!--", 12),
};

// This is the doctype prefix shared by both file-tag tables.
#define XHTML_DOCTYPE "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML"

// The ids here are single bits, except "<script" at 6, which is the plain-tag 2 plus 4.
const bt_gstrs_row utf8_html_file_tags[14] = {
    R("<a href", 2), R("<body", 2),  R("<head", 2),  R("<html", 2),   R("<img", 2),
    R("<pre", 2),    R("<script", 6), R("<table", 2), R("<title", 2), R("<?xml", 8),
    R("<svg", 16),   R("<xsl:stylesheet", 32), R(XHTML_DOCTYPE, 64), R("<HTA:APPLICATION", 256),
};

// This table uses the same bits as utf8_html_file_tags, but every plain tag, "<script" included,
// carries only 2.
const bt_gstrs_row utf8_html_file_leading_tags[34] = {
    R("<a", 2),       R("<abbr", 2),   R("<acronym", 2), R("<address", 2), R("<applet", 2),
    R("<area", 2),    R("<b", 2),      R("<base", 2),    R("<bdo", 2),     R("<big", 2),
    R("<blockquote", 2), R("<body", 2), R("<br", 2),     R("<button", 2),  R("<div", 2),
    R("<font", 2),    R("<h1", 2),     R("<head", 2),    R("<html", 2),    R("<iframe", 2),
    R("<img", 2),     R("<meta", 2),   R("<p", 2),       R("<param", 2),   R("<pre", 2),
    R("<script", 2),  R("<style", 2),  R("<table", 2),   R("<title", 2),   R("<?xml", 8),
    R("<svg", 16),    R("<xsl:stylesheet", 32), R(XHTML_DOCTYPE, 64), R("<HTA:APPLICATION", 256),
};

// Both rows carry 128, a bit not used by the HTML file tables.
const bt_gstrs_row utf8_vbs_tags[2] = {R("sub", 128), R("if", 128)};

// uri_keyword acts on these ids. "data:" (19) moves on into the data-URI states. The http schemes
// (20) are reported only when mask flag B(47) is set. Ids 21 and 22 are returned at once.
const bt_gstrs_row utf8_uri_scheme_tags[5] = {
    R("data:", 19), R("http://", 20), R("https://", 20), R("javascript:", 21), R("vbscript:", 22),
};

// uri_charset_value turns "utf-16" and "utf-16le" (24) into mask bit 4 and "utf-16be" (25) into
// bit 8. "utf-8" (23) is accepted but sets no bit.
const bt_gstrs_row utf8_uri_charset_tags[4] = {
    R("utf-8", 23), R("utf-16", 24), R("utf-16le", 24), R("utf-16be", 25),
};

const bt_gstrs_row utf8_asp_tags[3] = {R("<%", 5), R("<%--", 37), R("<?php", 6)};

// css_data returns 42 as a finding. It follows 41 into the url( states.
const bt_gstrs_row utf8_css_tags[2] = {R("url(", 41), R("expression(", 42)};

const bt_gstrs_row utf8_swift_tags[5] = {R("{1:", 50), R("{2:", 51), R("{3:", 52), R("{4:", 53), R("{5:", 54)};

// Field tags have id 55 through 63, following the block openers' 50 through 54.
const bt_gstrs_row utf8_swift_mt940_tags[9] = {
    R(":20:", 55), R(":25:", 56), R(":25A:", 57), R(":28C:", 58), R(":60A:", 59),
    R(":60F:", 60), R(":62A:", 61), R(":62F:", 62), R(":86:", 63),
};

} // extern "C"

namespace {

// Index 0 is the byte form, index 1 the UTF-16LE form and index 2 the UTF-16BE form. All three
// ignore case.
constexpr uint32_t kEncFlags[3] = {BT_STR_NOCASE, BT_STR_NOCASE | BT_STR_UTF16LE, BT_STR_NOCASE | BT_STR_UTF16BE};

// This ties a three-slot array of compiled sets to its source rows and its row count.
struct SetPerEnc {
    bt_gstrs *sets;
    const bt_gstrs_row *rows;
    size_t count;
};

// Pastes the two names and counts the rows with sizeof, so the count always matches the array. For
// example, SET(css_tags) yields {bt_gstrs_css_tags, utf8_css_tags, 2}.
#define SET(name) {bt_gstrs_##name, utf8_##name, sizeof(utf8_##name) / sizeof(utf8_##name[0])}

// Both init and fini walk this list. A three-slot set missing from it would never be compiled or
// freed.
const SetPerEnc kSets[] = {
    SET(html_script_tags), SET(html_xsl_script_tags), SET(html_event_tags), SET(html_attr_tags),
    SET(html_pcdata_end_tags), SET(html_file_tags), SET(html_file_leading_tags), SET(vbs_tags),
    SET(uri_scheme_tags), SET(uri_charset_tags), SET(asp_tags), SET(css_tags), SET(swift_tags),
    SET(swift_mt940_tags),
};

// The text length is taken with strlen at init, so these texts cannot hold a NUL.
struct StrPerEnc {
    bt_str *strs;
    const char *text;
};

const StrPerEnc kStrs[] = {
    {bt_str_html_comment_end, "-->"},         {bt_str_html_comment_excl_end, "--!>"},
    {bt_str_html_style_end, "</style"},       {bt_str_html_cond_reveal_end, "<![endif]>"},
    {bt_str_uri_charset, "charset"},          {bt_str_uri_base64, "base64"},
    {bt_str_meta_content_url, "url"},         {bt_str_meta_content_charset, "charset"},
    {bt_str_meta_content_utf7, "utf-7"},      {bt_str_js_var, "var"},
    {bt_str_js_function, "function"},         {bt_str_vbs_dim, "dim"},
    {bt_str_vbs_end, "end"},                  {bt_str_asp_rem, "rem"},
    {bt_str_asp_comment, "<%--"},             {bt_str_asp_comment_end, "--%>"},
    {bt_str_asp_php, "<?php"},                {bt_str_html_cdata_start, "<![CDATA["},
    {bt_str_html_cdata_end, "]]>"},
};

// Because the length comes from strlen, a NUL cannot be added this way. That is why the NUL entry
// below calls bt_chars_add directly with length 1.
void add(uint16_t *t, const char *chars, uint16_t bits) { bt_chars_add(t, chars, std::strlen(chars), bits); }

// ORs bits into every entry from `from` to `to` inclusive. For example, (0x00, 0x20) marks 33
// entries.
void add_range(uint16_t *t, unsigned from, unsigned to, uint16_t bits)
{
    for (unsigned c = from; c <= to; ++c) t[c] = uint16_t(t[c] | bits);
}

// Each table is reset, then bits are ORed in. The bit values must agree with the enums of the
// machines that read them: the uri table with U_SPACE/U_DELIM/U_CTRL, and the css table with
// CSS_FIRST through CSS_PAREN.
void build_class_tables()
{
    // A named byte is needed because bt_chars_add takes the pattern by address.
    const uint8_t nul = 0;

    uint16_t *t = bt_chars_html_chars;
    bt_chars_init(t);
    add(t, ">", 0x1);
    add(t, " \t\r\n\f", 0x2);
    add(t, "'", 0x4);
    add(t, "\"", 0x8);
    add(t, "=", 0x10);
    add(t, "/", 0x20);
    // NUL carries both 0x40 and 0x80, while "\v" below gets only 0x40.
    bt_chars_add(t, &nul, 1, 0x40 | 0x80);
    add(t, "\v", 0x40);
    add(t, "<", 0x100);
    add(t, "`", 0x200);

    t = bt_chars_uri_chars;
    bt_chars_init(t);
    add(t, "jJ", 0x1);
    add(t, "dD", 0x2);
    add(t, " \t\r\n\v\f", 0x4);
    add(t, ",;", 0x8);
    // U_CTRL covers every control character and the space, so uri_keyword skips them all before a
    // scheme.
    add_range(t, 0x00, 0x20, 0x10);

    t = bt_chars_meta_content_chars;
    bt_chars_init(t);
    add(t, " \t\r\n\v\f", 0x1);
    add(t, ";,", 0x2);

    t = bt_chars_js_chars;
    bt_chars_init(t);
    // Bit 0x2 marks identifier characters: letters, digits, "_" and "$".
    add_range(t, 'a', 'z', 0x2);
    add_range(t, 'A', 'Z', 0x2);
    add_range(t, '0', '9', 0x2);
    add(t, "_$", 0x2);
    add(t, "vdefDEF", 0x1);   // the first letters of var, dim, end, function
    add(t, " \t\f\v", 0x4);
    add(t, "\r\n", 0x8);
    add(t, "(){", 0x10);

    t = bt_chars_asp_chars;
    bt_chars_init(t);
    add_range(t, 0x01, 0x1F, 0x1);
    // Tab, LF and CR are cleared after the range loop. LF must get its 0x4 only afterwards, or the
    // clear would wipe it.
    t['\t'] = t['\n'] = t['\r'] = 0;
    add_range(t, 0x7F, 0xFF, 0x1);
    add(t, "\n", 0x4);
    // Several values combine the shared bit 0x2 with a bit of their own. For example, '"' gets
    // 0x22 (0x20|0x2) and '%' gets 0x82 (0x80|0x2).
    add(t, "\"", 0x22);
    add(t, "%", 0x82);
    add(t, "'/Rr", 0x2);
    add(t, "*", 0x8);
    add(t, "-", 0x10);
    add(t, "<", 0x42);
    add(t, "\\", 0x102);

    t = bt_chars_css_chars;
    bt_chars_init(t);
    // CSS_FIRST marks the first letters of "url(" and "expression(", which css_data searches for.
    add(t, "ueUE", 0x1);
    add(t, " \t\r\n\f", 0x2);
    add(t, "'", 0x4);
    add(t, "\"", 0x8);
    add(t, ")", 0x10);
    add(t, "/", 0x20);

    t = bt_chars_pdf_chars;
    bt_chars_init(t);
    add(t, " \t\r\n\f\v", 0x1);

    t = bt_chars_swift_chars;
    bt_chars_init(t);
    add(t, " \t", 0x1);
    add(t, "\n", 0x2);
    add(t, "{}", 0x4);
}

// A failure is only logged at level 3. Init carries on with the remaining tables.
void init_set(bt_gstrs *set, const bt_gstrs_row *rows, size_t count, uint32_t flags, const char *name)
{
    int rc = bt_gstrs_init(set, rows, count, flags);
    if (rc != 0) TARN_LOG(3, "sapscan_scan_init(): bt_gstrs_init(%s, 0x%x) failed: %d", name, flags, rc);
}

// The log line prints the pattern text itself.
void init_str(bt_str *s, const char *text, size_t len, uint32_t flags)
{
    int rc = bt_str_init(s, text, len, flags);
    if (rc != 0) TARN_LOG(3, "sapscan_scan_init(): bt_str_init(%s, 0x%x) failed: %d", text, flags, rc);
}

// Guards g_tables_built, so that concurrent init and fini calls do not interleave.
std::mutex g_tables_mutex;
bool g_tables_built = false;

} // namespace

extern "C" {

// Steps run in this order: xslt_init, whose failure is only logged, then bt_decode_init, the
// single-copy patterns, the three encoding copies of every set and string, and the class tables.
void sapscan_scan_init(void)
{
    // Built once: a second start before the stop keeps the tables as they are.
    std::lock_guard<std::mutex> lock(g_tables_mutex);
    if (g_tables_built) return;
    // The flag is set before building, so the next call returns at once even if parts of this
    // build failed.
    g_tables_built = true;
    int rc = xslt_init();
    if (rc == 0)
        TARN_LOG(4, "xslt_init() done\n");
    else
        TARN_LOG(4, "xslt_init() failed: %d\n", rc);
    bt_decode_init();

    // The literal counts 9 and 6 must match the array sizes, because these two calls do not use
    // SET.
    init_set(&bt_gstrs_file_type_tags, utf8_file_type_tags, 9, 0, "file_type_tags");
    init_set(&bt_gstrs_pdf_js, utf8_pdf_js, 6, 0, "pdf_js");
    init_str(&bt_str_pkzip, "PK\x03\x04", 4, 0);
    init_str(&bt_str_pdf_script, "/SCRIPT", 7, 0);
    init_str(&bt_str_gif_89, "GIF89a", 6, 0);
    init_str(&bt_str_gif_87, "GIF87a", 6, 0);

    for (int e = 0; e < 3; ++e) {
        // The name logged is the set's first row text, for example "<script", not the table name.
        for (const SetPerEnc &s : kSets) init_set(&s.sets[e], s.rows, s.count, kEncFlags[e], s.rows[0].text);
        for (const StrPerEnc &s : kStrs) init_str(&s.strs[e], s.text, std::strlen(s.text), kEncFlags[e]);
    }
    build_class_tables();
}

// Frees everything in the same groups that init built them. The class tables are plain arrays and
// get nothing.
void sapscan_scan_fini(void)
{
    std::lock_guard<std::mutex> lock(g_tables_mutex);
    // A stop without a start, or a second stop, does nothing.
    if (!g_tables_built) return;
    g_tables_built = false;
    bt_gstrs_fini(&bt_gstrs_file_type_tags);
    bt_gstrs_fini(&bt_gstrs_pdf_js);
    bt_str_fini(&bt_str_pkzip);
    bt_str_fini(&bt_str_pdf_script);
    bt_str_fini(&bt_str_gif_89);
    bt_str_fini(&bt_str_gif_87);
    for (int e = 0; e < 3; ++e) {
        for (const SetPerEnc &s : kSets) bt_gstrs_fini(&s.sets[e]);
        for (const StrPerEnc &s : kStrs) bt_str_fini(&s.strs[e]);
    }
    bt_decode_fini();
    xslt_fini(0);
}

// Checks whether the data at cursor starts with "GIF87a" or "GIF89a", and returns 1 on either. ctx
// and keep are unused.
int scan_gifar_jar(struct scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail, uint8_t **io_cursor,
                   int user)
{
    (void)ctx;
    (void)keep;
    // A negative avail is treated as no data.
    size_t n = avail > 0 ? size_t(avail) : 0;
    int matched = 0;
    bt_str_match(&bt_str_gif_87, cursor, n, &matched);
    if (matched) return 1;
    // Only the return value of the second match decides whether to wait; the first call's result
    // is ignored.
    int refused = bt_str_match(&bt_str_gif_89, cursor, n, &matched);
    if (matched) return 1;
    if (refused == 0) {
        *io_cursor = cursor;   // too little data to tell
        return 0;
    }
    *io_cursor = cursor + (user != 0 ? 2 : 1);
    return -1;
}

} // extern "C"
