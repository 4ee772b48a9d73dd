#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <wx/init.h>
#include <wx/log.h>

#include "tarn_common.h"
#include "tarn_log.h"
#include "tarn_main.h"
#include "tarn_test/log_capture.h"
#include "tarn_crypto.h"
#include "tarn_widget_log.h"

namespace {

TEST(TarnLogTarget, WidgetWarningsReachTheDaemonLogAtLevelTwo)
{
    std::vector<std::string> lines;
    {
        tarn_test::LogCapture log(tarn_log_mask);
        wxLog *prev = wxLog::SetActiveTarget(new CTarnLog());
        wxLogWarning(wxString::FromUTF8("caf\xc3\xa9 warning"));
        wxLog::FlushActive();
        delete wxLog::SetActiveTarget(prev);
        lines = log.Lines();
    }

    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[qo_am/2] | ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("caf\xc3\xa9 warning | "), std::string::npos) << lines[0];
}

/* A module thread that silences the widget log for a while leaves the main
 * thread's logging on, and two such threads at once leave it on afterwards. */
TEST(TarnLogTarget, ModuleThreadSilencingStaysInItsThread)
{
    ASSERT_TRUE(tarn_widget_init());
    std::atomic<int> inside{0};
    std::atomic<bool> release{false};
    auto silence = [&] {
        wxLogNull quiet;
        inside++;
        while (!release.load())
            std::this_thread::yield();
    };
    std::thread a(silence), b(silence);
    while (inside.load() < 2)
        std::this_thread::yield();
    EXPECT_TRUE(wxLog::IsEnabled());
    release.store(true);
    a.join();
    b.join();
    EXPECT_TRUE(wxLog::IsEnabled());
    wxUninitialize();
}

/* The base provider is named only by the configuration files, so it shows
 * that the file in the library folder was really loaded. */
TEST(Crypto, DefaultConfigurationFromTheLibraryFolder)
{
    ASSERT_EQ(OSSL_PROVIDER_available(nullptr, "base"), 0);
    std::string cnf = crypto_init(false);
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "base"), 1);
    EXPECT_EQ(cnf, std::string(getenv("QOA_ROOT")) + "/opt/qo_agent/lib/openssl-default.cnf");
    EXPECT_EQ(tarn_fips_mode_on, 0);
    /* The configuration keeps the default provider, so AES-GCM works. */
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EXPECT_NE(c, nullptr);
    EVP_CIPHER_free(c);
}

} // namespace
