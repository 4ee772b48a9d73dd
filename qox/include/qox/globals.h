// Process-wide switches and tables of the compiler program.
#pragma once

#include <cstdio>

extern "C" {
// Diagnostics switch: error and note lines, automaton summaries and the
// writer's "hash:" line are printed only while it is non-zero (default 1).
extern int qoc_stdout;
// Statistics file ("-s"); null when statistics are off.
extern FILE* qoc_statsfp;
// Byte case maps: ASCII letters folded, every other byte unchanged.
extern unsigned char trlower[256];
extern unsigned char trupper[256];
// Reader tracing (0 = silent).
extern int qox_debug;
// Builds trlower and trupper (the program does this first thing; the library
// also builds them on load so that tests and tools need not call it).
void qoc_build_case_tables(void);
}
