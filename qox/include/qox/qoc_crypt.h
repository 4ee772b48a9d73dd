// Enciphering a policy in the form the compiler reads: "Salted__", 16 salt
// bytes, then AES-256-CBC (PKCS#7) under a key and IV derived with
// PBKDF2-HMAC-SHA512 from the compiler's built-in passphrase and that salt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qox {
// Enciphers plain text with the given salt.
std::vector<uint8_t> encrypt_policy(const std::string& plain, const uint8_t salt[16]);
// The same with a fixed salt derived from seed: the same input and seed give
// the same bytes, which tests and reproducible builds of a policy want.
std::vector<uint8_t> encrypt_policy(const std::string& plain, unsigned seed);
}  // namespace qox
