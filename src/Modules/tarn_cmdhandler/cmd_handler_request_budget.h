/* What a request of the command server holds while it is read and handled:
 * its charge against the request budget (the memory of the requests served
 * at once), the body slot a request with a body takes, and, as requests
 * give memory back, its return to the system. Private to the server's
 * units. */
#ifndef CMD_HANDLER_REQUEST_BUDGET_H
#define CMD_HANDLER_REQUEST_BUDGET_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "cmdhandler/cmd_handler.h"

namespace cmd_ipc {

inline bool StopRequested()
{
    return __atomic_load_n(&am_cmd_handler_stop, __ATOMIC_SEQ_CST) != 0;
}

/* How a request is let in, or why not. */
enum class Admission {
    kGranted,
    kOverBodyLimit,
    kNoBodySlot,
    kTooLarge,
    kPeerGone,
    kStopping,
    kWaitedTooLong,
    kTooManyWaiting
};

/* What a request may take while it is read and handled. */
uint64_t RequestCost(const QoAmRqHdr &hdr);

/* The budget charge of one request, from its admission until its reply is
 * written (the reply is memory the request holds). While its handler runs,
 * cmd_request_keep_budget and cmd_request_add_budget reach it as the
 * thread's current charge. What it gives back counts toward the next return
 * of memory to the system. */
class RequestCharge {
public:
    explicit RequestCharge(uint64_t budget) : budget_(budget) {}
    RequestCharge(const RequestCharge &) = delete;
    RequestCharge &operator=(const RequestCharge &) = delete;
    ~RequestCharge();

    /* Waits, bounded, for `cost` of the budget. fd and body_len: the
     * connection and the body it announced, none of it read yet (a peer
     * that goes before its request is whole ends the wait). */
    Admission Acquire(uint64_t cost, int fd, uint32_t body_len, uint32_t max_waiting, uint32_t wait_ms);
    /* The reply the request held until it was written. The part of it that
     * the handler charged as it grew (cmd_request_add_budget) is in the
     * charge already; only the rest counts as memory freed beside it. */
    void ReplyWritten(uint64_t reply_bytes) { reply_bytes_ = reply_bytes; }

    /* Makes the charge the thread's current one while a handler runs. */
    class WhileHandled {
    public:
        explicit WhileHandled(RequestCharge &c);
        ~WhileHandled();
    };

    /* cmd_request_keep_budget: gives back all of the charge but `bytes`. */
    void KeepOnly(uint64_t bytes);
    /* cmd_request_add_budget: raises the charge without waiting; false when
     * the budget cannot take it. */
    bool Add(uint64_t bytes);

private:
    uint64_t budget_;
    uint64_t bytes_ = 0;       /* charged now */
    uint64_t added_ = 0;       /* of which charged as the handler ran */
    uint64_t reply_bytes_ = 0; /* the reply written */
    bool granted_ = false;
};

/* How the connection limit is shared. Requests with a body, from their
 * header until their reply is written, take all but a few connections (a
 * sixteenth, 1 to 16), which stay for the requests without a body (the
 * status codes, the stop): a crowd of slow senders would lock them out
 * otherwise. */
struct ConnectionShares {
    /* Body slots: the requests with a body served at once. */
    static uint32_t BodySlots(uint32_t max_conns);
    /* A request refused for want of a body slot sits on one of the reserved
     * connections. It may stay there a moment to take what it sends while
     * the live connections, it counted, are at most the number returned (a
     * count of connections): half the reserve (rounded down) may hold such
     * requests, the rest stays free for requests without a body. */
    static uint32_t LingerWhileConnsAtMost(uint32_t max_conns);
};

/* One body slot, held by the request that took it until it ends. */
class BodySlot {
public:
    BodySlot() = default;
    BodySlot(const BodySlot &) = delete;
    BodySlot &operator=(const BodySlot &) = delete;
    ~BodySlot();
    /* false when `limit` slots are taken. */
    bool Take(uint32_t limit);

private:
    bool held_ = false;
};

/* Hands the memory requests freed back to the system (malloc_trim): a
 * connection thread's malloc arena keeps freed memory otherwise, and the next
 * large request, on another thread, takes fresh memory beside it. A trim
 * walks every arena under its lock, tens of milliseconds once the arenas are
 * fragmented, while other threads' allocations wait: it is due once requests
 * freed a margin's worth (a quarter of the budget, at most 64 MiB), and runs
 * at most once per gap under a steady load. A due trim is never dropped: one
 * due within the gap runs when the gap has passed (Tick, from the server
 * loop, whether connections are open or not), or at once when a request
 * would take memory while the charges and what is pending pass the budget
 * and the margin (MakeRoom). So the memory requests hold or left unreturned
 * stays within the budget and the margin, at any pace of requests. What is
 * pending under the margin goes back once no connection is open. */
class MemoryReturn {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kGap{1000};

