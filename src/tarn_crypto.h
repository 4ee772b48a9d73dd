/* OpenSSL start-up and clean-up of the daemon worker. */
#ifndef TARN_CRYPTO_H
#define TARN_CRYPTO_H

#include <string>

/* Provider path and configuration file from the library folder; with fips,
 * FIPS properties for the whole process and tarn_fips_mode_on set. Returns
 * the configuration file it loaded (or tried to). */
std::string crypto_init(bool fips);

/* OpenSSL's clean-up, at the end of shut-down. */
void crypto_term();

#endif
