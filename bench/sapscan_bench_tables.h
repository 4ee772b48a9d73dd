// Shared by the active-content scanner benchmarks: the scanner tables built
// once, with logging off.
#pragma once

#include "sapscan_scan.h"
#include "tarn_log.h"

namespace sapscan_bench {

struct Tables {
    Tables()
    {
        tarn_log_mask = 0;
        sapscan_scan_init();
    }
    ~Tables() { sapscan_scan_fini(); }
};

inline void ensure_tables() { static Tables tables; }

} // namespace sapscan_bench
