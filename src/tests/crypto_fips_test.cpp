/* FIPS properties hold for the whole process: this runs on its own. */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <string>

#include "tarn_common.h"
#include "tarn_crypto.h"

TEST(Crypto, FipsOptionLoadsTheFipsConfigurationAndSetsTheFlag)
{
    /* Only the configuration names the base provider: it shows the file was
     * really loaded (the FIPS module itself is not installed here). */
    ASSERT_EQ(OSSL_PROVIDER_available(nullptr, "base"), 0);
    std::string cnf = crypto_init(true);
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "base"), 1);
    EXPECT_EQ(cnf, std::string(getenv("QOA_ROOT")) + "/opt/qo_agent/lib/openssl-fips.cnf");
    EXPECT_EQ(tarn_fips_mode_on, 1);
    EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 1);
}
