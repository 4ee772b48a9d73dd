// Markup scan speed and memory: sapscan_scan_text in MB/s over a generated
// benign corpus of pages without active content (quoted attributes, comments,
// styles), beside gumbo_parse over the same bytes when libgumbo is there; and
// over adversarial files of 1, 2 and 4 MB (unclosed comments and quotes,
// conditional comments, NULs inside tags, nested data: URIs), whose side
// streams re-read the rest of the file. "peak_kb" is the largest sum of the
// scan's context buffers seen after any step of the top-level machine.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "sapscan_bench_tables.h"
#include "sapscan_scan.h"
#include "tarn_log.h"
#include "zenta_testio.h"

#ifdef SAPSCAN_BENCH_GUMBO
#include <gumbo.h>
#endif

namespace {

using sapscan_bench::ensure_tables;

// Adds up the bytes held by a context: its size and capture_len plus the struct itself. It
// recurses into the child chain and into each stream's context, and a null pointer returns 0,
// which ends the recursion.
size_t tree_bytes(const scan_ctx *c)
{
    if (!c) return 0;
    size_t n = c->size + c->capture_len + sizeof(scan_ctx) + tree_bytes(c->child);
    for (const scan_stream *s = c->streams; s; s = s->next) n += sizeof(scan_stream) + tree_bytes(s->ctx);
    return n;
}

// The largest tree_bytes seen so far. Each benchmark resets it before its measuring run.
size_t g_peak = 0;

// Runs one step of the top-level machine, then sums the whole tree from ctx->root. The sum is
// taken after every step, so the peak is the largest between steps.
int measured_step(scan_ctx *ctx, uint8_t *keep, uint8_t *cursor, int32_t avail, uint8_t **io, int user)
{
    int rc = scan_text_buf_for_active_content(ctx, keep, cursor, avail, io, user);
    const size_t n = tree_bytes(ctx->root);
    if (n > g_peak) g_peak = n;
    return rc;
}

// Opens with a doctype and head, adds random parts until the page reaches size, then closes body
// and html. The page therefore ends slightly larger than size.
std::string page(std::mt19937 &rng, size_t size)
{
    static const char *const kParts[] = {
        "<div class=\"row\" id=\"r1\" data-role='item' title=\"a &amp; b\"><span>Text of the row.</span></div>\n",
        "<!-- section separator, kept for the designers -->\n",
        "<p style=\"color: #333; margin: 0 4px\">Paragraph with <b>bold</b> and <i>italic</i> words.</p>\n",
        "<a href=\"https://example.com/path?q=1&amp;r=2\" rel=\"nofollow\">link</a>\n",
        "<img src=\"img/p.png\" alt=\"picture\" width=\"10\" height=\"10\">\n",
        "<style>.x { background: url(\"bg.png\") } /* comment */ .y { font: 12px/1.5 serif }</style>\n",
        "<table><tr><td align=\"left\">1</td><td align='right'>2</td></tr></table>\n",
        "<ul><li>one</li><li>two</li><li>three</li></ul>\n",
    };
    std::string s = "<!DOCTYPE html>\n<html><head><title>Page</title><meta charset=\"utf-8\"></head><body>\n";
    while (s.size() < size) s += kParts[rng() % 8];
    return s + "</body></html>\n";
}

const std::vector<std::string> &benign()
{
    static const std::vector<std::string> pages = [] {
        std::mt19937 rng(11);
        std::vector<std::string> out;
        // 64 pages with a fixed seed of 11. Each size is 8,192 + rng() % 16,384, which gives 8,192
        // to 24,575 bytes before the closing tags.
        for (int i = 0; i < 64; ++i) out.push_back(page(rng, 8192 + rng() % 16384));
        return out;
    }();
    return pages;
}

std::string adversarial(size_t size)
{
    static const char *const kParts[] = {
        "<!-- never closed <p>x</p>\n", "<a title=\"never closed <b>y</b>\n", "<!--[if IE]><p>c</p><![endif]-->\n",
        "<![if !IE]><i>r</i><![endif]>\n", "<a\0b=1 c\0=2>t</a>\n",
        "<a href=\"data:text/html,%3Ca href=%22data:text/html,%253Cb%253E%22%3E\">d</a>\n",
        "<noscript><p>n</p></noscript>\n", "<textarea><!-- </textarea> --></textarea>\n",
    };
    static const size_t kLens[] = {27, 34, 34, 30, 20, 75, 30, 43};
    std::mt19937 rng(13);
    std::string s;
    while (s.size() < size) {
        const size_t k = rng() % 8;
        // Appending with an explicit byte count keeps the NUL bytes inside a part, which a plain
        // C-string append would treat as the end.
        s.append(kParts[k], kLens[k]);
    }
    return s;
}

// The timed runs go through the entry; one more untimed run measures memory.
double scan_all(const std::vector<std::string> &files, int64_t *bytes, bool measure = false)
{
    double found = 0;
    for (const std::string &f : files) {
        // The memory plug-in is created and freed inside the loop, so its setup is part of each
        // timed run.
        XQIOPlugIn *io = zenta_testio_mem_new(f.data(), f.size());
        // The measuring path calls scan_file with measured_step as the step callback. The timed
        // path calls the public entry. A file counts as a detection when the call returns more
        // than 0.
        found += (measure ? scan_file(io, "bench.htm", 0, 0, measured_step)
                          : sapscan_scan_text(io, "bench.htm", 0, 0)) > 0;
        zenta_testio_mem_free(io);
        *bytes += int64_t(f.size());
    }
    return found;
}

void BM_markup_benign(benchmark::State &state)
{
    ensure_tables();
    g_peak = 0;
    int64_t bytes = 0;
    double found = 0;
    // found is overwritten on each iteration and ends up holding the last run's count.
    for (auto _ : state) found = scan_all(benign(), &bytes);
    state.SetBytesProcessed(bytes);
    // The extra run uses its own counter so the memory pass does not add to the bytes reported for
    // the timed runs.
    int64_t ignored = 0;
    scan_all(benign(), &ignored, true);
    state.counters["peak_kb"] = double(g_peak) / 1024;
    state.counters["detections"] = found;
}
BENCHMARK(BM_markup_benign)->Unit(benchmark::kMillisecond);

#ifdef SAPSCAN_BENCH_GUMBO
void BM_gumbo_benign(benchmark::State &state)
{
    int64_t bytes = 0;
    for (auto _ : state)
        for (const std::string &f : benign()) {
            // Parsing and freeing the tree are both timed, to match the scanner runs, which also
            // create and free their plug-in.
            GumboOutput *out = gumbo_parse_with_options(&kGumboDefaultOptions, f.data(), f.size());
            benchmark::DoNotOptimize(out);
            gumbo_destroy_output(&kGumboDefaultOptions, out);
            bytes += int64_t(f.size());
        }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_gumbo_benign)->Unit(benchmark::kMillisecond);
#endif

void BM_markup_adversarial(benchmark::State &state)
{
    ensure_tables();
    // range(0) is a count of MiB; for example, Arg(2) gives 2 << 20 = 2,097,152 bytes as the
    // target size.
    const std::vector<std::string> files = {adversarial(size_t(state.range(0)) << 20)};
    g_peak = 0;
    int64_t bytes = 0;
    double found = 0;
    for (auto _ : state) found = scan_all(files, &bytes);
    state.SetBytesProcessed(bytes);
    int64_t ignored = 0;
    scan_all(files, &ignored, true);
    state.counters["peak_kb"] = double(g_peak) / 1024;
    state.counters["detections"] = found;
}
BENCHMARK(BM_markup_adversarial)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
