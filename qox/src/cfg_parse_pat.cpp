// Pattern syntax: a pattern is one or more segments, each an optional run of
// character classes followed by fixed bytes; further segments become chained
// rules, classes at the very end fold into the last segment.
#include <string>

#include "qox/cfg_parse.h"

namespace {

// Class byte of an escape letter, or -1 when the letter names no class.
int class_code(char c) {
    // The returned number is stored as a class byte in the pattern's string. A letter that maps to
    // -1 is not a class, so the caller goes on to read it as an ordinary escape.
    switch (c) {
    case 'a': return 1;
    case 'd': return 2;
    case 'w': return 3;
    case 's': return 4;
    case 'p': return 8;
    case 'c': return 16;
    case 'A': return 254;
    case 'D': return 253;
    case 'W': return 252;
    case 'S': return 251;
    case 'P': return 247;
    case 'C': return 239;
    case '.': return 255;
    default: return -1;
    }
}

// Returns 0 to 15 for one hex digit, or -1, which the \x branch rejects.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Shifting a 32-bit value by 32 or more is undefined in C++, so both helpers catch that case. For
// example ones(3) is 7 and ones(32) is all ones.
uint32_t shl(uint32_t v, int n) { return n >= 32 ? 0u : v << n; }
uint32_t ones(int n) { return n >= 32 ? ~0u : (1u << n) - 1; }

// kOffsetConstraint and kChained are bits in a rule's flags. kMaxExtended caps p->filter_ext.
constexpr uint32_t kOffsetConstraint = 1u << 23;
constexpr uint32_t kChained = 1u << 15;
constexpr int kMaxExtended = 15;

}  // namespace

