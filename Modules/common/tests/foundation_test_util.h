/* Old names of the foundation tests' helpers, kept only so that tests still
 * written against them build; the helpers live in tests/support (tarn_test). */
#ifndef FOUNDATION_TEST_UTIL_H
#define FOUNDATION_TEST_UTIL_H

#include <functional>
#include <string>

#include "tarn_test/events.h"
#include "tarn_test/files.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/wait.h"

namespace foundation_test {

using tarn_test::ScopedCwd;
using tarn_test::TempDir;

inline bool wait_until(const std::function<bool()> &done, int timeout_ms = 30000)
{
    return tarn_test::WaitFor(done, timeout_ms);
}
inline int32_t pending_events() { return tarn_test::PendingEvents(); }
inline bool wait_idle(int timeout_ms = 30000) { return tarn_test::WaitForNoPendingEvents(timeout_ms); }
inline std::string read_file(const std::string &path) { return tarn_test::ReadFile(path); }
inline void write_file(const std::string &path, const std::string &text) { tarn_test::WriteFile(path, text); }

} // namespace foundation_test

#endif
