// Waiting for the event queues to drain. Header-only: it needs the common
// library, which only the tests of the daemon's side link.
#pragma once

#include <cstdint>

#include "tarn_event.h"
#include "tarn_test/wait.h"

namespace tarn_test {

// Events sent but not yet delivered. Workers lower the count with an atomic
// add outside the send mutex, hence the atomic load.
inline int32_t PendingEvents()
{
    return __atomic_load_n(&get_tarn_ctx()->pending, __ATOMIC_ACQUIRE);
}

// Waits until every event sent so far has been delivered, so nothing of one
// test case still runs when the next one clears the managers.
inline bool WaitForNoPendingEvents(int timeout_ms = 30000)
{
    return WaitFor([] { return PendingEvents() <= 0; }, timeout_ms);
}

} // namespace tarn_test
