// Scan-cache policy patterns and the file-name matcher. The input is split
// at the first two NUL bytes into includes, excludes and a file name.
#include <cstdint>
#include <string>

#include "scancache/policy.h"
#include "tarn_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tarn_log_mask = 0;
    std::string parts[3];
    int k = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && k < 2) {
            ++k;
            continue;
        }
        parts[k].push_back(static_cast<char>(data[i]));
    }
    scancache_policy_set(1, 2, 60, 0, parts[0].c_str(), parts[1].c_str());
    scancache_policy_s *p = scancache_policy_get(1, 2);
    if (p) {
        scancache_policy_match(p, parts[2].c_str());
        scancache_policy_match(p, parts[0].c_str());
        scancache_policy_put(p);
    }
    return 0;
}
