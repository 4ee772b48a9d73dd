// Bit-parallel regular expressions: each byte or class occupies one bit
// position; optional runs are closed with one subtraction per byte.
#include <cstring>

#include "qox/bpstring.h"

namespace {

using namespace qox::bpreg;

bool is_alpha(int b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }
bool is_digit(int b) { return b >= '0' && b <= '9'; }

// Tests byte b against a lowercase class letter. 'p' is printable ASCII from 33 to 126 that is
// neither a letter nor a digit, '.' is every byte, and an unknown letter matches nothing.
bool in_class(int lower, int b) {
    switch (lower) {
    case 'a': return is_alpha(b);
    case 'w': return is_alpha(b) || is_digit(b);
    case 'd': return is_digit(b);
    case 's': return b == ' ' || b == '\t' || b == '\n' || b == '\r';
    case 'p': return b >= 33 && b <= 126 && !is_alpha(b) && !is_digit(b);
    case '.': return true;
    default: return false;  // 'c': no bytes
    }
}

// An uppercase class letter stands for the complement of its lowercase class, so '\C' covers all
// 256 bytes.
bool is_class_letter(char c) {
    switch (c) {
    case 'a': case 'd': case 'w': case 's': case 'p': case 'c': case '.':
    case 'A': case 'D': case 'W': case 'S': case 'P': case 'C':
        return true;
    default:
        return false;
    }
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A byte escape after the backslash at text[i]: the byte and the escape's
// length, or -1.
int byte_escape(const char* text, int len, int i, int* consumed) {
    // *consumed is written before the escape is checked; callers use it only when a byte comes
    // back.
    if (i + 1 >= len) return -1;
    const char e = text[i + 1];
    *consumed = 2;
    switch (e) {
    case '"': case '\\': case '|': case '?': case '*': case '+': case '[': case '^': case '-': case ']':
        return (unsigned char)e;
    case 'n': return '\n';
    case 'r': return '\r';
    case 'x': {
        // "\x41" gives 65 and consumes four characters; a single hex digit fails.
        if (i + 3 >= len) return -1;
        const int hi = hexval(text[i + 2]), lo = hexval(text[i + 3]);
        if (hi < 0 || lo < 0) return -1;
        *consumed = 4;
        return hi * 16 + lo;
    }
    default:
        return -1;
    }
}

}  // namespace

// Uppercase flips the test, so '\D' marks the 246 non-digit bytes. With set given, bytes are only
// flagged there, so the caller can apply bracket negation afterwards. Without it, bit pos is set
// in each byte's table word.
extern "C" void fillspecial(qox_regex* rec, int pos, int c, unsigned char* set) {
    const bool upper = c >= 'A' && c <= 'Z';
    const int lower = upper ? c + 32 : c;
    for (int b = 0; b < 256; ++b) {
        if (in_class(lower, b) == upper) continue;
        if (set)
            set[b] = 1;
        else
            rec->w[table + b] |= 1u << pos;
    }
}

// Each literal byte, escape, class or bracket takes the next bit position, and each byte's table
// word holds the positions that byte can match. Returns 0, or -1 on bad syntax or too many
// positions. An unclosed bracket at position k returns ~k, e.g. -3 for k=2.
extern "C" int bpreg_compile(const char* text, int len, qox_regex* rec) {
    *rec = qox_regex{};
    if (!text || len <= 0) return -1;
    uint32_t* w = rec->w;
    int pos = -1;
    bool last_quant = false, pending_initial = false, anchored_expr = false;
    int i = 0;
    if (text[0] == '^') {
        anchored_expr = true;
        i = 1;
    }
    // After a '|' the new position is also marked initial, so a match can begin at the first
    // position of each alternative.
    auto next_pos = [&]() {
        if (++pos >= max_positions) return -1;
        if (pending_initial) {
            w[initial] |= 1u << pos;
            pending_initial = false;
        }
        return pos;
    };
    while (i < len) {
        const char c = text[i];
        if (c == '[') {
            ++i;
            bool neg = false;
            if (i < len && text[i] == '^') {
                neg = true;
                ++i;
            }
            const int k = next_pos();
            if (k < 0) return -1;
            // Negation is applied once at the end, so "[^\d ]" excludes digits and space alike.
            unsigned char set[256] = {};
            bool closed = false;
            while (i < len) {
                if (text[i] == ']') {
                    closed = true;
                    ++i;
                    break;
                }
                int lo;
                if (text[i] == '\\') {
                    if (i + 1 < len && is_class_letter(text[i + 1])) {
                        fillspecial(rec, k, text[i + 1], set);
                        i += 2;
                        continue;
                    }
                    int used = 0;
                    lo = byte_escape(text, len, i, &used);
                    if (lo < 0) return -1;
                    i += used;
                } else {
                    lo = (unsigned char)text[i++];
                }
                int hi = lo;
                // "[a-z]" gives 97 to 122. A '-' just before ']' is read as a literal byte on the
                // next pass, and a reversed range adds nothing.
                if (i + 1 < len && text[i] == '-' && text[i + 1] != ']') {
                    ++i;
                    if (text[i] == '\\') {
                        int used = 0;
                        hi = byte_escape(text, len, i, &used);
                        if (hi < 0) return -1;
                        i += used;
                    } else {
                        hi = (unsigned char)text[i++];
                    }
                }
                for (int b = lo; b <= hi; ++b) set[b] = 1;
            }
            if (!closed) return ~k;
            for (int b = 0; b < 256; ++b)
                if (bool(set[b]) != neg) w[table + b] |= 1u << k;
            last_quant = false;
            continue;
        }
        // '?' makes the last position optional, '+' repeatable and '*' both; "a**" or a leading
        // quantifier fails.
        if (c == '?' || c == '*' || c == '+') {
            if (pos < 0 || last_quant) return -1;
            const uint32_t bit = 1u << pos;
            if (c != '+') w[optional] |= bit;
            if (c != '?') w[repeat] |= bit;
            last_quant = true;
            ++i;
            continue;
        }
        // "ab|cd" gives positions 0 to 3, with accepting bits 1 and 3 and initial bits 0 and 2.
        if (c == '|') {
            if (pos < 0 || last_quant || anchored_expr) return -1;
            w[accepting] |= 1u << pos;
            pending_initial = true;
            ++i;
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= len) return -1;
            const char e = text[i + 1];
            if (is_class_letter(e)) {
                const int k = next_pos();
                if (k < 0) return -1;
                fillspecial(rec, k, e, nullptr);
                i += 2;
            } else {
                int used = 0;
                const int b = byte_escape(text, len, i, &used);
                if (b < 0) return -1;
                const int k = next_pos();
                if (k < 0) return -1;
                w[table + b] |= 1u << k;
                i += used;
            }
            last_quant = false;
            continue;
        }
        const int k = next_pos();
        if (k < 0) return -1;
        w[table + (unsigned char)c] |= 1u << k;
        last_quant = false;
        ++i;
    }
    // A pattern ending in a quantifier, such as "ab*", is refused.
    if (last_quant || pos < 0) return -1;
    w[accepting] |= 1u << pos;
    w[initial] |= 1u;
    // Anchored: an optional first position has no position before it to
    // open its run, and a run opened at the wrapped bit 31 would keep it
    // active at every byte. Its optionality is left to the initial mask below.
    const uint32_t optional_positions = w[optional];
    if (anchored_expr) w[optional] &= ~1u;
    // run_start gets the position just before each run of optional positions, and run_end gets the
    // run's last one. For "ab?c?d", k=1 sets run_start bit 0 and run_end bit 1, then k=2 moves the
    // end to bit 2.
    for (int k = 0; k <= pos; ++k) {
        const uint32_t bit = 1u << k;
        if (!(w[optional] & bit)) continue;
        const uint32_t prev = 1u << ((k - 1) & 31);
        if (k > 0 && (w[run_end] & prev)) {
            w[run_end] = (w[run_end] & ~prev) | bit;
        } else {
            w[run_start] |= prev;
            w[run_end] |= bit;
        }
    }
    // A run of optional positions at the start of an alternative may be
    // skipped right at the start of the data too: the position after the run
    // can start a match as well (the closure above only acts after a byte).
    for (int k = 0; k <= pos; ++k) {
        if (!(w[initial] & (1u << k))) continue;
        // "a?b?c" ends with initial bits 0, 1 and 2.
        for (int j = k; j < pos && (optional_positions & (1u << j)); ++j) w[initial] |= 1u << (j + 1);
    }
    if (anchored_expr) w[flags] |= anchored;
    return 0;
}

