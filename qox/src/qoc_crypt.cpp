// Policy encipherment on OpenSSL (the command-line tool of OpenSSL writes an
// 8-byte salt, which the compiler does not read, so it cannot make the input).
#include "qox/qoc_crypt.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "qox/qoc_compile.h"

namespace qox {

// Derives 48 bytes with PBKDF2-HMAC-SHA512 over the passphrase and the 16-byte salt: the first 32
// are the AES-256 key and the last 16 the CBC IV. The output is the 8-byte Salted__ tag, the salt,
// then the ciphertext.
std::vector<uint8_t> encrypt_policy(const std::string& plain, const uint8_t salt[16]) {
    unsigned char kiv[48];
    if (!PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(qoc_passphrase), sizeof qoc_passphrase, salt, 16,
                           QOC_PBKDF2_ITERATIONS, EVP_sha512(), sizeof kiv, kiv))
        throw std::runtime_error("pbkdf2");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || !EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, kiv, kiv + 32))
        throw std::runtime_error("cipher");
    // Sized for the 24-byte header, the text and room for padding, which adds 1 to 16 bytes. For
    // example, 20 bytes of text pad to 32, so the result is resized to 56.
    std::vector<uint8_t> out(24 + plain.size() + 32);
    std::copy_n("Salted__", 8, out.begin());
    std::copy_n(salt, 16, out.begin() + 8);
    int n = 0, m = 0;
    if (!EVP_EncryptUpdate(ctx.get(), out.data() + 24, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                           int(plain.size())) ||
        !EVP_EncryptFinal_ex(ctx.get(), out.data() + 24 + n, &m))
        throw std::runtime_error("encrypt");
    out.resize(size_t(24 + n + m));
    return out;
}

std::vector<uint8_t> encrypt_policy(const std::string& plain, unsigned seed) {
    uint8_t salt[16];
    // Salt byte i is (seed*31 + i*7) mod 256, so seed 1 gives 31, 38, 45 and so on.
    for (int i = 0; i < 16; ++i) salt[i] = uint8_t(seed * 31 + unsigned(i) * 7);
    return encrypt_policy(plain, salt);
}

}  // namespace qox
