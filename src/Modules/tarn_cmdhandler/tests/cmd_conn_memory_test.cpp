// Connection threads must leave nothing behind: with the wx library
// initialised (as in the daemon) every connection runs on a thread wx does
// not know, and per-thread wx state made there is never freed. The leak
// checker cannot see that memory, so what stays allocated is measured: the
// resident size, or under AddressSanitizer and ThreadSanitizer the bytes
// their allocator holds for the program (the sanitizer's own records of every
// thread made grow the resident size with each connection, which is not the
// program's).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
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

#include "cmd_handler_request_budget.h"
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

/* Code 1 builds what a parse of its body would, a tree of small blocks
 * (30 bytes of them per body byte, within the 36 the request is charged),
 * and frees it; code 10 answers at once. */
int ParseLikeHook(const QoAmRqHdr *hdr, char *, uint32_t len, std::string &, void **, uint32_t *)
{
    if (hdr->code != 1)
        return 0;
    std::vector<void *> blocks(static_cast<size_t>(len) * 30 / 48);
    for (void *&b : blocks) {
        b = malloc(40);
        memset(b, 1, 40);
    }
    for (void *b : blocks)
        free(b);
    return 0;
}

/* `clients` clients at once, each one request of `code` with `body`. */
void AtOnce(const std::string &path, int clients, int32_t code, const std::string &body)
{
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            amcmd::Client c;
            amcmd::Reply r;
            c.SetTimeoutMs(120000);
            if (!c.Connect(path) || !c.Request(code, "", body, r) || r.result != 0)
                ++failed;
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(0, failed.load());
}

// Once many clients with bodies have come and gone, the server holds no
// more than before, within the margin of its budget: each connection thread
// parses in a malloc arena of its own, and what each arena keeps of what it
// freed, times their number, would stay resident (malloc_trim leaves the
// tops of threads' arenas). The arenas themselves are made first, by
// requests without a body. Under a sanitizer the allocator is its own and
// the check is that nothing stays allocated.
TEST(ConnectionMemory, ManyClientsWithBodiesLeaveNothingHeld)
{
    constexpr int kClients = 64;
    cmd_handler_options opts;
    opts.mem_budget_mb = 16;
    constexpr size_t kMargin = 4u << 20; // a quarter of the budget
    cmd_server_set_request_handler(&ParseLikeHook);
    {
        tarn_test::InTempDir cwd;
        cmdtest::Server server(opts);
        ASSERT_TRUE(server.Ready());
        AtOnce(server.Path(), kClients, QOAM_CMD_GET_QOVA_STATUS, "");
        ASSERT_TRUE(tarn_test::WaitFor([] { return cmd_thread_count() == 0; }));
        const size_t before = InUseBytes();
        const std::string body(100u << 10, 'b'); // charged 3.6 MiB: four at once
        for (int round = 0; round < 3; ++round)
            AtOnce(server.Path(), kClients, 1, body);
        ASSERT_TRUE(tarn_test::WaitFor([] { return cmd_thread_count() == 0; }));
        // What is pending goes back while no connection is open.
        ASSERT_TRUE(tarn_test::WaitFor([] { return cmd_ipc::MemoryFreedPending() < (4u << 20); }));
        const size_t after = InUseBytes();
        EXPECT_LT(after, before + 2 * kMargin) << "grew by " << (after - before) / 1024 << " kB";
    }
    cmd_server_set_request_handler(nullptr);
}

} // namespace
