// Decrypting input chain: "Salted__", a 16-byte salt, then AES-256-CBC with
// key and IV derived by PBKDF2-HMAC-SHA512 from the built-in passphrase.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "qox/qoc_compile.h"

extern "C" {
// Cleared by the -r option in main. qoc_crypto_setup then returns the bare file BIO, so the input
// is read as plain text with no magic, salt or cipher.
int qoc_use_bio = 1;
int qoc_is_guest = 0;
}

// Handed to PBKDF2 as 32 raw bytes. The length comes from sizeof, not strlen, so every byte takes
// part in the derivation, including any zero byte.
const unsigned char qoc_passphrase[32] = {
    0x5e, 0x1a, 0x9c, 0x07, 0xd2, 0xb8, 0x4f, 0x36, 0xa0, 0xc3, 0xe7, 0x19, 0x5b, 0x2d, 0x8f, 0x60,
    0x4c, 0x7a, 0xe1, 0xb9, 0x30, 0x2f, 0x6d, 0x85, 0xe4, 0xa7, 0xc1, 0x09, 0x3b, 0xd6, 0xf2, 0x58,
};

// Returns a read chain of buffer over cipher over file, so reads from the result yield plaintext.
// BIO_NOCLOSE leaves the FILE with the caller: qoc_crypto_cleanup frees the chain, and main closes
// the file afterwards. On any failure, whatever was built is freed and nullptr is returned.
BIO* qoc_crypto_setup(FILE* in) {
    BIO* file = BIO_new_fp(in, BIO_NOCLOSE);
    if (!file) return nullptr;
    if (!qoc_use_bio) return file;

    unsigned char magic[8];
    unsigned char salt[QOC_SALT_LEN];
    // The 8-byte magic and the salt are read straight from the file BIO before the cipher is
    // pushed, so they are never decrypted. A short read of either one fails.
    if (BIO_read(file, magic, sizeof magic) != int(sizeof magic) || BIO_read(file, salt, sizeof salt) != int(sizeof salt)) {
        std::fputs("Error reading salt from encrypted input file", stderr);
        BIO_free(file);
        return nullptr;
    }
    if (std::memcmp(magic, "Salted__", 8) != 0) {
        std::fputs("Error reading salt from encrypted input file - invalid magic number", stderr);
        BIO_free(file);
        return nullptr;
    }
    const EVP_CIPHER* cipher = EVP_get_cipherbyname("aes-256-cbc");
    const EVP_MD* md = EVP_get_digestbyname("sha512");
    if (!cipher || !md) {
        std::fputs("ssl setup failed: md5 not found\n", stderr);
        BIO_free(file);
        return nullptr;
    }
    const int klen = EVP_CIPHER_get_key_length(cipher);
    const int ivlen = EVP_CIPHER_get_iv_length(cipher);
    // For AES-256-CBC, klen is 32 and ivlen is 16. One 48-byte PBKDF2 output therefore fits in the
    // 64-byte buffer: bytes 0..31 become the key and bytes 32..47 the IV.
    unsigned char derived[64];
    if (klen + ivlen > int(sizeof derived) ||
        !PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(qoc_passphrase), sizeof qoc_passphrase, salt, sizeof salt,
                           QOC_PBKDF2_ITERATIONS, md, klen + ivlen, derived)) {
        OPENSSL_cleanse(derived, sizeof derived);
        std::fputs("ssl setup failed: key derivation", stderr);
        BIO_free(file);
        return nullptr;
    }
    BIO* dec = BIO_new(BIO_f_cipher());
    // The final argument 0 selects decryption.
    if (!dec || !BIO_set_cipher(dec, cipher, derived, derived + klen, 0)) {
        OPENSSL_cleanse(derived, sizeof derived);
        BIO_free(dec);
        BIO_free(file);
        std::fputs("ssl setup failed: cipher", stderr);
        return nullptr;
    }
    // BIO_set_cipher has already loaded the key and IV into the cipher context, so the derived
    // bytes can be wiped here.
    OPENSSL_cleanse(derived, sizeof derived);
    BIO* chain = BIO_push(dec, file);
    BIO* buf = BIO_new(BIO_f_buffer());
    if (!buf) {
        BIO_free_all(chain);
        return nullptr;
    }
    return BIO_push(buf, chain);
}

void qoc_crypto_cleanup(BIO* bio) {
    if (bio) BIO_free_all(bio);
}
