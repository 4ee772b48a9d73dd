// The command server's request budget, body slots and return of freed memory
// to the system: what a request may hold while it is read and handled.
#include "cmd_handler_request_budget.h"

#include <malloc.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tarn_log.h"

namespace cmd_ipc {

namespace {

/* What a configuration document may take at its peak, per body byte: the
 * body and the object model's objects (the parser reads the body as it goes
 * and keeps no tree). The most per byte is a list of bare scan profiles
 * ("<AntiMalware/>", 14 bytes for an object of about 370: near 30 in
 * bench/cmd2_rss_bench); with a margin. */
constexpr uint64_t kParsePeakPerByte = 36;
/* The same for a scan-sync request (code 5): the body and its JSON tree,
 * which the path copies replace as they are made. The most per byte is a
 * list of one-digit numbers, which the parse takes whole before it refuses
 * it (41 to 45 in bench/cmdchannel_rss_bench, BM_BackToBack; a file list of
 * 1-byte paths about 31); with a margin. Once parsed, the request keeps only
 * its body and path list. */
constexpr uint64_t kJsonPeakPerByte = 48;

using Clock = std::chrono::steady_clock;

/* Memory of the requests being read and handled at once. A request that does
 * not fit waits until earlier ones end; one that can never fit is refused. A
 * wait ends with the stop, the wait bound, or a peer that went before its
 * request was whole, and only so many requests wait at once. */
class RequestBudget {
public:
    /* body_len: the body the peer announced, none of it read yet; *in_use:
     * the charges once this one is granted. */
    Admission Acquire(uint64_t cost, uint64_t budget, int fd, uint32_t body_len, uint32_t max_waiting,
                      uint32_t wait_ms, uint64_t *in_use)
    {
        if (cost > budget)
            return Admission::kTooLarge;
        std::unique_lock<std::mutex> lk(mu_);
        if (used_ + cost <= budget) {
            used_ += cost;
            *in_use = used_;
            return Admission::kGranted;
        }
        if (waiting_ >= max_waiting)
            return Admission::kTooManyWaiting;
        TARN_LOG(5, "[AMCMDIPC] request of fd=%d waits for %llu bytes of the request budget (%llu in use)", fd,
                 static_cast<unsigned long long>(cost), static_cast<unsigned long long>(used_));
        ++waiting_;
        const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
        Admission out = Admission::kGranted;
        while (used_ + cost > budget) {
            if (PeerLeftRequestUnfinished(fd, body_len)) {
                out = Admission::kPeerGone;
                break;
            }
            if (StopRequested()) {
                out = Admission::kStopping;
                break;
            }
            if (Clock::now() >= deadline) {
                out = Admission::kWaitedTooLong;
                break;
            }
            cv_.wait_for(lk, std::chrono::milliseconds(kRecheckPeerAndStopMs));
        }
        --waiting_;
        if (out == Admission::kGranted)
            used_ += cost;
        *in_use = used_;
        return out;
    }
    /* Adds to a granted charge without waiting; false when it does not fit.
     * *in_use: the charges once it is added. */
    bool TryAcquire(uint64_t cost, uint64_t budget, uint64_t *in_use)
    {
        std::lock_guard<std::mutex> g(mu_);
        if (cost > budget || used_ + cost > budget)
            return false;
        used_ += cost;
        *in_use = used_;
        return true;
    }
    void Release(uint64_t cost)
    {
        if (cost == 0)
            return;
        {
            std::lock_guard<std::mutex> g(mu_);
            used_ -= cost;
        }
        cv_.notify_all();
    }

private:
    /* A release wakes the waiting requests at once; a peer that goes and
     * the stop flag do not, so a wait looks at them this often. */
    static constexpr int kRecheckPeerAndStopMs = 100;

