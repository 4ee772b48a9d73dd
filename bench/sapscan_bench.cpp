// Text toolkit speed on a generated mixed HTML/JavaScript corpus: pattern-set
// matching and the UTF-8 walker, beside memchr and GLib's g_utf8_validate on
// the same bytes.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstring>
#include <random>
#include <string>

#include "sapscan_scan.h"

namespace {

const std::string &corpus()
{
    // Built once on first use. Seeding mt19937 with 1 makes the text the same on every run. Pieces
    // are added until the size reaches 8,388,608 bytes (8 << 20), so the text can run over by at
    // most one piece.
    static const std::string text = [] {
        static const char *pieces[] = {
            "<html><head><title>Quarterly report</title>\n",
            "<meta charset=\"utf-8\"><style>body { margin: 0 }</style>\n",
            "<script type=\"text/javascript\">var total = 0; function add(x) { total += x; }</script>\n",
            "<p class=\"note\">Caf\xC3\xA9 cr\xC3\xA8me, na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC 42</p>\n",
            "<a href=\"https://example.invalid/x?y=1&amp;z=2\" onclick=\"go()\">link</a>\n",
            "<div id=\"main\"><img src=\"data:image/png;base64,iVBORw0KGgo=\"></div>\n",
            "<!-- a comment with <b>markup</b> inside -->\n",
            "for (var i = 0; i < items.length; i++) { render(items[i]); }\n",
            "<table><tr><td>\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E</td><td>\xF0\x9F\x98\x80</td></tr></table>\n",
            "document.getElementById('out').innerHTML = '<iframe src=\"about:blank\"></iframe>';\n",
        };
        std::mt19937 rng(1);
        std::string s;
        while (s.size() < (8u << 20)) s += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
        return s;
    }();
    return text;
}

// The scanner tables are initialised when the object is built and finished when it is destroyed at
// program exit.
struct Tables {
    Tables() { sapscan_scan_init(); }
    ~Tables() { sapscan_scan_fini(); }
};

void ensure_tables()
{
    // A function-local static, so initialisation happens only on the first call, from whichever
    // benchmark runs first.
    static Tables tables;
}

// Pattern-set matching where a markup scanner asks for it: at every '<'.
void BM_GstrsAtTags(benchmark::State &state)
{
    ensure_tables();
    const std::string &c = corpus();
    const bt_gstrs *set = &bt_gstrs_html_script_tags[0];
    size_t found = 0;
    for (auto _ : state) {
        const char *p = c.data(), *end = c.data() + c.size();
        // memchr jumps straight to each '<'. The match is given all the bytes that remain, and ++p
        // moves past this '<' so the next search does not find it again.
        while ((p = static_cast<const char *>(std::memchr(p, '<', size_t(end - p))))) {
            const bt_str *out = nullptr;
            // A hit counts only when the call returns 0 and also sets out to a string.
            if (bt_gstrs_match(set, p, size_t(end - p), 1, &out) == 0 && out) ++found;
            ++p;
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.size()));
}
BENCHMARK(BM_GstrsAtTags);

// The worst case: a set asked at every byte position.
void BM_GstrsEveryByte(benchmark::State &state)
{
    ensure_tables();
    const std::string &c = corpus();
    const bt_gstrs *set = &bt_gstrs_html_event_tags[0];
    size_t found = 0;
    for (auto _ : state) {
        // The call is made at every offset. For the 8 MiB corpus that is about 8.4 million calls
        // per iteration, each with the rest of the text as input.
        for (size_t i = 0; i < c.size(); ++i) {
            const bt_str *out = nullptr;
            if (bt_gstrs_match(set, c.data() + i, c.size() - i, 1, &out) == 0 && out) ++found;
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.size()));
}
BENCHMARK(BM_GstrsEveryByte);

void BM_StrSearch(benchmark::State &state)
{
    ensure_tables();
    const std::string &c = corpus();
    size_t found = 0;
    for (auto _ : state) {
        size_t pos = 0;
        while (pos < c.size()) {
            int matched = 0;
            // at is an offset from pos. When pos + at reaches the end there is no further hit.
            // Otherwise the search goes on one byte past the hit; for example, at = 10 from pos 0
            // resumes at 11.
            size_t at = bt_str_search(&bt_str_html_comment_end[0], c.data() + pos, c.size() - pos, 0, &matched);
            if (pos + at >= c.size()) break;
            found += size_t(matched);
            pos += at + 1;
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.size()));
}
BENCHMARK(BM_StrSearch);

void BM_Utf8Walk(benchmark::State &state)
{
    const std::string &c = corpus();
    uint64_t sum = 0;
    for (auto _ : state) {
        size_t i = 0;
        uint32_t cp;
        // Each call returns the number of bytes it consumed. The walk goes forward by that count
        // and stops when the call returns 0. Summing the code points keeps the decoding from being
        // optimised away.
        while (size_t n = bt_get_value(c.data() + i, c.size() - i, &cp, 0)) {
            sum += cp;
            i += n;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.size()));
}
BENCHMARK(BM_Utf8Walk);

void BM_Memchr(benchmark::State &state)
{
    const std::string &c = corpus();
    size_t found = 0;
    for (auto _ : state) {
        const char *p = c.data(), *end = c.data() + c.size();
        // This is the same '<' walk as BM_GstrsAtTags without the match, so the gap between the
        // two is the cost of matching.
        while ((p = static_cast<const char *>(std::memchr(p, '<', size_t(end - p))))) {
            ++found;
            ++p;
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.size()));
}
BENCHMARK(BM_Memchr);

void BM_GlibUtf8Validate(benchmark::State &state)
{
    const std::string &c = corpus();
    // The length is passed explicitly, so the whole buffer is checked rather than stopping at a
    // NUL byte.
    for (auto _ : state) benchmark::DoNotOptimize(g_utf8_validate(c.data(), gssize(c.size()), nullptr));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.size()));
}
BENCHMARK(BM_GlibUtf8Validate);

} // namespace

// Supplies main, which runs every benchmark registered in this file.
BENCHMARK_MAIN();
