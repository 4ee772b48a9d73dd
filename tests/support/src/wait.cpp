/*
 * Polls a condition every 2 ms until it holds or a deadline passes.
 */
#include "tarn_test/wait.h"

#include <thread>

namespace tarn_test {

bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last check after the deadline, so a zero limit still checks once.
    return done();
}

} // namespace tarn_test