    /* The peer closed (both directions shut) before all of the announced
     * body arrived. A request that arrived whole still runs when the budget
     * frees; only its reply has nobody to go to. A half-close (SHUT_WR)
     * still waits for the reply. */
    static bool PeerLeftRequestUnfinished(int fd, uint32_t body_len)
    {
        struct pollfd p = {fd, 0, 0};
        if (poll(&p, 1, 0) <= 0 || (p.revents & (POLLHUP | POLLERR)) == 0)
            return false;
        int queued = 0;
        return ioctl(fd, SIOCINQ, &queued) != 0 || queued < 0 || static_cast<uint32_t>(queued) < body_len;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t used_ = 0;
    uint32_t waiting_ = 0;
};
RequestBudget g_budget;

Clock::time_point SteadyNow()
{
    return Clock::now();
}
void TrimHeap()
{
    /* Under a sanitizer, whose allocator replaces malloc, glibc's malloc is
     * set up by its first malloc_trim, and two first trims at once race in
     * that set-up (a walk of bins not made yet): the first runs alone. */
    static std::once_flag first;
    std::call_once(first, [] { malloc_trim(0); });
    malloc_trim(0);
}
MemoryReturn g_memory_return(&SteadyNow, &TrimHeap);

/* The charge of the request the calling connection thread is handling. */
thread_local RequestCharge *t_current_charge = nullptr;

uint32_t ConnectionReserve(uint32_t max_conns)
{
    const uint32_t reserve = max_conns / 16;
    return reserve < 1 ? 1 : reserve > 16 ? 16 : reserve;
}

std::atomic<uint32_t> g_body_slots_taken{0};

} // namespace

uint64_t RequestCost(const QoAmRqHdr &hdr)
{
    const uint64_t len = hdr.data_len;
    if (hdr.code == QOAM_CMD_SET_GLOBAL_CONFIG || hdr.code == QOAM_CMD_SET_VM_CONFIG)
        return len * kParsePeakPerByte;
    if (hdr.code == QOAM_CMD_SCAN_SYNC_MANUAL)
        return len * kJsonPeakPerByte;
    return len * 2; /* the body and the copy a handler may pass on */
}

RequestCharge::~RequestCharge()
{
    if (!granted_)
        return;
    const uint64_t reply_uncharged = reply_bytes_ > added_ ? reply_bytes_ - added_ : 0;
    g_memory_return.Freed(bytes_ + reply_uncharged, budget_);
    g_budget.Release(bytes_);
}

Admission RequestCharge::Acquire(uint64_t cost, int fd, uint32_t body_len, uint32_t max_waiting, uint32_t wait_ms)
{
    uint64_t in_use = 0;
    const Admission a = g_budget.Acquire(cost, budget_, fd, body_len, max_waiting, wait_ms, &in_use);
    granted_ = a == Admission::kGranted;
    bytes_ = granted_ ? cost : 0;
    if (granted_)
        g_memory_return.MakeRoom(in_use, budget_);
    return a;
}

void RequestCharge::KeepOnly(uint64_t bytes)
{
    if (bytes >= bytes_)
        return;
    const uint64_t back = bytes_ - bytes;
    bytes_ = bytes;
    g_memory_return.Freed(back, budget_);
    g_budget.Release(back);
}

bool RequestCharge::Add(uint64_t bytes)
{
    uint64_t in_use = 0;
    if (!g_budget.TryAcquire(bytes, budget_, &in_use))
        return false;
    bytes_ += bytes;
    added_ += bytes;
    g_memory_return.MakeRoom(in_use, budget_);
    return true;
}

RequestCharge::WhileHandled::WhileHandled(RequestCharge &c)
{
    t_current_charge = &c;
}

RequestCharge::WhileHandled::~WhileHandled()
{
    t_current_charge = nullptr;
}

uint32_t ConnectionShares::BodySlots(uint32_t max_conns)
{
    const uint32_t reserve = ConnectionReserve(max_conns);
    return max_conns > reserve ? max_conns - reserve : 1;
}

uint32_t ConnectionShares::LingerWhileConnsAtMost(uint32_t max_conns)
{
    return max_conns - (ConnectionReserve(max_conns) + 1) / 2;
}

BodySlot::~BodySlot()
{
    if (held_)
        g_body_slots_taken.fetch_sub(1);
}

bool BodySlot::Take(uint32_t limit)
{
    uint32_t n = g_body_slots_taken.load();
    do {
        if (n >= limit)
            return false;
    } while (!g_body_slots_taken.compare_exchange_weak(n, n + 1));
    return held_ = true;
}

namespace {
/* malloc's own starting thresholds (M_TRIM_THRESHOLD, M_MMAP_THRESHOLD). */
constexpr int kArenaThreshold = 128 << 10;
} // namespace

bool BoundArenaRetention()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    /* The sanitizer's allocator replaces malloc and takes no settings. */
    return false;
#else
    static const bool set = [] {
        const bool fast = mallopt(M_MXFAST, 0) == 1;
        const bool trim = mallopt(M_TRIM_THRESHOLD, kArenaThreshold) == 1;
        const bool map = mallopt(M_MMAP_THRESHOLD, kArenaThreshold) == 1;
        const bool pad = mallopt(M_TOP_PAD, 0) == 1;
        if (!(fast && trim && map && pad))
            TARN_LOG(3, "[AMCMDIPC] malloc refused a setting that bounds what its arenas keep (fast bins %d, trim %d, "
                        "mmap %d, pad %d): the resident size may pass the request budget's bound",
                     fast, trim, map, pad);
        return fast && trim && map && pad;
    }();
    return set;
#endif
}

uint64_t MemoryReturn::Margin(uint64_t budget)
{
    constexpr uint64_t kMostMargin = 64u << 20;
    return budget / 4 < kMostMargin ? budget / 4 : kMostMargin;
}

void MemoryReturn::Freed(uint64_t bytes, uint64_t budget)
{
    if (bytes == 0)
        return;
    bool run = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        const uint64_t pending = pending_.load(std::memory_order_relaxed) + bytes;
        pending_.store(pending, std::memory_order_relaxed);
        if (pending >= Margin(budget)) {
            const Clock::time_point now = now_();
            run = GapLeftLocked(now) == Clock::duration::zero();
            if (run) {
                TakeTurnLocked(now);
            } else if (!due_) {
                due_ = true;
                deferred_.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    if (run)
        trim_();
}

void MemoryReturn::MakeRoom(uint64_t in_use, uint64_t budget)
{
    const uint64_t room = budget + Margin(budget);
    if (in_use + Pending() <= room)
        return;
    bool run;
    {
        std::lock_guard<std::mutex> g(mu_);
        const uint64_t pending = pending_.load(std::memory_order_relaxed);
        run = pending != 0 && in_use + pending > room;
        if (run)
            TakeTurnLocked(now_());
    }
    if (run)
        trim_();
}

std::chrono::milliseconds MemoryReturn::Tick(bool connections_open, std::chrono::milliseconds idle)
{
    bool run = false;
    std::chrono::milliseconds next = idle;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (due_ || (!connections_open && pending_.load(std::memory_order_relaxed) >= kIdleFloor)) {
            const Clock::time_point now = now_();
            const Clock::duration left = GapLeftLocked(now);
            run = left == Clock::duration::zero();
            if (run)
                TakeTurnLocked(now);
            else
                next = std::min(idle, std::chrono::ceil<std::chrono::milliseconds>(left));
        }
    }
    if (run)
        trim_();
    return next;
}

MemoryReturn::Clock::duration MemoryReturn::GapLeftLocked(Clock::time_point now) const
{
    if (!trimmed_ || now - last_ >= kGap)
        return Clock::duration::zero();
    return last_ + kGap - now;
}

void MemoryReturn::TakeTurnLocked(Clock::time_point now)
{
    trimmed_ = true;
    due_ = false;
    last_ = now;
    pending_.store(0, std::memory_order_relaxed);
}

std::chrono::milliseconds ReturnDueMemory(bool connections_open, std::chrono::milliseconds idle)
{
    return g_memory_return.Tick(connections_open, idle);
}

uint64_t MemoryFreedPending()
{
    return g_memory_return.Pending();
}

uint64_t MemoryReturnsDeferred()
{
    return g_memory_return.Deferred();
}

} // namespace cmd_ipc

void cmd_request_keep_budget(uint64_t bytes)
{
    if (cmd_ipc::RequestCharge *charge = cmd_ipc::t_current_charge)
        charge->KeepOnly(bytes);
}

bool cmd_request_add_budget(uint64_t bytes)
{
    cmd_ipc::RequestCharge *charge = cmd_ipc::t_current_charge;
    return !charge || bytes == 0 || charge->Add(bytes);
}
