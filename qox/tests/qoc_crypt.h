// The tests encipher policies with the compiler package's own encipherer.
#pragma once

#include "qox/qoc_crypt.h"

namespace qoctest {
inline std::vector<uint8_t> encrypt_policy(const std::string& plain, unsigned seed = 1) {
    return qox::encrypt_policy(plain, seed);
}
inline std::vector<uint8_t> encrypt_policy(const std::string& plain, const uint8_t salt[16]) {
    return qox::encrypt_policy(plain, salt);
}
}  // namespace qoctest
