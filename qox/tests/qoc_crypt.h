// Test-side encryption of policies in the form the compiler reads:
// "Salted__", 16 salt bytes, AES-256-CBC (PKCS#7) under PBKDF2-HMAC-SHA512.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qoctest {
// Encrypts plain text with the built-in passphrase and the given salt.
std::vector<uint8_t> encrypt_policy(const std::string& plain, const uint8_t salt[16]);
// The same with a fixed salt derived from seed.
std::vector<uint8_t> encrypt_policy(const std::string& plain, unsigned seed = 1);
}  // namespace qoctest
