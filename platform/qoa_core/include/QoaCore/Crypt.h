// Symmetric encryption of stored secrets with the agent core's key.
//
// Format of an encrypted value: 12-byte random IV, the AES-256-GCM cipher
// text, then the 16-byte tag. The key (32 random bytes) lives in an owner-only
// key file created on first use; every process and thread then uses the same
// file.
#pragma once

#include <cstddef>
#include <string>

#include <wx/stream.h>
#include <wx/string.h>

namespace QoaCore {

// The only algorithm id accepted by the operations below.
constexpr int kCryptAes256Gcm = 2;

// encrypt: true encrypts `data` into `out`, false decrypts it.
// hexText: the encrypted side is hexadecimal text instead of raw bytes.
// algorithm: kCryptAes256Gcm.
// Returns true on success; nothing is written to `out` on failure (wrong
// key, truncated input, bad tag, no key file, stream failure).
bool Crypt_SymmKeyOp(const void* data, size_t length, wxOutputStream& out, bool encrypt, bool hexText, int algorithm);
// The same, then wipes `data` (whatever the outcome).
bool Crypt_SymmKeyOp_and_Cleanse(void* data, size_t length, wxOutputStream& out, bool encrypt, bool hexText,
                                 int algorithm);

// Key file location. Default: $QOA_CORE_KEY_FILE when set, else
// "qoa_symm.key" in the working directory. An empty path restores the default.
void Crypt_SetKeyFilePath(const wxString& path);
wxString Crypt_GetKeyFilePath();

// Why the last operation found no key, as said after the key file's name
// ("is not a regular file (a FIFO)", "is damaged (12 bytes, not 32)"); empty
// when it had one. The key file is read only when it is a regular file under
// its own name (never through a link): its open never waits on a FIFO.
std::string Crypt_KeyFileProblem();

}  // namespace QoaCore
