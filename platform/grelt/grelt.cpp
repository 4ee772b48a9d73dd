// Wildcard matching over case-folded UTF-8 with GLib pattern specs. Compiled
// specs are kept per thread: exclusion lists try the same few patterns
// against every scanned path.
#include "grelt.h"

#include <glib.h>

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

// Lower-cases text into out; false for invalid UTF-8.
bool fold(const char *text, std::string &out)
{
    size_t len = strlen(text);
    bool ascii = true;
    for (size_t i = 0; i < len; ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        out.resize(len);
        for (size_t i = 0; i < len; ++i)
            out[i] = g_ascii_tolower(text[i]);
        return true;
    }
    if (!g_utf8_validate(text, static_cast<gssize>(len), nullptr))
        return false;
    gchar *lower = g_utf8_casefold(text, static_cast<gssize>(len));
    if (!lower)
        return false;
    out.assign(lower);
    g_free(lower);
    return true;
}

struct SpecFree {
    void operator()(GPatternSpec *p) const { g_pattern_spec_free(p); }
};
using Spec = std::unique_ptr<GPatternSpec, SpecFree>;

// Per-thread cache of compiled patterns, keyed by the pattern's address and
// checked against its text (a freed list may leave the address to another
// pattern). Bounded: emptied when it grows past kMaxSpecs.
constexpr size_t kMaxSpecs = 4096;

struct Compiled {
    std::string pattern;
    Spec spec;
};

struct Cache {
    std::unordered_map<const char *, Compiled> specs;
    std::string folded_pattern;
    // The last text, folded and reversed: a list of patterns is tried
    // against one text in a row, so each text is prepared once.
    std::string raw_text, folded_text, reversed_text;
    bool text_ok = false;
};

GPatternSpec *spec_for(Cache &c, const char *pattern)
{
    auto it = c.specs.find(pattern);
    if (it != c.specs.end() && it->second.pattern == pattern)
        return it->second.spec.get();
    if (!fold(pattern, c.folded_pattern))
        return nullptr;
    if (c.specs.size() >= kMaxSpecs)
        c.specs.clear();
    GPatternSpec *spec = g_pattern_spec_new(c.folded_pattern.c_str());
    if (!spec)
        return nullptr;
    c.specs[pattern] = Compiled{pattern, Spec(spec)};
    return spec;
}

bool prepare_text(Cache &c, const char *text)
{
    if (c.raw_text == text)
        return c.text_ok;
    c.raw_text = text;
    c.text_ok = fold(text, c.folded_text);
    if (!c.text_ok)
        return false;
    bool ascii = true;
    for (unsigned char ch : c.folded_text)
        if (ch >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        c.reversed_text.assign(c.folded_text.rbegin(), c.folded_text.rend());
    } else {
        gchar *r = g_utf8_strreverse(c.folded_text.c_str(), gssize(c.folded_text.size()));
        c.reversed_text.assign(r);
        g_free(r);
    }
    return true;
}

} // namespace

extern "C" int match_wildcard_utf8(const char *pattern, const char *text)
{
    if (!pattern || !text)
        return 0;
    thread_local Cache cache;
    GPatternSpec *spec = spec_for(cache, pattern);
    if (!spec || !prepare_text(cache, text))
        return 0;
    return g_pattern_spec_match(spec, cache.folded_text.size(), cache.folded_text.c_str(),
                                cache.reversed_text.c_str())
               ? 1
               : 0;
}
