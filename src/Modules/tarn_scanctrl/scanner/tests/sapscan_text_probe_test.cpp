// The text probe (check_text_file) passes over runs of plain units a block at
// a time. The unit-by-unit probe it replaced is kept below as the reference:
// over a generated corpus in every encoding, with and without a byte-order
// mark, in every sniffed encoding and at the read units 1, 7 and 4096, both
// must give the same result, the same line count and the same log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sapscan_test_util.h"
#include "tarn_log.h"
#include "tarn_test/log_capture.h"

using namespace sapscan_test;

namespace reference {

// The probe reads at most this many bytes from the start of the file, the head included, so a mark
// of 3 bytes leaves 4093 for content.
constexpr uint32_t kProbeLimit = 4096;
// Byte length of the first tag name kept for the closing-tag rule, which is 32 units in UTF-16.
constexpr size_t kNameMax = 64;
enum { TEXT = 1, TAG_XML = 8, DELIMITED = 128 };
// Tag bits match_tags may set. If any of them is set, both the closing-tag rule and the delimiter
// check are skipped. TEXT (1) and DELIMITED (128) are not among them.
constexpr int kTagBits = 2 | 4 | 8 | 16 | 32 | 64 | 256;

inline size_t unit_of(int enc) { return enc != 0 ? 2 : 1; }

// Any encoding other than bytes and UTF-16LE is read high byte first. So bytes 0x3C 0x00 give 0x3C
// as UTF-16LE but 0x3C00 otherwise.
inline uint32_t unit_at(const uint8_t *p, int enc)
{
    switch (enc) {
    case BT_ENC_BYTES: return p[0];
    case BT_ENC_UTF16LE: return uint32_t(p[0]) | (uint32_t(p[1]) << 8);
    default: return (uint32_t(p[0]) << 8) | uint32_t(p[1]);
    }
}

inline bool is_space(uint32_t u) { return u == ' ' || u == '\t' || u == '\f' || u == '\v'; }
inline bool is_eol(uint32_t u) { return u == '\n' || u == '\r'; }
// OR-ing 0x20 folds ASCII upper case onto lower case, so 'A' (0x41) tests as 'a' (0x61).
inline bool is_alnum(uint32_t u) { return (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z'); }

// Looks at the last 128 bytes or fewer, never before head, and skips trailing spaces and line
// ends. The last unit must be '>', and the nearest '<' before it must be followed by '/'. The name
// after "</" must then agree with the first opening tag name. On success it returns TAG_XML; on
// any seek failure or mismatch it returns 0.
int closing_tag_rule(const XQIOPlugIn *io, uint32_t size, uint32_t head, int enc, const uint8_t *name,
                     size_t name_len)
{
    const size_t unit = unit_of(enc);
    // For example, size 1000 and head 3 give start 872, while size 100 and head 2 give start 2.
    uint32_t start = size > head + 128 ? size - 128 : head;
    // Keeps start on a unit boundary counted from head. With head 2 and size 1001, start 873
    // becomes 874. For bytes the remainder is always 0.
    start += (start - head) % unit;
    if (start >= size) return 0;
    size_t n = size - start;
    uint32_t pos = 0;
    // Origin 2 with a negative offset seeks back from the end of the file. The position it reports
    // must equal start, or the rule logs and gives up.
    int rc = io->cf_Seek(io->handle, -int64_t(n), &pos, 2);
    if (rc != 0 || pos != start) {
        TARN_LOG(3, "ioplugin->cf_Seek() = %d failed: %d\n", int(pos), rc);
        return 0;
    }
    uint8_t tail[128];
    bool at_end = false;
    // A short read is trimmed to whole units before the backward scans.
    n = scan_read_some(io, tail, n, &at_end);
    n -= n % unit;
    size_t end = n;
    while (end >= unit && (is_space(unit_at(tail + end - unit, enc)) || is_eol(unit_at(tail + end - unit, enc))))
        end -= unit;
    if (end < unit || unit_at(tail + end - unit, enc) != '>') return 0;
    const size_t gt = end - unit;
    size_t lt = gt;
    while (lt >= unit && unit_at(tail + lt - unit, enc) != '<') lt -= unit;
    if (lt < unit) return 0;
    // The loop stops just past '<', so one more step back puts lt on the '<' itself.
    lt -= unit;
    const size_t from = lt + 2 * unit;
    // "</>" makes from equal gt, and the empty name is then refused by len == 0.
    if (from > gt || unit_at(tail + lt + unit, enc) != '/') return 0;
    // Only the shorter of the two names is compared, byte for byte and so with case. A saved
    // "note" agrees with a closing "no".
    const size_t len = std::min(gt - from, name_len);
    if (len == 0 || std::memcmp(tail + from, name, len) != 0) return 0;
    return TAG_XML;
}

// *lines is zeroed first, so every early return reports 0 lines. The probe returns 0 for non-text,
// failed I/O or an empty file; otherwise it returns TEXT plus any tag or DELIMITED bits.
int check_text_file(const XQIOPlugIn *io, uint32_t head, int enc, int sniffed, int *lines)
{
    *lines = 0;
    uint32_t size = 0;
    int rc = io->cf_GetSize(io->handle, &size);
    if (rc != 0) {
        TARN_LOG(3, "ioplugin->cf_GetSize() failed: %d\n", rc);
        return 0;
    }
    if (size == 0) return 0;
    uint32_t pos = 0;
    rc = io->cf_Seek(io->handle, head, &pos, 0);
    if (rc != 0 || pos != head) {
        TARN_LOG(3, "ioplugin->cf_Seek() = %d failed: %d\n", int(pos), rc);
        return 0;
    }
    TARN_LOG(5, "check_text_file(%d,%d) doing: ...\n", enc, sniffed);
    uint8_t buf[kProbeLimit];
    // For head 3 this asks for 4093 bytes. For a head of 4096 or more it asks for none, and the
    // probe then returns 0.
    const size_t want = head < kProbeLimit ? kProbeLimit - head : 0;
    bool at_end = false;
    const size_t got = scan_read_some(io, buf, want, &at_end);
    if (got == 0) return 0;
    // The 64-bit sum keeps head + got from wrapping before it is compared with size.
    const bool whole_file = at_end || uint64_t(head) + got >= size;
    const size_t unit = unit_of(enc);
    // An odd trailing byte in UTF-16 is left out of the scan.
    const size_t n = got - got % unit;

    int result = 0;
    // quoted flips on each '"'. seen marks non-space content before a tag and is handed to
    // match_tags. delimited holds only while some delimiter keeps the first line's count. line_has
    // marks content on the current line.
    bool quoted = false, seen = false, delimited = true, line_has = false;
    // Per-line counts of tab, ';' and ',' outside quotes, and the first line's counts; any
    // delimiter whose count later differs drops to 0 in expected.
    uint32_t counts[3] = {0, 0, 0}, expected[3] = {0, 0, 0};
    uint8_t name[kNameMax];
    size_t name_len = 0;
    bool have_name = false;

    // For example, "a;b" and then "c;d;e" set expected[1] to 1 and then clear it because 2
    // differs. That leaves all three at 0, so delimited falls. A first line with no delimiter ends
    // it at once.
    auto close_line = [&] {
        if (*lines == 0) {
            std::copy(counts, counts + 3, expected);
        } else {
            for (int k = 0; k < 3; ++k)
                if (expected[k] != counts[k]) expected[k] = 0;
        }
        if (!expected[0] && !expected[1] && !expected[2]) delimited = false;
        ++*lines;
        std::fill(counts, counts + 3, 0u);
        line_has = false;
    };

    for (size_t i = 0; i < n; i += unit) {
        const uint32_t u = unit_at(buf + i, enc);
        // In UTF-16 a surrogate unit must be followed by another surrogate unit of either half, or
        // by the end of the window. Otherwise the following unit is logged and the data is not
        // text. A pair is taken as content.
        if (enc != 0 && u >= 0xD800 && u <= 0xDFFF) {
            if (i + unit < n) {
                const uint32_t v = unit_at(buf + i + unit, enc);
                if (v < 0xD800 || v > 0xDFFF) {
                    TARN_LOG(5, "check_text_file(%d,%d) found: 0x%02X@%ld/%d\n", enc, sniffed, v, long(i + unit),
                             int(size));
                    return 0;
                }
                i += unit;
            }
            seen = line_has = true;
            continue;
        }
        // C0 controls other than tab, line feed, vertical tab, form feed and carriage return mean
        // not text. NUL passes.
        if ((u >= 0x01 && u <= 0x08) || (u >= 0x0E && u <= 0x1F)) {
            TARN_LOG(5, "check_text_file(%d,%d) found: 0x%02x@%ld/%d\n", enc, sniffed, u, long(i), int(size));
            return 0;
        }
        if (u == '\n' || u == '\r') {
            // CR LF counts as one line end, while LF CR counts as two. Line ends are still counted
            // once the delimiter check has failed.
            if (u == '\r' && i + unit < n && unit_at(buf + i + unit, enc) == '\n') i += unit;
            if (delimited) close_line();
            else ++*lines;
            line_has = false;
            continue;
        }
        line_has = true;
        if (u == '"') {
            quoted = !quoted;
        } else if (!quoted && (u == '\t' || u == ';' || u == ',')) {
            counts[u == '\t' ? 0 : u == ';' ? 1 : 2]++;
        }
        if (u == '<') {
            int id = match_tags(seen, buf, i, n, enc);
            // Bytes sniffed as UTF-16 are retried as UTF-16 from an even offset. In little-endian
            // the '<' sits at an even offset. In big-endian it sits at the odd second byte, so
            // "\0<" at offsets 0 and 1 is retried from 0.
            if (id == 0 && enc != sniffed) {
                if (enc == BT_ENC_BYTES && sniffed == BT_ENC_UTF16LE && i % 2 == 0)
                    id = match_tags(seen, buf, i, got & ~size_t(1), sniffed);
                else if (enc == BT_ENC_BYTES && sniffed == BT_ENC_UTF16BE && i % 2 == 1)
                    id = match_tags(seen, buf, i - 1, got & ~size_t(1), sniffed);
            }
            result |= id;
            // Only the first '<' that is directly followed by a letter or digit records a name. So
            // "< p>" records nothing and a later tag may still do so. Recording stops at '>', '/',
            // a space, a line end, kNameMax bytes or the window end.
            if (!have_name && i + 2 * unit <= n) {
                const uint8_t *p = buf + i + unit;
                if (is_alnum(unit_at(p, enc))) {
                    have_name = true;
                    for (size_t j = i + unit; j + unit <= n && name_len + unit <= kNameMax; j += unit) {
                        const uint32_t c = unit_at(buf + j, enc);
                        if (c == '>' || c == '/' || is_space(c) || is_eol(c)) break;
                        std::memcpy(name + name_len, buf + j, unit);
                        name_len += unit;
                    }
                }
            }
        } else if (!is_space(u)) {
            // '<' itself and spaces never set seen, and line ends reach here never.
            seen = true;
        }
    }

    if (!(result & kTagBits) && have_name) result |= closing_tag_rule(io, size, head, enc, name, name_len);
    if (!(result & kTagBits) && delimited && *lines > 0) {
        // When the window holds the whole file and the last line has no line end, that line is
        // checked too. The comma expression then takes back the line count close_line added. For
        // example, "a;b\nc;d" still counts 1 line and stays delimited.
        if (whole_file && line_has) close_line(), --*lines;
        if (delimited && (expected[0] || expected[1] || expected[2])) result |= DELIMITED;
    }
    // Every path that reaches here sets TEXT, so any nonzero result means text.
    result |= TEXT;
    TARN_LOG(5, "check_text_file(%d,%d) done: %d\n", enc, sniffed, result);
    return result;
}

} // namespace reference

namespace {

// Through ScannerTest, the tables are built once for the whole suite.
class TextProbe : public ScannerTest {};

// Text of the pieces the probe looks at, in encoding enc.
struct Corpus {
    // The fixed seed makes the corpus the same on every run. pick maps rng() into [0, n) by
    // modulo, so n must not be 0.
    explicit Corpus(uint32_t seed) : rng(seed) {}
    std::mt19937 rng;

    size_t pick(size_t n) { return size_t(rng() % n); }

    void ascii(std::string *out, const std::string &text, int enc) { *out += W(text, enc); }
    // Writes one unit in the byte order W uses: low byte first for encoding 1, high byte first for
    // 2, and only the low 8 bits for encoding 0.
    void unit(std::string *out, uint32_t u, int enc)
    {
        if (enc == 0) {
            out->push_back(char(u));
        } else if (enc == 1) {
            out->push_back(char(u & 0xFF));
            out->push_back(char(u >> 8));
        } else {
            out->push_back(char(u >> 8));
            out->push_back(char(u & 0xFF));
        }
    }

    // One document: mostly plain runs, with delimiters, quotes, line ends,
    // tags, spaces, and (now and then) what makes it no text.
    std::string document(int enc, size_t target, bool breakable)
    {
        static const char *const kTags[] = {"<html>", "<script>", "<?xml version=\"1.0\"?>", "<svg>",
                                            "<xsl:stylesheet>", "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0\">",
                                            "<HTA:APPLICATION>", "<note>", "</note>", "<a href=x>", "<1x>",
                                            "<html:x>", "<body", "<", "< p>", "<head>", "<p>", "<div>", "<b>"};
        static const char *const kLines[] = {"\n", "\r", "\r\n", "\n\r"};
        std::string out;
        // Choice 0 builds rows only. Choice 1 puts text or spaces and then a tag in front of the
        // mixed part. Choices 2 and 3 start the mixed part at once.
        switch (pick(4)) {
        case 0: {
            // Rows of one delimiter inside long plain runs, now and then one
            // row with a delimiter more.
            const char *delim = pick(3) == 0 ? "\t" : pick(2) ? ";" : ",";
            std::string row;
            for (size_t k = 0, n = 1 + pick(4); k < n; ++k)
                row += std::string(1 + pick(30), char('a' + pick(26))) + delim;
            row += "end";
            while (out.size() < target) {
                ascii(&out, row, enc);
                // About one row in 20 gets an extra trailing delimiter, which clears that
                // delimiter's expected count in the probe.
                if (pick(20) == 0) ascii(&out, delim, enc);
                ascii(&out, kLines[pick(3)], enc);
            }
            return broken(out, enc, breakable);
        }
        case 1:
            // Text, or only spaces, before the first tag.
            switch (pick(3)) {
            case 0: ascii(&out, std::string(pick(20), ' ') + "some words ", enc); break;
            case 1: ascii(&out, std::string(pick(200), ' '), enc); break;
            default: {
                // Half the time the letters after the tab end where a
                // 64-byte step ends.
                const size_t len = pick(2) ? 64 * (1 + pick(3)) : 1 + pick(200);
                ascii(&out, std::string(pick(20), ' ') + "\t" + std::string(len, 'w') + std::string(pick(3), ' '), enc);
                break;
            }
            }
            ascii(&out, kTags[pick(std::size(kTags))], enc);
            break;
        default: break;
        }
        // A rows document draws only choices 0 to 5, which are mostly delimited pieces and line
        // ends. The others draw 17 choices, where 15 and 16 fall to the default.
        const bool rows = pick(4) == 0;   // delimited pieces
        while (out.size() < target) {
            switch (pick(rows ? 6 : 17)) {
            case 0: ascii(&out, rows ? "a,b;c\td" : ",", enc); break;
            case 1: ascii(&out, rows ? "\"x,y\",1;2\t3" : ";", enc); break;
            case 2: ascii(&out, kLines[pick(4)], enc); break;
            case 3: ascii(&out, "\"", enc); break;
            case 4: ascii(&out, rows ? "\n" : "\t", enc); break;
            case 5: {
                std::string word;
                for (size_t k = 0, n = 1 + pick(40); k < n; ++k) word.push_back(char('a' + pick(26)));
                ascii(&out, word, enc);
                break;
            }
            case 6: ascii(&out, std::string(1 + pick(30), ' '), enc); break;
            case 7: ascii(&out, kTags[pick(std::size(kTags))], enc); break;
            case 8: ascii(&out, pick(2) ? "\f" : "\v", enc); break;
            case 9: unit(&out, 0, enc); break;   // NUL is no control character here
            case 10:
                // UTF-16 units here stay between 0x100 and 0xD7FF, below the surrogate range.
                if (enc == 0) out.push_back(char(0x80 + pick(0x80)));
                else unit(&out, 0x100 + uint32_t(pick(0xD700)), enc);
                break;
            case 11:
                // Encoding 0 adds nothing for this choice.
                if (enc != 0) {   // a surrogate pair
                    unit(&out, 0xD800 + uint32_t(pick(0x400)), enc);
                    unit(&out, 0xDC00 + uint32_t(pick(0x400)), enc);
                }
                break;
            case 12: ascii(&out, "0123456789", enc); break;
            case 14: {
                // A long run the 64-byte step passes over, now and then with
                // a byte just above or at the stops' bound, or a tag.
                std::string run;
                // r of 3 or more yields characters from 'A' through 'z', including the punctuation
                // between the two cases.
                for (size_t k = 0, n = 1 + pick(300); k < n; ++k) {
                    const size_t r = pick(80);
                    if (r == 3) run += pick(2) ? "<html>" : "<svg>";
                    else run.push_back(r == 0 ? '=' : r == 1 ? ' ' : r == 2 ? char(0x80 + pick(0x80))
                                                                     : char('A' + pick(58)));
                }
                ascii(&out, run, enc);
                break;
            }
            case 13: ascii(&out, ">", enc); break;
            default: ascii(&out, "plain words ", enc); break;
            }
        }
        return broken(out, enc, breakable);
    }

    // One breakable document in six gets one non-text piece at a unit-aligned offset anywhere, so
    // it often lands past the 4096-byte window. In UTF-16 half of these are a surrogate unit from
    // the whole surrogate range, sometimes followed by "x".
    std::string broken(std::string out, int enc, bool breakable)
    {
        if (breakable && pick(6) == 0) {
            // Something that is no text, somewhere (often past the window).
            const size_t unit_len = enc ? 2 : 1;
            size_t at = pick(out.size() / unit_len + 1) * unit_len;
            std::string bad;
            if (enc != 0 && pick(2)) {
                unit(&bad, 0xD800 + uint32_t(pick(0x800)), enc);   // a lone surrogate
                if (pick(2)) ascii(&bad, "x", enc);
            } else {
                static const uint8_t kControls[] = {0x01, 0x07, 0x08, 0x0E, 0x1A, 0x1F};
                unit(&bad, kControls[pick(std::size(kControls))], enc);
            }
            out.insert(std::min(at, out.size()), bad);
        }
        return out;
    }
};

struct Outcome {
    int result = 0, lines = 0;
    std::vector<std::string> log;
    // Log lines are compared in order, so both probes must log the same messages in the same
    // sequence.
    bool operator==(const Outcome &o) const { return result == o.result && lines == o.lines && log == o.log; }
};

// A template parameter lets the reference function and check_text_file be passed alike. Each call
// gets a fresh memory plug-in, so no read position carries over between probes.
template <class Probe>
Outcome run(Probe probe, const std::string &bytes, uint32_t head, int enc, int sniffed, uint32_t max_read)
{
    tarn_test::LogCapture log;
    MemIo io = mem(bytes, max_read);
    Outcome o;
    o.result = probe(io.get(), head, enc, sniffed, &o.lines);
    // The message, without the source place that follows it.
    for (std::string line : log.Lines()) o.log.push_back(line.substr(0, line.find("\n | ")));
    return o;
}

TEST_F(TextProbe, GivesWhatTheUnitByUnitProbeGave)
{
    // UTF-16 documents take only the first two bytes of their row, because head is 2 for them.
    static const uint8_t kMarks[3][3] = {{0xEF, 0xBB, 0xBF}, {0xFF, 0xFE, 0}, {0xFE, 0xFF, 0}};
    Corpus corpus(4711);
    size_t compared = 0, text = 0, delimited = 0, tagged = 0;
    for (int enc = 0; enc < 3; ++enc) {
        for (int doc = 0; doc < 400; ++doc) {
            // Short documents, documents around the 4096-byte window, long ones.
            static const size_t kSizes[] = {0, 1, 3, 17, 64, 200, 1000, 4000, 4090, 4096, 4100, 4200, 6000, 9000};
            const size_t target = kSizes[corpus.pick(std::size(kSizes))];
            std::string bytes = corpus.document(enc, target, true);
            // One UTF-16 document in five gets an odd length, whose last byte the probe drops.
            if (enc != 0 && corpus.pick(5) == 0) bytes.push_back('x');   // an odd length
            uint32_t head = 0;
            if (corpus.pick(3) == 0) {
                // head is set to the mark's length, so both probes start reading after it.
                head = enc == 0 ? 3 : 2;
                bytes.insert(0, reinterpret_cast<const char *>(kMarks[enc]), head);
            }
            // Read as the sniffed encoding says, or bytes sniffed as UTF-16.
            const int sniffed = enc != 0 ? enc : int(corpus.pick(3));
            for (uint32_t max_read : {1u, 7u, 4096u}) {
                const Outcome want = run(reference::check_text_file, bytes, head, enc, sniffed, max_read);
                const Outcome got = run(check_text_file, bytes, head, enc, sniffed, max_read);
                // ASSERT stops at the first difference. The seeded corpus lets the reported
                // encoding, document and read unit be reproduced.
                ASSERT_EQ(got.result, want.result) << "enc " << enc << " doc " << doc << " read " << max_read;
                ASSERT_EQ(got.lines, want.lines) << "enc " << enc << " doc " << doc << " read " << max_read;
                ASSERT_EQ(got.log, want.log) << "enc " << enc << " doc " << doc << " read " << max_read;
                ++compared;
                text += want.result != 0;
                delimited += (want.result & 128) != 0;
                // Any bit other than TEXT and DELIMITED counts as a tag result.
                tagged += (want.result & ~(1 | 128)) != 0;
            }
        }
    }
    // The corpus reaches every outcome.
    EXPECT_EQ(compared, 3u * 400 * 3);
    // More than half, but not all, of the outcomes are text, so both accepted and rejected
    // documents are compared.
    EXPECT_GT(text, compared / 2);
    EXPECT_LT(text, compared);
    EXPECT_GT(delimited, 0u);
    EXPECT_GT(tagged, 0u);
}

} // namespace