// Fills the last rule of rules[tag], which the caller must already have pushed, from one segment.
// A class run that follows is handled by recursion on a copied rule. startpos is the byte position
// where this segment begins, and cont is nonzero for a continuation. Returns the end position, or
// -1 after errf.
int parsepat(qoc_pinfo* p, int tag, const char* text, int len, int startpos, int cont) {
    if (tag < 0 || tag >= qox::QOX_MAX_TAGS || p->rules[tag].empty() || !text || len < 0) {
        errf(p, "parse error in pattern");
        return -1;
    }
    auto& list = p->rules[tag];
    const size_t me = list.size() - 1;
    const char* s = text;
    const char* end = text + len;
    std::string bytes;
    int lead = 0;

    // 1. Leading classes.
    while (s < end && *s == '\\') {
        if (s + 1 >= end) {
            errf(p, "trailing \\ on pattern");
            return -1;
        }
        const int code = class_code(s[1]);
        // A non-class escape ends the leading run. Step 3 then reads it again, starting at the
        // same backslash.
        if (code < 0) break;
        bytes.push_back(char(code));
        ++lead;
        s += 2;
    }

    // 2. Nothing but classes.
    if (s >= end) {
        // Folding needs an earlier segment in the same chain, so a top-level call or me == 0 is
        // refused. lead == 0 here means the text was empty.
        if (!cont || lead == 0 || me == 0) {
            errf(p, "invalid pattern: has only char class content and no fixed string part");
            return -1;
        }
        // Fold the classes into the previous segment: its bytes end right
        // where this segment's would start.
        qox_pattern_rule& prev = list[me - 1];
        // len and endpos are single bytes, so neither sum may pass 255.
        if (prev.len + lead > 255 || prev.endpos + lead > 255) {
            errf(p, "pattern too long");
            return -1;
        }
        // Each fold takes the next counter number for this tag.
        const int no = p->ncounters[tag] + 1;
        if (no > qox::QOX_MAX_COUNTERS_PER_TAG) {
            errf(p, "too many counters");
            return -1;
        }
        p->ncounters[tag] = no;
        p->filter_last_counter[tag] = no;
        // No other pool write happens between prev's own step 5 and this point. The class bytes
        // therefore land right after prev's bytes, and prev.pat_off still covers them once len
        // grows.
        addstrn(p->strpool, bytes.data(), bytes.size());
        prev.len = uint8_t(prev.len + lead);
        prev.endpos = uint8_t(prev.endpos + lead);
        prev.trail = uint8_t(prev.trail + lead);
        // Example with lead 2: mask_a 0b101 becomes 0b100 shifted to 0b10000, then OR 1 gives
        // 0b10001, so the end bit moves to the new end.
        prev.mask_a = shl(prev.mask_a & ~1u, lead) | 1u;
        // The lead low bits mark the folded class bytes. For example lead 2 gives mask_b << 2 |
        // 0b11.
        prev.mask_b = shl(prev.mask_b, lead) | ones(lead);
        prev.counter = uint16_t(no);
        // Drops the copy the caller pushed. The caller then finds no extra rule, takes the step-8
        // path and returns prev's new endpos.
        list.pop_back();
        return prev.endpos;
    }

    // 3. Fixed bytes up to the end or the next class.
    while (s < end) {
        const char c = *s;
        if (c == '\\') {
            if (s + 1 >= end) {
                errf(p, "missing escape char");
                return -1;
            }
            const char e = s[1];
            // A class escape ends the fixed bytes. The text from this backslash on becomes the
            // next segment.
            if (class_code(e) >= 0) break;
            switch (e) {
            case '\\':
            case '|':
                bytes.push_back(e);
                s += 2;
                break;
            case 'n':
                bytes.push_back('\n');
                s += 2;
                break;
            case 'r':
                bytes.push_back('\r');
                s += 2;
                break;
            case 'x': {
                // Two hex digits must follow \x, so "\x4" at the end fails.
                if (end - (s + 2) < 2) {
                    errf(p, "missing escaped hex byte");
                    return -1;
                }
                const int hi = hexval(s[2]), lo = hexval(s[3]);
                if (hi < 0 || lo < 0) {
                    errf(p, "invalid escaped hex byte");
                    return -1;
                }
                // For example "\x4f" gives 4 * 16 + 15 = 79.
                bytes.push_back(char(hi * 16 + lo));
                s += 4;
                break;
            }
            default:
                errf(p, "unrecognised escape sequence");
                return -1;
            }
        } else if (c == '|') {
            ++s;
            // -1 and -2 separate a malformed hexpipe from an unterminated one. Any other result is
            // accepted.
            const int rc = qoc_hexpipe(s, end, bytes);
            if (rc == -1) {
                errf(p, "parse error in hexpipe");
                return -1;
            }
            if (rc == -2) {
                errf(p, "unterminated hexpipe");
                return -1;
            }
        } else {
            bytes.push_back(c);
            ++s;
        }
    }

    // 4. A segment needs at least one fixed byte.
    if (int(bytes.size()) == lead) {
        errf(p, "parse error in pattern");
        return -1;
    }
    const int seglen = int(bytes.size());
    // The end position is a byte: a longer chain would wrap it (and, chained
    // without end, exhaust the stack).
    if (seglen > 255 || startpos + seglen > 255) {
        errf(p, "pattern too long");
        return -1;
    }

    // 5. The segment's fields.
    {
        qox_pattern_rule& r = list[me];
        r.pat_off = addstrn(p->strpool, bytes.data(), bytes.size());
        r.len = uint8_t(seglen);
        r.lead = uint8_t(lead);
        const bool offset = (r.flags & kOffsetConstraint) != 0;
        // A zero dmin or dmax stays zero. A nonzero one grows by the segment length, less one
        // under the offset flag: dmin 10, seglen 4 and the flag give 13.
        if (r.dmin) r.dmin = uint16_t(r.dmin + seglen - (offset ? 1 : 0));
        if (r.dmax) r.dmax = uint16_t(r.dmax + seglen - (offset ? 1 : 0));
        r.endpos = uint8_t(startpos + seglen);
        r.mask_a = shl(r.mask_a, seglen) | 1u;
        // The class bytes are the first lead bytes of the segment. Example: seglen 5 and lead 2
        // put 0b11 at bits 3 and 4.
        r.mask_b = shl(r.mask_b, seglen) | shl(ones(lead), seglen - lead);
    }
    const int my_end = startpos + seglen;
    if (s >= end) return my_end;

    // 6. A class follows: chain the rest as a further rule.
    if (!cont) {
        // Only the top-level call takes an extended slot. The counter is given back on every
        // failure or fold path below.
        if (++p->filter_ext > kMaxExtended) {
            errf(p, "too many extended patterns in filter(16)");
            --p->filter_ext;
            return -1;
        }
        list[me].ext = uint8_t(p->filter_ext);
    }
    // When fewer than 128 slots are free, capacity grows by half plus 128. For example capacity
    // 100 and size 90 reserve 278.
    if (list.capacity() - list.size() < 128) list.reserve(list.capacity() + list.capacity() / 2 + 128);
    // The copy inherits flags, dmin, dmax and the masks, which the recursive call shifts further.
    list.push_back(list[me]);
    // A continuation keeps counting from my_end. The first continuation of a top-level pattern
    // starts again at 0.
    const int rc = parsepat(p, tag, s, int(end - s), cont ? my_end : 0, 1);
    if (rc < 0) {
        // Removes every rule added past me, then undoes the ext slot if this call took it.
        list.resize(me + 1);
        if (!cont) {
            --p->filter_ext;
            list[me].ext = 0;
        }
        return -1;
    }
    // The list grew, so the rest became a real chained rule. A top-level head then gets endpos 0.
    if (list.size() > me + 1) {
        list[me].flags |= kChained;
        if (!cont) list[me].endpos = 0;
        return my_end;
    }
    // The rest folded into list[me] (step 2). Nothing is chained, so the slot is released and the
    // folded endpos returned.
    if (!cont) {
        --p->filter_ext;
        list[me].ext = 0;
    }
    return list[me].endpos;
}
