// libFuzzer: hex decoding and the cipher's decode of hostile input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <wx/log.h>
#include <wx/mstream.h>

#include "QoaCore/Crypt.h"
#include "QoaCore/Hex.h"

// Hex decoding is checked against its own length rule. The cipher's decode must survive arbitrary
// bytes, and an encrypt-then-decrypt round trip must give the input's length back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static wxLogNull quiet;
    // The key file path carries the process id, so parallel fuzzing processes each use their own
    // key file. It is set once, on the first input.
    static bool keyed = [] {
        std::string path = "/tmp/qoa_fuzz_key." + std::to_string(::getpid());
        QoaCore::Crypt_SetKeyFilePath(wxString::FromUTF8(path));
        return true;
    }();
    (void)keyed;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<unsigned char> bytes;
    if (QoaCore::fromHexString(text, bytes)) {
        // A successful decode turns each byte into two hex digits. Six digits give three bytes,
        // and re-encoding those must give six characters again.
        if (bytes.size() * 2 != size)
            std::abort();
        if (std::string(QoaCore::toHexString(bytes.data(), bytes.size()).utf8_str()).size() != size)
            std::abort();
    }
    wxMemoryBuffer mb;
    QoaCore::fromHexString(wxString::FromUTF8(text.data(), text.size()), mb);

    for (bool hex : {false, true}) {
        wxMemoryOutputStream out;
        // Arbitrary input is decrypted both as raw bytes and as hex. Failure is expected here;
        // only a crash or a sanitizer report counts.
        QoaCore::Crypt_SymmKeyOp(data, size, out, false, hex, QoaCore::kCryptAes256Gcm);
    }
    // Encrypt then decrypt must give the input back.
    wxMemoryOutputStream enc;
    if (!QoaCore::Crypt_SymmKeyOp(data, size, enc, true, true, QoaCore::kCryptAes256Gcm))
        std::abort();
    std::vector<char> ct(enc.GetSize());
    enc.CopyTo(ct.data(), ct.size());
    wxMemoryOutputStream dec;
    // The hex ciphertext just written is decrypted again. Both calls must succeed, and the result
    // must be exactly size bytes long.
    if (!QoaCore::Crypt_SymmKeyOp(ct.data(), ct.size(), dec, false, true, QoaCore::kCryptAes256Gcm))
        std::abort();
    if (dec.GetSize() != size)
        std::abort();
    return 0;
}