    /* now and trim: the clock and the return itself (tests give their own). */
    MemoryReturn(Clock::time_point (*now)(), void (*trim)()) : now_(now), trim_(trim) {}
    MemoryReturn(const MemoryReturn &) = delete;
    MemoryReturn &operator=(const MemoryReturn &) = delete;

    /* What the budget allows beside its charges: freed and not returned. */
    static uint64_t Margin(uint64_t budget);

    /* A request gave back `bytes`. Called before its charge goes back to the
     * budget, so that a trim that may run runs before the requests waiting
     * for that charge allocate. */
    void Freed(uint64_t bytes, uint64_t budget);
    /* A request is about to take memory, the charges coming to `in_use`:
     * what is pending goes back first, whatever the gap, when beside them it
     * would pass the budget and the margin. */
    void MakeRoom(uint64_t in_use, uint64_t budget);
    /* Runs a due trim once its gap has passed, and, with no connection
     * open, one of what is pending. Returns when to call again: once the
     * gap has passed when a trim waits for it, at the latest after `idle`. */
    std::chrono::milliseconds Tick(bool connections_open, std::chrono::milliseconds idle);
    /* Freed since memory last went back to the system. */
    uint64_t Pending() const { return pending_.load(std::memory_order_relaxed); }
    /* Times a return fell due within the gap and was left waiting for it. */
    uint64_t Deferred() const { return deferred_.load(std::memory_order_relaxed); }

private:
    /* What is pending goes back at idle once it is this much. */
    static constexpr uint64_t kIdleFloor = 4u << 20;

    /* Time left of the gap since the last trim; zero once it passed. */
    Clock::duration GapLeftLocked(Clock::time_point now) const;
    /* Counts what is pending as returned; the caller then trims. */
    void TakeTurnLocked(Clock::time_point now);

    Clock::time_point (*now_)();
    void (*trim_)();
    std::mutex mu_;
    /* Written under mu_; read without it by MakeRoom's first look. */
    std::atomic<uint64_t> pending_{0};
    std::atomic<uint64_t> deferred_{0};
    bool due_ = false;
    bool trimmed_ = false;
    Clock::time_point last_;
};

/* Sets how malloc keeps what threads free, for the whole process, before
 * the server's first connection thread: each connection thread allocates
 * in an arena of its own (up to 8 per processor), and what an arena keeps
 * is multiplied by their number. Small blocks freed past the thread cache
 * merge at once (no fast bins), so an arena trims the top of its heap as
 * its thread frees and as the thread ends; else they merge into that top
 * only in malloc_trim, which trims the top of the main arena alone. The
 * thresholds of trimming and of mmap stay at malloc's starting 128 KiB
 * instead of rising to 32 and 64 MiB after large frees, and a trim keeps no
 * pad: an arena keeps less than 128 KiB on top. Idempotent. false under
 * a sanitizer, whose allocator replaces malloc and takes no settings, or
 * when malloc refused one. */
bool BoundArenaRetention();

/* From the server loop: the module's MemoryReturn::Tick. */
std::chrono::milliseconds ReturnDueMemory(bool connections_open, std::chrono::milliseconds idle);
/* What requests freed since memory last went back to the system, and the
 * times a return was left waiting for its gap (tests). */
uint64_t MemoryFreedPending();
uint64_t MemoryReturnsDeferred();

} // namespace cmd_ipc

#endif