// *state carries the active positions between calls, so data may arrive in pieces; a new scan
// starts from 0. Returns the byte index where an accepting position became active, or where an
// anchored expression died; otherwise returns -1.
extern "C" int bpreg_scan(const qox_regex* rec, uint32_t* state, const unsigned char* data, int count) {
    const uint32_t* w = rec->w;
    const bool anch = (w[flags] & anchored) != 0;
    const uint32_t opt = w[optional], rs = w[run_start], re = w[run_end], rep = w[repeat], init = w[initial],
                   acc = w[accepting];
    uint32_t h = *state;
    for (int i = 0; i < count; ++i) {
        // An anchored expression may start only at the first byte.
        const uint32_t start = (!anch || h == 0) ? init : 0;
        const uint32_t l = w[table + data[i]] & (start | (rep & h) | (h << 1));
        const uint32_t e = re | l;
        // Subtracting run_start borrows up to the first set bit of e, and the XOR clears exactly
        // the borrowed bits. An optional position therefore turns on only once its run's preceding
        // position, or an earlier position of the run, is active. For "ab?c?d" after 'a': e=0b101,
        // e-rs=0b100, so h=0b111.
        h = l | (opt & (~e ^ (e - rs)));
        // The state, 0 here, tells this stop apart from a match.
        if (anch && h == 0) {
            *state = 0;
            return i;
        }
        if (h & acc) {
            *state = h;
            return i;
        }
    }
    *state = h;
    return -1;
}
