// Polling for a condition another thread or process makes true.
#pragma once

#include <chrono>
#include <functional>

namespace tarn_test {

// Polls done() until it holds or the limit passes; the last answer of done().
// Returns as soon as done() holds, so the limit only costs time on failure.
bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds limit);
inline bool WaitFor(const std::function<bool()> &done, int timeout_ms = 30000)
{
    return WaitFor(done, std::chrono::milliseconds(timeout_ms));
}

} // namespace tarn_test
