// Growable arrays and string pools of the compiled configuration model.
#include "qox/model.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// A size of zero is requested as 1 byte, so a null result always means failure. Failure ends the
// process, so callers never receive null.
extern "C" void* xrealloc(void* ptr, size_t size) {
    void* p = std::realloc(ptr, size ? size : 1);
    if (!p) {
        std::fputs("memory allocation failur\n", stderr);
        std::exit(1);
    }
    return p;
}

// Returns 1 if the bit was already set before this call and 0 otherwise.
extern "C" int wq_bitarray_set_bit(uint32_t* set, uint32_t bit) {
    const uint32_t m = qox::bit_mask(bit);
    uint32_t& w = set[qox::bit_word(bit)];
    const int was = (w & m) != 0;
    w |= m;
    return was;
}

// When fewer than 8 free slots remain, capacity grows by half plus 8 (from 0 it becomes 8). The
// function then returns a new value-initialised element. The reserve can move the elements, so
// references taken earlier may no longer be valid.
qox_instr& growops(std::vector<qox_instr>& ops) {
    if (ops.capacity() - ops.size() < 8) {
        const size_t cap = ops.capacity();
        ops.reserve(cap == 0 ? 8 : cap + cap / 2 + 8);
    }
    return ops.emplace_back();
}

// Returns the offset where the copied bytes start; no terminator is added. addstr_nt below copies
// strlen + 1 bytes, so its strings end with a NUL.
uint32_t addstrn(std::vector<uint8_t>& pool, const void* bytes, size_t n) {
    const uint32_t off = uint32_t(pool.size());
    const auto* b = static_cast<const uint8_t*>(bytes);
    pool.insert(pool.end(), b, b + n);
    return off;
}

uint32_t addstr_nt(std::vector<uint8_t>& pool, const char* text) {
    return addstrn(pool, text, std::strlen(text) + 1);
}

uint32_t addstr_nt(qox_program& prog, const char* text) { return addstr_nt(prog.strpool, text); }

uint32_t addpktstrn(qox_rule_set& rules, const void* bytes, size_t n) { return addstrn(rules.strpool, bytes, n); }

qox_contype& add_ctype(std::vector<qox_contype>& types, const qox_contype& rec) {
    types.reserve(types.size() + 1);
    types.push_back(rec);
    return types.back();
}

void qox_init_pool(std::vector<uint8_t>& pool) {
    pool.clear();
    pool.push_back(28);
}

void qox_free_config(qox_config_header& h) {
    // Swapping with empty vectors releases their capacity, which clear would keep.
    std::vector<qox_microtable>().swap(h.inbound);
    std::vector<qox_microtable>().swap(h.outbound);
    std::vector<qox_log_policy>().swap(h.log_policies);
    h.rules.reset();
    h.program.reset();
}
