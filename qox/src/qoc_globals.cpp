// Process-wide switches and the byte case maps.
#include "qox/globals.h"

extern "C" {
int qoc_stdout = 1;
FILE* qoc_statsfp = nullptr;
unsigned char trlower[256];
unsigned char trupper[256];
int qox_debug = 0;

void qoc_build_case_tables(void) {
    for (int b = 0; b < 256; ++b) {
        trlower[b] = (b >= 'A' && b <= 'Z') ? (unsigned char)(b + 32) : (unsigned char)b;
        trupper[b] = (b >= 'a' && b <= 'z') ? (unsigned char)(b - 32) : (unsigned char)b;
    }
}
}

namespace {
// Built at load time as well, so every user of the library sees valid maps.
struct case_tables_init {
    case_tables_init() { qoc_build_case_tables(); }
} init_case_tables;
}  // namespace
