// Connection threads must leave nothing behind: with the wx library
// initialised (as in the daemon) every connection runs on a thread wx does
// not know, and per-thread wx state made there is never freed. The leak
// checker cannot see that memory, so what stays allocated is measured: the
// resident size, or under AddressSanitizer and ThreadSanitizer the bytes
// their allocator holds for the program (the sanitizer's own records of every
// thread made grow the resident size with each connection, which is not the
// program's).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <wx/init.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Bytes allocated by the program and not freed yet (the sanitizer runtime).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include "cmd_test_util.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/wait.h"

// Freed blocks must be reused for the resident size to mean anything.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
size_t InUseBytes()
{
    return __sanitizer_get_current_allocated_bytes();
}
#else
size_t InUseBytes()
{
    std::ifstream f("/proc/self/statm");
    size_t size = 0, resident = 0;
    f >> size >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}
#endif

/* n connections of code 10 from a few clients at once, each in a tight loop. */
void Connections(const std::string &path, int n)
{
    constexpr int kClients = 8;
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t)
        clients.emplace_back([&] {
            for (int i = 0; i < n / kClients; ++i) {
                amcmd::Client c;
                amcmd::Reply r;
                if (!c.Connect(path) || !c.Request(QOAM_CMD_GET_QOVA_STATUS, "", "", r) || r.result != 0)
                    ++failed;
            }
        });
    for (std::thread &t : clients)
        t.join();
    EXPECT_EQ(0, failed.load());
}

TEST(ConnectionMemory, TwentyThousandConnectionsKeepMemoryFlat)
{
    ASSERT_TRUE(wxInitialize());
    {
        tarn_test::InTempDir cwd;
        cmdtest::Server server;
        ASSERT_TRUE(server.Ready());
        Connections(server.Path(), 1000); /* warm-up: caches, thread stacks */
        ASSERT_TRUE(tarn_test::WaitFor([] { return cmd_thread_count() == 0; }));
        const size_t before = InUseBytes();
        Connections(server.Path(), 20000);
        ASSERT_TRUE(tarn_test::WaitFor([] { return cmd_thread_count() == 0; }));
        const size_t after = InUseBytes();
        EXPECT_LT(after, before + 4u * 1024u * 1024u) << "grew by " << (after - before) / 1024 << " kB";
    }
    wxUninitialize();
}

} // namespace
