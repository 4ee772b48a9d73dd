/* OpenSSL start-up and clean-up of the daemon worker. */
#include "tarn_crypto.h"

#include <sys/stat.h>

#include <cerrno>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include "tarn_common.h"
#include "tarn_folder_rule.h"
#include "tarn_log.h"
#include "tarn_prefix.h"

namespace {

// Registered through OPENSSL_atexit; with OPENSSL_INIT_NO_ATEXIT, OpenSSL registers no process
// exit handler of its own, so this line appears only when crypto_term calls OPENSSL_cleanup.
void crypto_at_exit_cb(void)
{
    TARN_LOG(2, "[OSSL] ATEXIT callback executed");
}

} // namespace

std::string crypto_init(bool fips)
{
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_ATEXIT,
                        nullptr);
    // OPENSSL_INIT_NO_LOAD_CONFIG keeps the system's default openssl.cnf out, so the only
    // configuration is the one from the library folder below.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    OPENSSL_atexit(crypto_at_exit_cb);

    std::string libdir = TARNPrefix::GetInstance()->GetLibDir();
    OSSL_PROVIDER_set_default_search_path(nullptr, libdir.c_str());
    std::string cnf = libdir + (fips ? "openssl-fips.cnf" : "openssl-default.cnf");
    /* The configuration names the providers to load, from the library
     * folder in FIPS mode: only files no one else could have put there or
     * changed. (A missing one fails to load, below.) */
    std::string why;
    // Judges the configuration, then fips.so in FIPS mode; the empty string stands for no second
    // file and is skipped. The first refusal stops further checks, and a missing file is not a
    // refusal.
    for (const std::string &file : {cnf, fips ? libdir + "fips.so" : std::string()}) {
        bool missing = false;
        if (why.empty() && !file.empty()) {
            why = tarn_file_refusal(file, &missing);
            if (missing)
                why.clear();
        }
    }
    if (!why.empty())
        TARN_LOG(2, "[OSSL] Not loading %s: %s", cnf.c_str(), why.c_str());
    else if (!OSSL_LIB_CTX_load_config(nullptr, cnf.c_str()))
        TARN_LOG(2, "[OSSL] OSSL_LIB_CTX_load_config(%s) failed", cnf.c_str());
    if (fips) {
        EVP_default_properties_enable_fips(nullptr, 1);
        tarn_fips_mode_on = 1;
    }
    TARN_LOG(2, "[OSSL] fips_mode=%d", tarn_fips_mode_on);
    TARN_LOG(2, "[OSSL] OSSL_PROVIDER_available(base)=%d", OSSL_PROVIDER_available(nullptr, "base"));
    TARN_LOG(2, "[OSSL] OSSL_PROVIDER_available(default)=%d", OSSL_PROVIDER_available(nullptr, "default"));
    TARN_LOG(2, "[OSSL] OSSL_PROVIDER_available(fips)=%d", OSSL_PROVIDER_available(nullptr, "fips"));
    // Returns the path whether it was loaded, refused or failed to load.
    return cnf;
}

void crypto_term()
{
    TARN_LOG(2, "[OSSL] cleanup doing");
    // After OPENSSL_cleanup, OpenSSL cannot be initialised again in this process, so this comes
    // last in shut-down.
    OPENSSL_cleanup();
    TARN_LOG(2, "[OSSL] cleanup done");
}
