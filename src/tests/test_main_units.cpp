/*
 * Checks two start-up pieces: that a wxWidgets warning routed through CTarnLog reaches the GLib
 * log handler as one line tagged at level two, and that crypto_init without FIPS names the default
 * OpenSSL configuration under QOA_ROOT.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <wx/log.h>

#include "tarn_common.h"
#include "tarn_log.h"
#include "tarn_main.h"

namespace {

std::vector<std::string> g_lines;

// Installed as GLib's default handler, so each message CTarnLog hands to GLib lands in g_lines.
void Capture(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
    g_lines.emplace_back(message);
}

TEST(TarnLogTarget, WidgetWarningsReachTheDaemonLogAtLevelTwo)
{
    g_lines.clear();
    GLogFunc old = g_log_set_default_handler(Capture, nullptr);
    wxLog *prev = wxLog::SetActiveTarget(new CTarnLog());
    wxLogWarning(wxString::FromUTF8("caf\xc3\xa9 warning"));
    // Flushing before the handlers are put back makes the buffered warning pass through Capture.
    wxLog::FlushActive();
    // Putting the previous target back returns the CTarnLog, deleted here, so later tests log as
    // before.
    delete wxLog::SetActiveTarget(prev);
    g_log_set_default_handler(old, nullptr);

    ASSERT_EQ(g_lines.size(), 1u);
    // rfind at position 0 tests for a prefix: the line must begin with the tag.
    EXPECT_EQ(g_lines[0].rfind("[qo_am/2] | ", 0), 0u) << g_lines[0];
    EXPECT_NE(g_lines[0].find("caf\xc3\xa9 warning | "), std::string::npos) << g_lines[0];
}

TEST(Crypto, DefaultConfigurationFromTheLibraryFolder)
{
    std::string cnf = crypto_init(false);
    EXPECT_EQ(cnf, std::string(getenv("QOA_ROOT")) + "/opt/qo_agent/lib/openssl-default.cnf");
    EXPECT_EQ(tarn_fips_mode_on, 0);
    /* The configuration keeps the default provider, so AES-GCM works. */
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EXPECT_NE(c, nullptr);
    EVP_CIPHER_free(c);
}

} // namespace
