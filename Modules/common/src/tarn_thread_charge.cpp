/*
 * Keeps one charger per thread and passes each nonzero byte count to it, turning any nonzero
 * answer into -1. Without a charger, every charge passes.
 */
#include "tarn_thread_charge.h"

namespace {

thread_local tarn_thread_charger t_charger = {nullptr, nullptr};

} // namespace

extern "C" tarn_thread_charger tarn_thread_charger_set(tarn_thread_charger charger)
{
    const tarn_thread_charger prev = t_charger;
    t_charger = charger;
    return prev;
}

extern "C" int tarn_thread_charge(uint64_t bytes)
{
    const tarn_thread_charger c = t_charger;
    if (!c.charge || bytes == 0)
        return 0;
    return c.charge(c.ctx, bytes) == 0 ? 0 : -1;
}
