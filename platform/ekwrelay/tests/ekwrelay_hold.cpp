// Test helper standing for another test run on the machine:
//   ekwrelay_hold REPOSITORY RELEASE
// holds a relay context on REPOSITORY, prints "holding <its semaphore name>",
// and gives the context back once the file RELEASE exists (60 s at most).
// Exit status 0 when it held and gave back the context, 1 otherwise.
#include "ekwrelay.h"
#include "ekwrelay_test_semaphore.h"
#include "tarn_test/files.h"
#include "tarn_test/wait.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s REPOSITORY RELEASE\n", argv[0]);
        return 2;
    }
    if (EKWRELAY_Startup(0) <= 0) return 1;
    const std::wstring repository(argv[1], argv[1] + std::strlen(argv[1]));
    EKWRELAY_Context* context = nullptr;
    const int rc = EKWRELAY_CreateContext(repository.c_str(), &context);
    if (rc != EKWRELAY_OK) {
        std::printf("context: %d\n", rc);
        return 1;
    }
    std::printf("holding %s\n", ekwrelay_test_semaphore_name());
    std::fflush(stdout);
    const bool released =
        tarn_test::WaitFor([&] { return tarn_test::FileExists(argv[2]); }, std::chrono::seconds(60));
    EKWRELAY_DestroyContext(context);
    EKWRELAY_Shutdown();
    return released ? 0 : 1;
}
